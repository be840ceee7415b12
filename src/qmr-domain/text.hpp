// Text as every package sees it: reading UTF-8 one Unicode scalar value at a time (weekday
// masks, wildcard matching, placeholder offsets, listing tokens), telling valid UTF-8 from
// bytes, making bytes from files, servers and browsers into valid text, Unicode and ASCII
// white space, hexadecimal digits, and base64. An ill-formed sequence reads as one U+FFFD
// per maximal subpart, as the Unicode standard recommends, and nothing is ever read past
// the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

namespace qmr::domain {

// ---- UTF-8 ----

// What a lead byte says of the sequence it starts: its length in bytes (0 for a byte that
// starts none: a continuation byte, C0, C1 or F5 to FF) and the range its second byte must
// fall in, which rules out overlong forms, surrogates and values above U+10FFFF. The third
// and fourth bytes are plain continuation bytes (80 to BF).
struct Utf8Lead {
  std::uint8_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
};

constexpr Utf8Lead utf8_lead(unsigned char b) {
  if (b < 0x80) return {1, 0x80, 0xBF};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0x80, 0xBF};
}

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Reads the scalar value at `pos` and moves `pos` past it (past the whole maximal subpart
// for an ill-formed sequence, which reads as U+FFFD). `pos` must be below text.size().
inline char32_t next_utf8_char(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  UChar32 c = 0;
  U8_NEXT_OR_FFFD(bytes, pos, length, c);
  return static_cast<char32_t>(c);
}

// Calls `visit(character, bytes)` for each character of `text` in order, with the bytes it
// was read from; an ill-formed subpart comes as U+FFFD with its own bytes, so a caller can
// keep it as it stands.
template <typename Visit>
void for_each_utf8_char(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_utf8_char(text, pos);
    visit(c, text.substr(start, pos - start));
  }
}

// True when `bytes` is well-formed UTF-8 as it stands (no overlong form, no surrogate,
// nothing above U+10FFFF, no cut sequence).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: valid sequences are kept as they stand, and each maximal ill-formed
// subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of the scalar value `c` (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// ---- white space ----

// The Unicode White_Space property. U+FFFD, which stands for bytes that are not UTF-8, is
// not white space.
bool is_white_space(char32_t c);

// `text` without the Unicode white space at either end, or only at its end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The ASCII blanks each reader trims: the optional white space of HTTP header values, the
// white space of XML, and the six of C's isspace.
inline constexpr std::string_view kHttpBlanks = " \t";
inline constexpr std::string_view kXmlBlanks = " \t\r\n";
inline constexpr std::string_view kAsciiBlanks = " \t\r\n\v\f";

// `text` without any of the bytes of `blanks` at either end.
constexpr std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The value of an ASCII hexadecimal digit, either case, or -1 for any other byte: for
// percent escapes, XML character references and JSON's \u escapes alike.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- one line ----

// The text on one line: every control character (below U+0020, U+007F) written as "\r",
// "\n", "\t" or "\xNN", and the Unicode line breaks U+0085, U+2028 and U+2029 as "\u0085",
// "\u2028" and "\u2029"; every other byte as it stands. Texts from outside (a server's
// replies, an id from a hand-edited file) reach a log line through this, so that none of
// them can end the line and begin a forged one.
//   one_line("530-No.\r\n530 Bye\r\n")   // "530-No.\\r\\n530 Bye\\r\\n"
std::string one_line(std::string_view text);

// ---- base64 (standard alphabet, padded) ----

std::string base64_encode(std::string_view bytes);

// The bytes of a padded base64 text; nothing for a length that is not a multiple of four, a
// byte outside the alphabet, or data after the padding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qmr::domain
