#include "qmr-domain/matcher.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "qmr-domain/text.hpp"

namespace qmr::domain {

namespace {

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The full lower-case mapping of one character, without context: a file name's last "Σ"
// must compare like any other, so the whole text is not mapped at once (which would apply
// the final-sigma rule). The root locale keeps a Turkish default locale from changing "I".
void append_lower(char32_t c, std::vector<char32_t>& out) {
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
    return;
  }
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(lower, 8, source, source_length, "", &status);
  if (U_FAILURE(status) || length > 8) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 mapped = 0;
    U16_NEXT(lower, i, length, mapped);
    out.push_back(static_cast<char32_t>(mapped));
  }
}

}  // namespace

std::vector<char32_t> to_match_chars(std::string_view text, bool ignore_case) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_utf8_char(text, pos);
    if (ignore_case) {
      append_lower(c, chars);
    } else {
      chars.push_back(c);
    }
  }
  return chars;
}

bool has_wildcards(std::string_view text) { return text.find_first_of("*?#") != std::string_view::npos; }

bool wildcard_match(std::string_view pattern, std::string_view name, bool ignore_case) {
  const std::vector<char32_t> p = to_match_chars(pattern, ignore_case);
  const std::vector<char32_t> n = to_match_chars(name, ignore_case);
  std::size_t i = 0, j = 0;
  bool star = false;
  std::size_t star_i = 0, star_j = 0;
  // Every pattern character but "*" takes exactly one name character, so extending the run
  // of the last star is enough: an earlier star never needs to take more.
  while (j < n.size()) {
    if (i < p.size() && (p[i] == U'?' || (p[i] == U'#' ? is_ascii_digit(n[j]) : (p[i] != U'*' && p[i] == n[j])))) {
      ++i;
      ++j;
    } else if (i < p.size() && p[i] == U'*') {
      star = true;
      star_i = i++;
      star_j = j;
    } else if (star) {
      j = ++star_j;
      i = star_i + 1;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == U'*') ++i;
  return i == p.size();
}

}  // namespace qmr::domain
