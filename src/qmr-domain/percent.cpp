/*
 * Decodes percent escapes byte by byte into a raw buffer, turning "+" into a blank for form data,
 * and only then repairs the bytes as UTF-8. Escapes that spell parts of one character therefore
 * join before validation.
 */
#include "qmr-domain/percent.hpp"

#include "qmr-domain/text.hpp"

namespace qmr::domain {

namespace {

std::string decode(std::string_view text, bool plus_is_blank) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (plus_is_blank && c == '+') {
      bytes.push_back(' ');
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For example "%C3%A9" gives the bytes 0xC3 0xA9, which utf8_lossy keeps as one character.
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c);
  }
  return utf8_lossy(bytes);
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode(text, false); }

std::string form_decode(std::string_view text) { return decode(text, true); }

}  // namespace qmr::domain
