/*
 * Text helpers over UTF-8 bytes: checking and lossy repair, encoding one scalar value, trimming
 * Unicode white space, escaping line breaks and control bytes onto one line, and Base64.
 * is_valid_utf8 and utf8_lossy share sequence_at, which reads one multi-byte sequence from the
 * lead byte's expected length and the allowed range for its second byte. The repair resumes where
 * an ill-formed subpart stops, so each maximal subpart becomes exactly one U+FFFD.
 */
#include "qmr-domain/text.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

namespace qmr::domain {

namespace {

// The length of the valid sequence at p[i], or 0 when an ill-formed subpart starts there;
// `end` is set past the sequence or past that maximal subpart (up to, not including, the
// first byte that cannot continue it).
std::size_t sequence_at(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& end) {
  const Utf8Lead lead = utf8_lead(p[i]);
  if (lead.length == 0) {
    end = i + 1;
    return 0;
  }
  std::size_t j = i + 1;
  std::size_t got = 1;
  while (got < lead.length && j < n) {
    const unsigned char c = p[j];
    // Only the second byte has a range narrowed by the lead; every later byte just has to lie in
    // 0x80..0xBF.
    const bool fits = got == 1 ? (c >= lead.second_low && c <= lead.second_high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) break;
    ++j;
    ++got;
  }
  end = j;
  // A truncated sequence still sets end past the bytes that fitted: E2 82 followed by "A" is one
  // subpart that ends just before the "A".
  return got == lead.length ? j - i : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // sequence_at moves i itself, through its end argument, past a valid sequence; on an
    // ill-formed one the function returns at once.
    if (sequence_at(p, n, i, i) == 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    std::size_t end = 0;
    if (sequence_at(p, n, i, end) != 0) {
      out.append(bytes.substr(i, end - i));
    } else {
      out.append(kReplacementCharacter);
    }
    // Resuming at end, not at i + 1, gives one replacement per maximal subpart; a lead whose
    // length is 0 ends after its own byte.
    i = end;
  }
  return out;
}

// Picks the form by the value's range: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// otherwise four. For U+00E9 it gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  const auto cp = static_cast<std::uint32_t>(c);
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The range test keeps values beyond 0x10FFFF from reaching the ICU property lookup.
bool is_white_space(char32_t c) { return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // end holds the position just past the latest non-blank character, so trailing blanks of any
    // length are cut and an all-blank text gives the empty view.
    if (!is_white_space(next_utf8_char(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding into a copy lets the loop stop before the first non-blank character instead of past
    // it.
    std::size_t next = pos;
    if (!is_white_space(next_utf8_char(text, next))) break;
    pos = next;
  }
  return trim_white_space_end(text.substr(pos));
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Escapes each byte that breaks a line or is a control byte, and the UTF-8 forms of U+0085, U+2028
// and U+2029, so the text prints as one line; all other bytes, ill-formed UTF-8 included, pass
// through unchanged.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02X}", b);
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";
      ++i;
    } else if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t b0 = data[i];
    const std::uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
    const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    // A last group of one byte yields two letters and "==", one of two bytes three letters and
    // "="; for example "M" (0x4D) encodes as "TQ==".
    out.push_back(i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Only padded input made of whole four-character groups is accepted; the empty text decodes to
  // the empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // "=" counts as padding only in the third or fourth place of the last group; anywhere else
      // it fails the alphabet lookup.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    // One pad drops the group's last byte and two drop its last two, the inverse of the encoder's
    // short final group.
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return out;
}

}  // namespace qmr::domain
