// The anchors of an HTML page, read by the HTML5 tokenizer's states with as much of the
// tree builder as decides those states: the link reader of the HTTP download (links.cpp)
// calls it on a folder page already decoded to UTF-8 (page_encoding.hpp). The page is
// outside input of any bytes: nothing here may fail on it, and the time it takes grows with
// the page's length only (no tree is built, whose cost could grow with the square of a
// page's nesting).
//
// What it follows, as a browser does:
// - the input stream: CR LF and a lone CR read as LF, NUL in an attribute value as U+FFFD;
// - tags and attributes in any case, order, quoting and spacing; the first `href` of an `a`
//   start tag counts, its character references decoded (every named reference of HTML, the
//   numeric ones with the windows-1252 remapping of 128 to 159);
// - comments of every form, DOCTYPE and bogus comments;
// - raw text: `script` (with its escaped and double-escaped states: a `<!--` inside it
//   hides a `</script>` that follows a `<script>`), `style`, `textarea`, `title`, `xmp`,
//   `iframe`, `noembed`, `noframes`, `noscript` (a browser runs scripts) and `plaintext`;
// - foreign content: inside `svg` and `math` the raw-text names are ordinary elements and
//   `<![CDATA[ ... ]]>` is a section of text, up to the HTML elements that end it, the
//   integration points where HTML comes back (`foreignObject`, `desc`, `title`; `mi`, `mo`,
//   `mn`, `ms`, `mtext`, an `annotation-xml` of HTML) and the end tags that close it;
//   an SVG `a` with an `href` is a link as the HTML one is;
// - `template`: what it holds is inert, no link of the page.
//
//   page_anchors(R"(<svg><title>icon</title></svg><A HREF='a&amp;b.zip'>)")   // {"a&b.zip"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmr::transfer {

// The `href` of every anchor of the page (UTF-8 text), in page order, as written in the page
// once its references are decoded.
std::vector<std::string> page_anchors(std::string_view page);

}  // namespace qmr::transfer
