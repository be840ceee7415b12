#include "qmr-transfer/http/links.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/percent.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-transfer/download_steps.hpp"
#include "qmr-transfer/http/html_references.hpp"

namespace qmr::transfer {

namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return domain::ascii_lower(c) - 'a' + 10;
}

// The bytes a URL path holds as they are: unreserved, sub-delimiters, ":", "@" and "/".
bool path_keeps(unsigned char c) {
  if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

bool is_unreserved(unsigned char c) {
  return is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// The path with every byte it cannot hold as "%XX", the escapes of unreserved characters
// decoded and the other escapes in upper case (RFC 3986 6.2.2), so that two spellings of one
// path ("a.zip", "%61.zip", "a%2Ezip") compare equal and the result can be sent as it is.
std::string normalized_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      const auto byte = static_cast<unsigned char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      if (is_unreserved(byte)) {
        out += static_cast<char>(byte);
      } else {
        out += '%';
        out += upper(path[i + 1]);
        out += upper(path[i + 2]);
      }
      i += 2;
    } else if (path_keeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// RFC 3986 5.2.4 on an absolute path: "." and ".." segments taken away.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool ends_as_folder = false;
  std::size_t pos = 1;  // after the leading "/"
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    const bool last = end == path.size();
    if (segment == ".") {
      ends_as_folder = last;
    } else if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      ends_as_folder = last;
    } else {
      kept.push_back(segment);
      ends_as_folder = false;
    }
    pos = end + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty() || ends_as_folder) out += '/';
  return out;
}

// Scheme, host and port of an authority, as compared: letters in lower case, a user and
// password left out, the scheme's default port written as none.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(std::string_view scheme, std::string_view authority) {
  Origin o;
  o.scheme = domain::ascii_lowered(scheme);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if ((o.scheme == "http" && port == "80") || (o.scheme == "https" && port == "443")) port = {};
  o.host = domain::ascii_lowered(host);
  o.port = std::string(port);
  return o;
}

// The page's URL split for resolving its links.
struct Base {
  std::string_view prefix;  // "scheme://authority" as written
  Origin origin;
  std::string folder;  // the path, normalized, ending in "/"
};

std::optional<Base> base_of(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view rest = url.substr(sep + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  Base base{url.substr(0, sep + 3 + authority.size()), origin_of(url.substr(0, sep), authority), {}};
  base.folder = normalized_path(path.empty() ? std::string_view("/") : path);
  if (base.folder.back() != '/') base.folder += '/';
  return base;
}

// A scheme ("http:") at the start of a reference: letters, digits, "+", "-" and "." after
// a letter, then ":".
std::optional<std::string_view> scheme_of(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(reference[0])) return std::nullopt;
  for (char c : reference.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  return reference.substr(0, colon);
}

// The path that `reference` resolves to against the page (RFC 3986 5.2.2), normalized;
// nothing when it names another scheme, host or port.
std::optional<std::string> resolved_path(std::string_view reference, const Base& base) {
  std::string path;
  if (auto scheme = scheme_of(reference)) {
    reference.remove_prefix(scheme->size() + 1);
    if (domain::ascii_lowered(*scheme) != base.origin.scheme || !reference.starts_with("//")) return std::nullopt;
  }
  if (reference.starts_with("//")) {
    reference.remove_prefix(2);
    const std::size_t end = std::min(reference.find('/'), reference.size());
    if (origin_of(base.origin.scheme, reference.substr(0, end)) != base.origin) return std::nullopt;
    reference.remove_prefix(end);
    if (reference.empty()) return std::nullopt;
    path = std::string(reference);
  } else if (reference.starts_with('/')) {
    path = std::string(reference);
  } else {
    path = base.folder;
    path += reference;
  }
  // Decoded "%2E" escapes are dots, so the dot segments go after the escapes are normalized.
  return remove_dot_segments(normalized_path(path));
}

// Rules for a name from outside: one that could leave the destination folder, reach
// another file or forge a line of the job log is never a file here (the FTP download's
// unsafe names are among them).
bool unfit_name(std::string_view name) {
  if (name.empty()) return true;
  if (name.find_first_of("</\\:") != std::string_view::npos) return true;
  // A NUL would cut the local path short in the system calls, so that the name of another
  // file ("a.dat\0.zip" is "a.dat" there) could be deleted or stamped; a line break would
  // make a file name that forges lines of the job log.
  if (holds_control_character(name)) return true;
  auto dot = name.find('.');
  return dot == std::string_view::npos || dot == 0;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  const auto base_a = base_of(a);
  const auto base_b = base_of(b);
  return base_a && base_b && base_a->origin == base_b->origin;
}

namespace {

// A segment's escapes decoded to the bytes they stand for, whatever those are: a name that
// is not UTF-8 keeps its own bytes, as over FTP, so that two files never share one name.
std::string decoded_bytes(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && is_hex(segment[i + 1]) && is_hex(segment[i + 2])) {
      out += static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2]));
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What "&#128;" to "&#159;" stand for: the characters of windows-1252 there, as browsers read
// them; 0 where that code page has none and the code point stays as it is.
constexpr std::array<char16_t, 32> kWindows1252{0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The character reference at `text` (just after its "&") inside an attribute value, as the
// HTML tokenizer reads it: appended to `out` with the count of bytes it took, or 0 when the
// "&" is a plain character.
std::size_t append_reference(std::string_view text, std::string& out) {
  if (text.starts_with('#')) {
    const bool hex = text.size() > 1 && (text[1] == 'x' || text[1] == 'X');
    std::size_t i = hex ? 2 : 1;
    const std::size_t digits_start = i;
    std::uint32_t value = 0;
    for (; i < text.size() && (hex ? is_hex(text[i]) : is_digit(text[i])); ++i) {
      // Past the last code point the value only has to stay too large.
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(hex_value(text[i]));
    }
    if (i == digits_start) return 0;  // "&#" or "&#x" without digits stays as written
    if (i < text.size() && text[i] == ';') ++i;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      out += kReplacement;
    } else {
      if (value >= 0x80 && value <= 0x9F && kWindows1252[value - 0x80] != 0) value = kWindows1252[value - 0x80];
      domain::append_utf8(out, static_cast<char32_t>(value));
    }
    return i;
  }
  // The longest name of the table that the text begins with.
  std::size_t length = 0;
  while (length < text.size() && length < 32 && (is_alpha(text[length]) || is_digit(text[length]))) ++length;
  if (length < text.size() && text[length] == ';') ++length;
  for (; length > 0; --length) {
    const std::string_view name = text.substr(0, length);
    const auto* found = std::lower_bound(html::kNamedReferences.begin(), html::kNamedReferences.end(), name,
                                         [](const html::NamedReference& r, std::string_view n) { return r.name < n; });
    if (found == html::kNamedReferences.end() || found->name != name) continue;
    // In an attribute a bare legacy name before "=" or a letter or digit is plain text
    // ("?a=1&copy=2" in a URL).
    if (!name.ends_with(';') && length < text.size() &&
        (text[length] == '=' || is_alpha(text[length]) || is_digit(text[length])))
      return 0;
    out += found->text;
    return length;
  }
  return 0;
}

// The start tags of a page, read by the HTML tokenizer's rules for tags and attributes; the
// tree that a browser builds from them does not move or drop an `a` start tag, and building
// it costs time that grows with the square of a page's nesting, which a server could make
// as deep as it likes.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view page) : page_(page) {}

  // Calls `anchor` with the first `href` of every `a` start tag, in page order.
  template <typename Visit>
  void anchors(Visit&& anchor) {
    while (pos_ < page_.size()) {
      const std::size_t lt = page_.find('<', pos_);
      if (lt == std::string_view::npos) break;
      pos_ = lt + 1;
      if (pos_ >= page_.size()) break;
      const char c = page_[pos_];
      if (c == '!') {
        markup_declaration();
      } else if (c == '?') {
        skip_past('>');  // a bogus comment
      } else if (c == '/') {
        ++pos_;
        if (pos_ < page_.size() && is_alpha(page_[pos_])) {
          std::string name;
          if (tag(name, nullptr) && name == "template" && templates_ > 0) --templates_;
        } else if (pos_ < page_.size() && page_[pos_] == '>') {
          ++pos_;
        } else {
          skip_past('>');
        }
      } else if (is_alpha(c)) {
        std::string name;
        std::optional<std::string> href;
        if (!tag(name, &href)) break;  // a tag cut off by the end of the page is no tag
        if (name == "a" && href && templates_ == 0) anchor(std::string_view(*href));
        after_start_tag(name);
      }
      // Any other "<" is text.
    }
  }

 private:
  void skip_past(char end) {
    const std::size_t at = page_.find(end, pos_);
    pos_ = at == std::string_view::npos ? page_.size() : at + 1;
  }

  // After "<!": a comment, or a DOCTYPE or CDATA section that reads as a bogus comment here.
  void markup_declaration() {
    if (page_.substr(pos_, 3) != "!--") {
      skip_past('>');
      return;
    }
    pos_ += 3;
    // "<!-->" and "<!--->" are whole comments.
    if (page_.substr(pos_, 1) == ">") {
      ++pos_;
      return;
    }
    if (page_.substr(pos_, 2) == "->") {
      pos_ += 2;
      return;
    }
    for (std::size_t at = page_.find("--", pos_); at != std::string_view::npos; at = page_.find("--", at + 1)) {
      std::size_t after = at + 2;
      while (after < page_.size() && page_[after] == '-') ++after;  // "--->" ends it too
      if (page_.substr(after, 1) == ">") {
        pos_ = after + 1;
        return;
      }
      if (page_.substr(after, 2) == "!>") {
        pos_ = after + 2;
        return;
      }
      at = after - 2;  // the rest of a run of dashes ends nowhere else: searched once only
    }
    pos_ = page_.size();
  }

  // The rest of a start or end tag from its name on; the name in lower case, and for a start
  // tag the value of its first `href`. False when the page ends inside the tag.
  bool tag(std::string& name, std::optional<std::string>* href) {
    while (pos_ < page_.size() && !is_html_space(page_[pos_]) && page_[pos_] != '/' && page_[pos_] != '>')
      name += lower(page_[pos_++]);
    for (;;) {
      while (pos_ < page_.size() && (is_html_space(page_[pos_]) || page_[pos_] == '/')) ++pos_;
      if (pos_ >= page_.size()) return false;
      if (page_[pos_] == '>') {
        ++pos_;
        return true;
      }
      // An attribute's name; a "=" that begins it is part of it.
      std::string attribute(1, lower(page_[pos_++]));
      while (pos_ < page_.size() && !is_html_space(page_[pos_]) && page_[pos_] != '/' && page_[pos_] != '>' &&
             page_[pos_] != '=')
        attribute += lower(page_[pos_++]);
      while (pos_ < page_.size() && is_html_space(page_[pos_])) ++pos_;
      std::string value;
      if (pos_ < page_.size() && page_[pos_] == '=') {
        ++pos_;
        while (pos_ < page_.size() && is_html_space(page_[pos_])) ++pos_;
        if (pos_ >= page_.size()) return false;
        if (!attribute_value(value)) return false;
      }
      // The first of an attribute's names counts; later ones are dropped.
      if (href && attribute == "href" && !*href) *href = std::move(value);
    }
  }

  // The value at pos_, quoted or not, its references decoded and a NUL read as U+FFFD.
  bool attribute_value(std::string& value) {
    const char quote = page_[pos_];
    const bool quoted = quote == '"' || quote == '\'';
    if (quoted) ++pos_;
    while (pos_ < page_.size()) {
      const char c = page_[pos_];
      if (quoted ? c == quote : (is_html_space(c) || c == '>')) {
        if (quoted) ++pos_;
        return true;
      }
      ++pos_;
      if (c == '&') {
        const std::size_t taken = append_reference(page_.substr(pos_), value);
        if (taken == 0) value += '&';
        pos_ += taken;
        continue;
      }
      if (c == '\0') {
        value += kReplacement;
      } else {
        value += c;
      }
    }
    return !quoted;
  }

  // What follows some start tags is text up to their own end tag, holding no tags at all.
  void after_start_tag(const std::string& name) {
    if (name == "template") ++templates_;
    if (name == "plaintext") {
      pos_ = page_.size();
      return;
    }
    static constexpr std::array<std::string_view, 9> kText{"script", "style",   "textarea", "title",   "xmp",
                                                           "iframe", "noembed", "noframes", "noscript"};
    if (std::find(kText.begin(), kText.end(), name) == kText.end()) return;
    for (std::size_t at = page_.find("</", pos_); at != std::string_view::npos; at = page_.find("</", at + 2)) {
      const std::size_t after = at + 2 + name.size();
      if (after > page_.size()) break;
      if (!domain::equal_ignoring_ascii_case(page_.substr(at + 2, name.size()), name)) continue;
      if (after == page_.size() || is_html_space(page_[after]) || page_[after] == '/' || page_[after] == '>') {
        pos_ = at;
        return;
      }
    }
    pos_ = page_.size();
  }

  std::string_view page_;
  std::size_t pos_ = 0;
  int templates_ = 0;  // open `template` elements: what they hold is inert, no link of the page
};

}  // namespace

std::vector<LinkEntry> html_links(std::string_view page_url, std::string_view page) {
  std::vector<LinkEntry> entries;
  const auto base = base_of(page_url);
  if (!base) return entries;

  std::vector<std::string> targets;
  Tokenizer(page).anchors([&](std::string_view href) { targets.emplace_back(href); });

  std::unordered_set<std::string> taken;
  for (const std::string& href : targets) {
    // The tokenizer has taken the quotes away and decoded the references; a browser also
    // strips the white space around a URL.
    const std::string_view target = domain::trim_ascii(href, " \t\n\f\r");
    if (target.find_first_of("?#") != std::string_view::npos || target.ends_with('/')) continue;

    const auto path = resolved_path(target, *base);
    if (!path || !path->starts_with(base->folder)) continue;
    const std::string_view segment = std::string_view(*path).substr(base->folder.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) continue;
    LinkEntry entry{std::string(base->prefix) + *path, decoded_bytes(segment)};
    if (unfit_name(entry.name) || !taken.insert(entry.url).second) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qmr::transfer
