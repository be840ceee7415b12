// HTTP and HTTPS URLs: the scheme test that the dispatch picks the HTTP download by (the
// HTTP client follows a redirect only to a URL that passes it), the URL as it goes to
// libcurl, and the server that libcurl reads from it, which is where a request and its
// login go.
//
//   is_http_url("HTTPS://srv/a.zip")              // true
//   is_http_url(" http://srv/a.zip")              // false: nothing is trimmed
//   http_server_of("http://Srv:080/a?@evil/")     // scheme "http", host "srv", port 80
//   http_server_of("http://a@b@c/")               // nothing: libcurl refuses it
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qmr-domain/ascii_case.hpp"

namespace qmr::transfer {

// True when the text begins with "http://" or "https://", ASCII case ignored, not trimmed.
inline bool is_http_url(std::string_view text) {
  return domain::starts_with_ignoring_ascii_case(text, "http://") ||
         domain::starts_with_ignoring_ascii_case(text, "https://");
}

// The URL as the client hands it to libcurl: a blank, which an operator may well type into
// a source ("http://srv/my file.zip") and libcurl would refuse, is sent as "%20", as
// browsers send it.
std::string wire_url(std::string_view url);

// Where libcurl, given wire_url(url), would connect and whom as: the scheme and host in
// lower case (as libcurl reads the host: escapes decoded, an IPv4 address in its dotted
// form, an IPv6 one in brackets and in one form for each address), the port as a number
// (the scheme's own when none is written), an IPv6 zone, and the user written in the URL
// (as written, absent without "@").
struct HttpServer {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string zone;
  std::optional<std::string> user;
  bool operator==(const HttpServer&) const = default;
};

// Nothing when libcurl refuses the URL (or it is no http or https URL).
std::optional<HttpServer> http_server_of(std::string_view url);

}  // namespace qmr::transfer
