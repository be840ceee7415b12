#include "qmr-transfer/http_links.hpp"

#include <cstdint>

namespace qmr::transfer {

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when none starts there; `*prefix` gets
// the length of the maximal invalid subpart to replace by one U+FFFD (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* prefix) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t lead = b(i);
  *prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t c = b(i + k);
    bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return 0;
    *prefix = k + 1;
  }
  return len;
}

// Decodes the valid UTF-8 sequence of `len` bytes at `s[i]`.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without white space at either end. Bytes that are not valid UTF-8 are kept as
// they are (they are not white space).
std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t prefix = 0;
    std::size_t len = utf8_sequence(s, start, &prefix);
    if (len == 0 || !is_white_space(decode(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character: at most 3 continuation bytes.
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<std::uint8_t>(s[begin]) & 0xC0) == 0x80) --begin;
    std::size_t prefix = 0;
    std::size_t len = utf8_sequence(s, begin, &prefix);
    if (len != end - begin || !is_white_space(decode(s, begin, len))) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool keeps_as_is(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case '-': case '.': case ':': case ';': case '=': case '@': case '_': case '~':
      return true;
    default:
      return false;
  }
}

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keeps_as_is(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

bool skipped(std::string_view target, std::string_view text) {
  if (target.find('?') != std::string_view::npos) return true;
  if (text.empty()) return true;
  if (text.find_first_of("</\\:") != std::string_view::npos) return true;
  auto dot = text.find('.');
  return dot == std::string_view::npos || dot == 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    std::size_t len = utf8_sequence(bytes, i, &prefix);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += prefix;
    }
  }
  return out;
}

std::vector<LinkEntry> html_links(std::string_view folder_url, std::string_view page) {
  std::string base(folder_url);
  if (base.empty() || base.back() != '/') base += '/';

  std::string lower(page);
  for (char& c : lower) c = ascii_lower(c);
  const std::string_view low(lower);

  static constexpr std::string_view kOpen = "<a href=\"";
  std::vector<LinkEntry> entries;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = low.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    std::size_t target_start = open + kOpen.size();
    // The closing quote is searched after the opening one, so an anchor whose opening quote
    // is directly followed by ">" takes its target up to the next `">` further on.
    std::size_t close = low.find("\">", target_start);
    if (close == std::string_view::npos) break;
    std::size_t text_start = close + 2;
    std::size_t end = low.find("</a>", text_start);
    if (end == std::string_view::npos) break;
    pos = end + 4;

    std::string_view target = page.substr(target_start, close - target_start);
    std::string_view text = trim_white_space(page.substr(text_start, end - text_start));
    if (skipped(target, text)) continue;
    LinkEntry entry;
    entry.url = base;
    append_encoded(entry.url, text);
    entry.name = std::string(text);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qmr::transfer
