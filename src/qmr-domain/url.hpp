// The one reader of the parts of a URL: scheme, user information, host, port and the rest.
// The FTP client, the HTTP download's folder-page resolver, the shown form of a URL and the
// engine's login rule all split an address here, so that they agree on where its server
// part ends and which server it names. Pure text handling: nothing is resolved or decoded
// beyond what each field says.
//
// The scheme is the text before the first "://". The authority follows it and ends where
// the rule says: an FTP URL's at the first "/" ("?", "#" and ";" are ordinary characters
// of the part they stand in), a web URL's at the first "/", "?" or "#". The user
// information is what precedes the authority's last "@". A host part beginning with "["
// is an IPv6 literal up to the first "]"; otherwise the host ends at the last ":". The
// port is read by parse_port (port.hpp).
//
//   read_url("ftp://bob:s%40c@host:2121/pub/a.zip", UrlRule::ftp)
//     // scheme "ftp", user_info "bob:s%40c", host "host", port 2121, rest "/pub/a.zip"
//   read_url("http://srv?@evil/", UrlRule::web)       // host "srv", rest "?@evil/"
//   read_url("http://[::1]:0080/", UrlRule::web)      // host "::1", bracketed, port 80
//   read_url("ftp://[::1]x/a", UrlRule::ftp)          // host "::1", no port: "x" is ignored
//   read_url("http://[::1]x/a", UrlRule::web)         // nothing
//
// Where the URL standard reads a web URL otherwise, on purpose: the port may carry a
// leading "+" (the one port rule), and a backslash is an ordinary character, not a "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmr::domain {

enum class UrlRule {
  ftp,  // the authority ends at the first "/"; junk after an IPv6 literal's "]" is ignored
  web,  // the authority ends at the first "/", "?" or "#"; after a "]" only ":port" may follow
};

struct Url {
  std::string scheme;                    // as written, never empty
  std::optional<std::string> user_info;  // as written; absent without "@", empty when nothing precedes it
  std::string host;                      // as written, without an IPv6 literal's brackets; never empty
  bool bracketed = false;                // the host was written in brackets
  std::optional<std::uint16_t> port;     // absent when none is written or the text after ":" is empty
  std::string rest;                      // what follows the authority, from its "/", "?" or "#" on

  bool operator==(const Url&) const = default;
};

// Nothing without "://" after a scheme (an empty one included), for an empty host, an unclosed "[", or a port
// that parse_port refuses.
[[nodiscard]] std::optional<Url> read_url(std::string_view text, UrlRule rule);

// The position in `text` where the authority of a URL ends under `rule`, and where it
// starts (after the first "://", whatever precedes it); nothing without "://". For the callers
// that cut the authority out whether or not the rest of it reads.
struct AuthoritySpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
[[nodiscard]] std::optional<AuthoritySpan> authority_span(std::string_view text, UrlRule rule);

// The user information split at its first ":": the user before it, the password after it
// (absent without ":"), each percent-decoded.
struct UrlCredentials {
  std::string user;
  std::optional<std::string> password;
};
[[nodiscard]] UrlCredentials url_credentials(std::string_view user_info);

}  // namespace qmr::domain
