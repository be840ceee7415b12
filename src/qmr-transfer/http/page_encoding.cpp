/*
 * Chooses the encoding of a fetched page and decodes the page to UTF-8. page_encoding tries, in
 * order, a byte order mark, the charset parameter of the Content-Type header, and a prescan of the
 * first 1024 bytes for a meta declaration, and falls back to utf-8. Each label found is mapped to
 * an encoding name through the kEncodings table. decoded_page strips the BOM, then decodes locally
 * for replacement and x-user-defined, or through the ICU converter the table names for the rest.
 * It hands utf-8, and any encoding ICU cannot open or convert, to domain::utf8_lossy.
 */
#include "qmr-transfer/http/page_encoding.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <unicode/ucnv.h>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"

namespace qmr::transfer {

namespace {

// The encodings of the Encoding standard: its name, the name ICU knows it by (empty where
// the decoding is done here), and its labels.
struct Encoding {
  std::string_view name;
  std::string_view icu;
  // A label matches only as a whole word, after trimming and lowering, so "latin1" never matches a
  // longer label that begins with it.
  std::string_view labels;  // separated by blanks
};

// The entries with an empty ICU name are utf-8, replacement and x-user-defined; decoded_page
// handles each of them without a converter.
constexpr std::array<Encoding, 40> kEncodings{{
    {"utf-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"ibm866", "ibm-866", "866 cp866 csibm866 ibm866"},
    {"iso-8859-2", "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"iso-8859-3", "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"iso-8859-4", "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"iso-8859-5", "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"iso-8859-6", "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"iso-8859-7", "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"iso-8859-8", "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"iso-8859-8-i", "ISO-8859-8-I", "csiso88598i iso-8859-8-i logical"},
    {"iso-8859-10", "ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"iso-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"iso-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"iso-8859-15", "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"iso-8859-16", "ISO-8859-16", "iso-8859-16"},
    {"koi8-r", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"koi8-u", "KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "windows-1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "windows-1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "windows-1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", "windows-1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "windows-1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "windows-1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "windows-1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    // The standard reads GBK with the gb18030 decoder.
    {"gbk", "gb18030", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "gb18030", "gb18030"},
    {"big5", "Big5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"euc-jp", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"iso-2022-jp", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"shift_jis", "windows-31j", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"euc-kr", "windows-949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {"replacement", "", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"utf-16be", "UTF-16BE", "unicodefffe utf-16be"},
    {"utf-16le", "UTF-16LE", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "", "x-user-defined"},
}};

constexpr std::string_view kAsciiWhitespace = "\t\n\f\r ";

// A linear search by canonical name; decoded_page only passes names that page_encoding took from
// this table.
const Encoding* encoding_named(std::string_view name) {
  for (const Encoding& e : kEncodings)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  // Example: " Latin1\n" becomes "latin1", which is a label of windows-1252; an all-blank label
  // gives nothing.
  const std::string wanted = domain::ascii_lowered(domain::trim_ascii(label, kAsciiWhitespace));
  if (wanted.empty()) return std::nullopt;
  for (const Encoding& e : kEncodings) {
    for (std::size_t at = 0; at < e.labels.size();) {
      // When no blank follows, find gives npos and the last label runs to the end; `at` then
      // passes the size and ends the scan.
      const std::size_t end = std::min(e.labels.find(' ', at), e.labels.size());
      if (e.labels.substr(at, end - at) == wanted) return e.name;
      at = end + 1;
    }
  }
  return std::nullopt;
}

namespace {

bool is_space(char c) { return kAsciiWhitespace.find(c) != std::string_view::npos; }

// The `charset` parameter of a Content-Type value, a quoted one unquoted.
std::optional<std::string> content_type_charset(std::string_view value) {
  for (std::size_t semi = value.find(';'); semi != std::string_view::npos; semi = value.find(';', semi)) {
    std::string_view rest = domain::trim_ascii(value.substr(semi + 1), kAsciiWhitespace);
    const std::size_t eq = rest.find_first_of("=;");
    semi = value.size() - rest.size();  // where this parameter starts
    // A parameter without "=" is skipped: semi moves to its ";" (or to the end), and the loop's
    // find resumes from there.
    if (eq == std::string_view::npos || rest[eq] == ';') {
      semi += eq == std::string_view::npos ? rest.size() : eq;
      continue;
    }
    // The name is the text before "=" as it stands, so "charset =x" names no charset.
    const bool named = domain::equal_ignoring_ascii_case(rest.substr(0, eq), "charset");
    std::string out;
    std::size_t i = eq + 1;
    if (i < rest.size() && rest[i] == '"') {
      for (++i; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash takes the next byte literally, so charset="utf\-8" gives "utf-8"; a
        // backslash as the last byte is kept.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        out += rest[i];
      }
      // Whatever follows the closing quote, up to the next ";", is dropped.
      i = std::min(rest.find(';', i), rest.size());
    } else {
      const std::size_t end = std::min(rest.find(';', i), rest.size());
      out = std::string(domain::trim_ascii(rest.substr(i, end - i), kAsciiWhitespace));
      i = end;
    }
    // The first charset parameter decides even when its label is unknown or empty; page_encoding
    // then goes on to the prescan rather than to a later parameter.
    if (named) return out;
    // `i` counts from the parameter's start, so this leaves semi at the ";" that ends the value.
    semi += i;
  }
  return std::nullopt;
}

// The encoding named in a meta element's `content` ("text/html; charset=koi8-r").
std::optional<std::string_view> encoding_in_content(std::string_view content) {
  const std::string lower = domain::ascii_lowered(content);
  for (std::size_t at = lower.find("charset"); at != std::string::npos; at = lower.find("charset", at)) {
    at += 7;
    while (at < lower.size() && is_space(lower[at])) ++at;
    // A "charset" not followed by "=" is passed over, and the search goes on after it.
    if (at >= lower.size() || lower[at] != '=') continue;
    ++at;
    while (at < lower.size() && is_space(lower[at])) ++at;
    // Example: "text/html; charset=KOI8-R" is lowered and gives koi8-r; "charset=" at the very end
    // gives nothing.
    if (at >= lower.size()) return std::nullopt;
    if (lower[at] == '"' || lower[at] == '\'') {
      const std::size_t end = lower.find(lower[at], at + 1);
      if (end == std::string::npos) return std::nullopt;
      // An unclosed quote gives nothing; an unknown label also ends the search, without looking
      // for a later "charset".
      return encoding_for_label(lower.substr(at + 1, end - at - 1));
    }
    const std::size_t end = std::min(lower.find_first_of("\t\n\f\r ;", at), lower.size());
    return encoding_for_label(lower.substr(at, end - at));
  }
  return std::nullopt;
}

// The prescan lowers both fields, so comparisons against "http-equiv" and "content-type" need no
// case folding.
struct Attribute {
  std::string name;
  std::string value;
};

// The prescan's reader of one attribute at `pos`; nothing at a ">" or at the end (which ends
// the prescan as well: `pos` is then the end).
std::optional<Attribute> prescan_attribute(std::string_view bytes, std::size_t& pos) {
  while (pos < bytes.size() && (is_space(bytes[pos]) || bytes[pos] == '/')) ++pos;
  // At ">" `pos` stays on it; prescan's catch-all branch then steps past it.
  if (pos >= bytes.size() || bytes[pos] == '>') return std::nullopt;
  Attribute a;
  for (; pos < bytes.size(); ++pos) {
    const char c = bytes[pos];
    // A "=" as the name's first byte is part of the name, as in the tokenizer.
    if (c == '=' && !a.name.empty()) break;
    if (is_space(c)) {
      while (pos < bytes.size() && is_space(bytes[pos])) ++pos;
      // Spaces after a name that no "=" follows end a valueless attribute; `pos` is left on the
      // next byte.
      if (pos >= bytes.size() || bytes[pos] != '=') return pos < bytes.size() ? std::optional(a) : std::nullopt;
      break;
    }
    // "/" or ">" ends the name with an empty value and is left for the next call.
    if (c == '/' || c == '>') return a;
    a.name += domain::ascii_lower(c);
  }
  if (pos >= bytes.size()) return std::nullopt;
  ++pos;  // the "="
  while (pos < bytes.size() && is_space(bytes[pos])) ++pos;
  if (pos >= bytes.size()) return std::nullopt;
  if (const char quote = bytes[pos]; quote == '"' || quote == '\'') {
    const std::size_t end = bytes.find(quote, pos + 1);
    // An unclosed quote consumes the rest of the bytes, which ends the prescan.
    if (end == std::string_view::npos) return pos = bytes.size(), std::nullopt;
    a.value = domain::ascii_lowered(bytes.substr(pos + 1, end - pos - 1));
    pos = end + 1;
    return a;
  }
  // "=>" gives an empty value and leaves `pos` on the ">".
  if (bytes[pos] == '>') return a;
  while (pos < bytes.size() && !is_space(bytes[pos]) && bytes[pos] != '>') a.value += domain::ascii_lower(bytes[pos++]);
  // An unquoted value that runs to the end of the bytes counts as cut off and gives nothing.
  return pos < bytes.size() ? std::optional(a) : std::nullopt;
}

// The encoding a `<meta>` whose attributes begin at `pos` declares.
std::optional<std::string_view> meta_encoding(std::string_view bytes, std::size_t& pos) {
  std::vector<std::string> seen;
  bool got_pragma = false;
  std::optional<bool> need_pragma;
  std::optional<std::string_view> charset;
  while (auto a = prescan_attribute(bytes, pos)) {
    // Only the first attribute of each name counts.
    if (std::find(seen.begin(), seen.end(), a->name) != seen.end()) continue;
    seen.push_back(a->name);
    if (a->name == "http-equiv") {
      got_pragma = got_pragma || a->value == "content-type";
    } else if (a->name == "content" && !charset) {
      if ((charset = encoding_in_content(a->value))) need_pragma = true;
    } else if (a->name == "charset") {
      // need_pragma becomes false even for an unknown label; charset is then empty and the meta
      // declares nothing.
      charset = encoding_for_label(a->value);
      need_pragma = false;
    }
  }
  if (!need_pragma || (*need_pragma && !got_pragma) || !charset) return std::nullopt;
  // A meta's UTF-16 declaration reads as utf-8, and x-user-defined reads as windows-1252, unlike
  // the same labels in the header.
  if (*charset == "utf-16be" || *charset == "utf-16le") return "utf-8";
  if (*charset == "x-user-defined") return "windows-1252";
  return charset;
}

// The standard's prescan of the page's first bytes for a `<meta>` that declares the encoding.
std::optional<std::string_view> prescan(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    if (rest.starts_with("<!--")) {
      // The search starts at pos + 2, so "<!-->" is a whole comment. An unclosed comment ends the
      // prescan.
      const std::size_t end = bytes.find("-->", pos + 2);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 3;
    } else if (domain::starts_with_ignoring_ascii_case(rest, "<meta") && rest.size() > 5 &&
               (is_space(rest[5]) || rest[5] == '/')) {
      pos += 5;
      // A meta that declares nothing leaves `pos` after its attributes, and the scan goes on.
      if (auto found = meta_encoding(bytes, pos)) return found;
    } else if (rest.size() > 2 && rest[0] == '<' &&
               (domain::is_ascii_alpha(rest[1]) || (rest[1] == '/' && domain::is_ascii_alpha(rest[2])))) {
      pos = std::min(bytes.find_first_of("\t\n\f\r >", pos), bytes.size());
      // Reading the attributes keeps a ">" inside a quoted value from ending the tag; `pos` stops
      // on the tag's ">".
      while (prescan_attribute(bytes, pos)) {}
    } else if (rest.starts_with("<!") || rest.starts_with("</") || rest.starts_with("<?")) {
      // "</" not followed by a letter, "<!" and "<?" run to the next ">"; without one the prescan
      // ends.
      const std::size_t end = bytes.find('>', pos + 2);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 1;
    } else {
      ++pos;
    }
  }
  return std::nullopt;
}

// A meta cut off at this limit declares nothing, since prescan_attribute gives nothing at the end
// of its bytes.
constexpr std::size_t kPrescanBytes = 1024;

std::optional<std::string_view> bom_encoding(std::string_view bytes) {
  // Checked first in page_encoding, so a BOM outranks the header and the meta.
  if (bytes.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (bytes.starts_with("\xFE\xFF")) return "utf-16be";
  if (bytes.starts_with("\xFF\xFE")) return "utf-16le";
  return std::nullopt;
}

// The bytes through ICU's converter, each byte it cannot read as U+FFFD; nothing when ICU
// lacks the converter.
std::optional<std::string> icu_decoded(std::string_view bytes, const char* converter) {
  UErrorCode error = U_ZERO_ERROR;
  // ucnv_close runs on every return path; an unknown converter name fails at ucnv_open, which
  // gives nothing.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> from(ucnv_open(converter, &error), &ucnv_close);
  if (U_FAILURE(error)) return std::nullopt;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> to(ucnv_open("UTF-8", &error), &ucnv_close);
  if (U_FAILURE(error)) return std::nullopt;
  std::string out;
  out.resize(bytes.size() * 3 + 16);  // no single byte of any encoding here gives more than 3 UTF-8 bytes
  const char* source = bytes.data();
  char* target = out.data();
  // One call with flush set converts the whole input; a full output buffer would report an ICU
  // overflow error and give nothing.
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, bytes.data() + bytes.size(), nullptr,
                 nullptr, nullptr, nullptr, true, true, &error);
  if (U_FAILURE(error)) return std::nullopt;
  // Shrinks the buffer to the bytes ICU wrote.
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

// x-user-defined: ASCII as it is, every other byte at U+F780 and on.
std::string user_defined_decoded(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Example: byte 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    if (b < 0x80)
      out += c;
    else
      domain::append_utf8(out, static_cast<char32_t>(0xF780 + b - 0x80));
  }
  return out;
}

}  // namespace

std::string_view page_encoding(std::string_view bytes, std::optional<std::string_view> content_type) {
  if (auto bom = bom_encoding(bytes)) return *bom;
  if (content_type) {
    if (auto charset = content_type_charset(*content_type))
      if (auto named = encoding_for_label(*charset)) return *named;
  }
  if (auto declared = prescan(bytes.substr(0, kPrescanBytes))) return *declared;
  return "utf-8";
}

std::string decoded_page(std::string_view bytes, std::optional<std::string_view> content_type) {
  const std::string_view name = page_encoding(bytes, content_type);
  // Only a BOM can make page_encoding choose its encoding, so it is removed by its own length: 3
  // bytes for UTF-8, 2 for UTF-16.
  if (auto bom = bom_encoding(bytes)) bytes.remove_prefix(*bom == "utf-8" ? 3 : 2);
  const Encoding* encoding = encoding_named(name);
  // Any non-empty input decodes to a single U+FFFD; empty input stays empty.
  if (name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (name == "x-user-defined") return user_defined_decoded(bytes);
  if (encoding && !encoding->icu.empty()) {
    if (auto text = icu_decoded(bytes, std::string(encoding->icu).c_str())) return *text;
  }
  // Reached for utf-8, which has no ICU name, and whenever icu_decoded gives nothing.
  return domain::utf8_lossy(bytes);
}

}  // namespace qmr::transfer
