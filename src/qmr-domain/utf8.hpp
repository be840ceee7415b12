// Reading UTF-8 one Unicode scalar value at a time, for the functions that count or compare
// characters (weekday masks, wildcard matching, placeholder offsets), and making bytes from
// files, servers and browsers into valid text. An ill-formed sequence reads as one U+FFFD per
// maximal subpart, and nothing is ever read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

namespace qmr::domain {

// Reads the scalar value at `pos` and moves `pos` past it. `pos` must be below text.size().
inline char32_t next_utf8_char(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  UChar32 c = 0;
  U8_NEXT_OR_FFFD(bytes, pos, length, c);
  return static_cast<char32_t>(c);
}

// `bytes` as valid UTF-8: valid sequences are kept as they stand, and each maximal ill-formed
// subpart (as the Unicode standard recommends) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qmr::domain
