// The encoding of a folder page and its decoding to UTF-8, as a browser chooses and reads
// it, so that a page written in Latin-1 or UTF-16 gives the names its links show. The HTTP
// download calls `decoded_page` on the page's bytes and its Content-Type before reading its
// links (links.hpp).
//
// The choice, first that holds: a byte-order mark (UTF-8, UTF-16BE, UTF-16LE); the
// `charset` parameter of the Content-Type; a `<meta charset>` or `<meta http-equiv=
// "Content-Type" content="...; charset=...">` found by the standard's prescan of the first
// 1,024 bytes (there a UTF-16 label means UTF-8, x-user-defined windows-1252); else UTF-8.
// Labels are those of the Encoding standard, ASCII case and blanks around them ignored:
// "latin1", "iso-8859-1", "ascii" and "us-ascii" name windows-1252, as in browsers; an
// unknown label is passed over. ICU converts; a byte that the encoding cannot read becomes
// U+FFFD.
//
//   page_encoding("<a href=\"caf\xE9.zip\">", "text/html; charset=ISO-8859-1")   // "windows-1252"
//   decoded_page("<a href=\"caf\xE9.zip\">", "text/html; charset=latin1")        // "<a href=\"café.zip\">"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmr::transfer {

// The Encoding standard's name of the encoding a label names ("utf-8", "windows-1252", ...),
// or nothing for a label it does not know.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The encoding `content_type` (a Content-Type value, when the response had one) and the
// page's own bytes choose, by the rules above.
std::string_view page_encoding(std::string_view bytes, std::optional<std::string_view> content_type);

// The page as UTF-8 text, without its byte-order mark.
std::string decoded_page(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace qmr::transfer
