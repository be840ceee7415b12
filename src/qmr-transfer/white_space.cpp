/*
 * Decodes UTF-8 one character at a time with ICU and trims Unicode white space, walking forward
 * with next_char; an invalid byte decodes to -1, which never counts as white space.
 */
#include "qmr-transfer/white_space.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qmr::transfer {

bool is_white_space(char32_t c) {
  return c != static_cast<char32_t>(-1) && u_isUWhiteSpace(static_cast<UChar32>(c));
}

char32_t next_char(std::string_view text, std::size_t& pos) {
  // A sequence is at most 4 bytes long, which also keeps ICU's int32_t positions small
  // whatever the length of the text.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data()) + pos;
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c = 0;
  // On an ill-formed sequence U8_NEXT still advances `i`, so callers' loops always make progress.
  U8_NEXT(s, i, length, c);
  pos += static_cast<std::size_t>(i);
  return c < 0 ? static_cast<char32_t>(-1) : static_cast<char32_t>(c);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // `end` is set just past each non-white character, so for "ab  " it stays at 2.
    if (!is_white_space(next_char(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // Decoding into a copy leaves `pos` on the first non-white character.
    if (!is_white_space(next_char(text, next))) break;
    pos = next;
  }
  return trim_white_space_end(text.substr(pos));
}

}  // namespace qmr::transfer
