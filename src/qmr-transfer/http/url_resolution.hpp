// The targets of a folder page's links resolved against the page's URL, as the HTTP
// download's link reader needs them (links.cpp), and the origin test that keeps a login on
// its own server (client.cpp). Only the part of RFC 3986 and of the URL standard that a
// link of a folder page meets: a target of another scheme, host or port is no file here.
//
// A target is read as a browser's URL parser reads it: the C0 controls and blanks at its
// ends are trimmed and every ASCII tab, LF and CR inside it is removed ("a-long-\nname.zip"
// is "a-long-name.zip"). Its path is then normalized: the bytes a URL path cannot hold as
// they are (blanks, non-ASCII bytes, `"<>\^`{|}`, a "%" without two hexadecimal digits)
// written as "%XX" (so a non-ASCII character as its UTF-8 bytes), the escapes of unreserved
// characters decoded and the others in upper case, and "." and ".." segments taken away.
//
//   auto base = page_base("http://srv/pub");           // folder "/pub/"
//   resolved_path("../pub/a%7e b.zip", *base)           // "/pub/a~%20b.zip"
//   resolved_path("http://other/pub/a.zip", *base)      // nothing: another host
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmr::transfer {

// Scheme, host and port as compared: letters in lower case, a user and password left out,
// the port as a number (domain::read_url), the scheme's default port written as none.
struct UrlOrigin {
  std::string scheme;
  std::string host;  // an IPv6 literal in its brackets
  std::optional<std::uint16_t> port;
  bool operator==(const UrlOrigin&) const = default;
};

// A page's URL split for resolving its links.
struct PageBase {
  std::string prefix;  // "scheme://authority" as written
  UrlOrigin origin;
  std::string folder;  // the path, normalized, ending in "/"
};

// Nothing when the URL has no "scheme://" or its authority does not read (domain::read_url,
// the web rule); a path without a final "/" gets one, since the
// page was asked for as a folder.
std::optional<PageBase> page_base(std::string_view url);

// The target with what a URL parser drops taken away: C0 controls and blanks at its ends,
// ASCII tab, LF and CR anywhere.
std::string without_url_whitespace(std::string_view target);

// The normalized path that `target` (already without URL whitespace) resolves to against the
// page (RFC 3986 5.2.2); nothing when it names another scheme, host or port, or no path.
std::optional<std::string> resolved_path(std::string_view target, const PageBase& base);

// A path segment's escapes decoded to the bytes they stand for, whatever those are.
std::string decoded_segment(std::string_view segment);

// Whether two URLs have the same scheme, host and port (ASCII case ignored, a default port
// written or not, a user and password left out); false when either is no URL.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace qmr::transfer
