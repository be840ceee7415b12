// The links of a server's folder page, as the HTTP download's listing mode reads them: the
// page is outside input of any bytes, so nothing here may fail on it.
//
// An anchor is read only in the plain form that folder pages use, `<a href="target">text</a>`
// (letters of the tags in any case, exactly one blank, the target in double quotes directly
// followed by ">"). The link text, trimmed of white space, is the file's name; an anchor is
// skipped when its target holds "?" (the sort links of a folder page), or when its text is
// empty, holds "<", "/", "\" or ":", or holds no "." after its first character (parent and
// sub-folder links, hidden files); a text holding a control character (a NUL byte, which no
// file name can hold, a line break, anything below U+0020 or U+007F) is skipped too.
// Character references are not decoded.
//
//   html_links("http://srv/files", R"(<A HREF="a b.zip">a b.zip</A>)")
//     // {{"http://srv/files/a%20b.zip", "a b.zip"}}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmr::transfer {

struct LinkEntry {
  std::string url;   // the URL to request
  std::string name;  // the file name, for matching and for the destination
  bool operator==(const LinkEntry&) const = default;
};

// The entries of the page in page order; `folder_url` gets a "/" appended when it lacks one,
// and each name is appended to it percent-encoded (every byte but ASCII letters, digits and
// ! $ & ' ( ) * + , - . : ; = @ _ ~ as "%XX").
std::vector<LinkEntry> html_links(std::string_view folder_url, std::string_view page);
}  // namespace qmr::transfer
