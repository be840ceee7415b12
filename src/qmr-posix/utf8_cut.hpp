// Cutting a text to a number of bytes without splitting a UTF-8 sequence. It sits in the
// bottom package, which includes nothing of the project, because the thread names need it
// there; the XML reader's faults and the FTP listing's detail lines cut their quotes with it
// too. Header-only: a few byte tests, nothing to link.
#pragma once

#include <cstddef>
#include <string_view>

namespace qmr::posix {

// The longest start of `text` of at most `max` bytes that does not end inside a UTF-8
// sequence: the whole text when it fits, else cut at `max` and stepped back over the
// continuation bytes (10xxxxxx) found there.
//   utf8_cut("caffè", 4)   // "caff"
//   utf8_cut("caffè", 5)   // "caff", since è is bytes 5 and 6
constexpr std::string_view utf8_cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t length = max;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return text.substr(0, length);
}

}  // namespace qmr::posix
