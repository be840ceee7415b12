// The links of a server's folder page, as the HTTP download's listing mode reads them: the
// page is outside input of any bytes, so nothing here may fail on it.
//
// The page is read by the HTML5 tokenizer (html_tokenizer.hpp), as a browser reads it: every `a` element's `href`
// counts, whatever the case of its tag, the order, quoting and spacing of its attributes or
// what its text holds (an icon, markup, nothing); character references are decoded by the
// parser, and comments, the contents of `script` and `style` and the other tags are not
// anchors. The file is named by the target, never by the text: index pages shorten long
// names in the text ("a_very_long_file_nam..&gt;"), escape them, or mark folders after it.
// So the target is resolved against the URL the page was served from (after redirects), and
// the name is the last path segment of the result, percent-decoded to its bytes: a name that
// is not UTF-8 keeps them, as it would over FTP.
//
// An anchor is skipped when its target holds "?" or "#" (sort links), ends with "/" (parent
// and sub-folders), or does not resolve to a file directly inside the page's folder (same
// scheme, host and port; the folder's path and one segment more); and when its name is
// empty, begins with "." (hidden files; "." and ".." among them), or holds "<", "/", "\",
// ":" or a control character. A name without a dot ("README", "SHA256SUMS") is a file like
// any other: folders are known by their final "/" or by a redirect to one. Two targets
// that land on one name are one file, taken once: "%61.zip" is "a.zip", "a%2Bb.zip" is
// "a+b.zip". The page comes as text (page_encoding.hpp decodes it): a non-ASCII character
// of a target is sent as its UTF-8 bytes, each as "%XX".
//
//   html_links("http://srv/files", R"(<A HREF="a%20b.zip">a b.zip</A>)")
//     // {{"http://srv/files/a%20b.zip", "a b.zip"}}
//   html_links("http://srv/pub/1.2/", R"(<a href="a&amp;b.zip">a&amp;b.zip</a>)")
//     // {{"http://srv/pub/1.2/a&b.zip", "a&b.zip"}}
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

// The entries of the page in page order. `page_url` is the URL the page came from; its path
// gets a "/" appended when it lacks one, since it was asked for as a folder. In each URL the
// bytes a URL path cannot hold as they are are written as "%XX" (url_resolution.hpp).
std::vector<LinkEntry> html_links(std::string_view page_url, std::string_view page);

}  // namespace qmr::transfer
