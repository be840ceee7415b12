// Unicode white space (the White_Space property) as the transfers see it: the separators of
// an application's parameter line, the blanks trimmed from its working folder and from the
// end of a progress text. Bytes that are not valid UTF-8 are never white space.
#pragma once

#include <string_view>

namespace qmr::transfer {

bool is_white_space(char32_t c);

// Calls `visit(character, bytes)` for each character of `text` in order; an invalid byte is
// passed alone with the character -1, so callers can keep it as it stands.
template <typename Visit>
void for_each_char(std::string_view text, Visit&& visit);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Decodes the character at `pos` (advancing it); -1 for a byte that starts no valid sequence.
char32_t next_char(std::string_view text, std::size_t& pos);

template <typename Visit>
void for_each_char(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_char(text, pos);
    visit(c, text.substr(start, pos - start));
  }
}

}  // namespace qmr::transfer
