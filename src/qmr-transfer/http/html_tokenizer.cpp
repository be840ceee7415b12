#include "qmr-transfer/http/html_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-transfer/http/html_references.hpp"

namespace qmr::transfer {

namespace {

using domain::ascii_lower;
using domain::is_ascii_alnum;
using domain::is_ascii_alpha;
using domain::is_ascii_digit;

bool is_hex(char c) { return domain::hex_digit_value(c) >= 0; }

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What "&#128;" to "&#159;" stand for: the characters of windows-1252 there, as browsers read
// them; 0 where that code page has none and the code point stays as it is.
constexpr std::array<char16_t, 32> kWindows1252{0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A numeric reference at `text` (just after its "&#"... from the "#"): appended to `out` with
// the count of bytes it took, or 0 when there are no digits and it stays as written.
std::size_t append_numeric_reference(std::string_view text, std::string& out) {
  const bool hex = text.size() > 1 && (text[1] == 'x' || text[1] == 'X');
  std::size_t i = hex ? 2 : 1;
  const std::size_t digits_start = i;
  std::uint32_t value = 0;
  for (; i < text.size() && (hex ? is_hex(text[i]) : is_ascii_digit(text[i])); ++i) {
    // Past the last code point the value only has to stay too large.
    if (value <= 0x10FFFF)
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(domain::hex_digit_value(text[i]));
  }
  if (i == digits_start) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    out += kReplacement;
  } else {
    if (value >= 0x80 && value <= 0x9F && kWindows1252[value - 0x80] != 0) value = kWindows1252[value - 0x80];
    domain::append_utf8(out, static_cast<char32_t>(value));
  }
  return i;
}

// The character reference at `text` (just after its "&") inside an attribute value, as the
// HTML tokenizer reads it: appended to `out` with the count of bytes it took, or 0 when the
// "&" is a plain character.
std::size_t append_reference(std::string_view text, std::string& out) {
  if (text.starts_with('#')) return append_numeric_reference(text, out);
  // The longest name of the table that the text begins with.
  std::size_t length = 0;
  while (length < text.size() && length < 32 && is_ascii_alnum(text[length])) ++length;
  if (length < text.size() && text[length] == ';') ++length;
  for (; length > 0; --length) {
    const std::string_view name = text.substr(0, length);
    const auto* found = std::lower_bound(html::kNamedReferences.begin(), html::kNamedReferences.end(), name,
                                         [](const html::NamedReference& r, std::string_view n) { return r.name < n; });
    if (found == html::kNamedReferences.end() || found->name != name) continue;
    // In an attribute a bare legacy name before "=" or a letter or digit is plain text
    // ("?a=1&copy=2" in a URL).
    if (!name.ends_with(';') && length < text.size() && (text[length] == '=' || is_ascii_alnum(text[length]))) return 0;
    out += found->text;
    return length;
  }
  return 0;
}

// The input stream as the tokenizer reads it: CR LF and a lone CR become LF.
std::string normalized_newlines(std::string_view page) {
  std::string out;
  out.reserve(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i] != '\r') {
      out += page[i];
    } else {
      out += '\n';
      if (i + 1 < page.size() && page[i + 1] == '\n') ++i;
    }
  }
  return out;
}

enum class Space : std::uint8_t { html, svg, math };

// An element open inside foreign content (the outermost `svg` or `math` and what it holds).
struct OpenElement {
  Space space;
  std::string name;
  bool html_point = false;  // an HTML integration point: what it holds is read as HTML
};

// A start or end tag as read: its name in lower case, and of its attributes the first value
// of each name that decides something here.
struct Tag {
  std::string name;
  std::optional<std::string> href;
  std::optional<std::string> encoding;  // of an `annotation-xml`
  bool font_breaks_out = false;         // a `font` with color, face or size ends foreign content
  bool self_closing = false;
};

constexpr std::array<std::string_view, 44> kBreakouts{
    "b",     "big",   "blockquote", "body",   "br",   "center", "code",  "dd", "div",  "dl",   "dt",
    "em",    "embed", "h1",         "h2",     "h3",   "h4",     "h5",    "h6", "head", "hr",   "i",
    "img",   "li",    "listing",    "menu",   "meta", "nobr",   "ol",    "p",  "pre",  "ruby", "s",
    "small", "span",  "strong",     "strike", "sub",  "sup",    "table", "tt", "u",    "ul",   "var"};

constexpr std::array<std::string_view, 5> kMathTextPoints{"mi", "mo", "mn", "ms", "mtext"};

constexpr std::array<std::string_view, 14> kVoid{"area", "base",  "basefont", "bgsound", "br",     "col",  "embed",
                                                 "hr",   "image", "img",      "input",   "keygen", "link", "meta"};
constexpr std::array<std::string_view, 5> kMoreVoid{"param", "source", "track", "wbr", "frame"};

constexpr std::array<std::string_view, 9> kRawText{"script", "style",   "textarea", "title",   "xmp",
                                                   "iframe", "noembed", "noframes", "noscript"};

}  // namespace

namespace {

// The reading of one page: `anchors` walks it once, from "<" to "<".
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view page) : page_(page) {}

  std::vector<std::string> anchors() {
    while (pos_ < page_.size()) {
      const std::size_t lt = page_.find('<', pos_);
      if (lt == std::string_view::npos || lt + 1 >= page_.size()) break;
      pos_ = lt + 1;
      const char c = page_[pos_];
      if (c == '!') {
        markup_declaration();
      } else if (c == '?') {
        skip_past('>');  // a bogus comment
      } else if (c == '/') {
        ++pos_;
        if (pos_ < page_.size() && is_ascii_alpha(page_[pos_])) {
          Tag tag;
          if (!read_tag(tag)) break;
          end_tag(tag.name);
        } else if (pos_ < page_.size() && page_[pos_] == '>') {
          ++pos_;
        } else {
          skip_past('>');
        }
      } else if (is_ascii_alpha(c)) {
        Tag tag;
        if (!read_tag(tag)) break;  // a tag cut off by the end of the page is no tag
        start_tag(tag);
      }
      // Any other "<" is text.
    }
    return std::move(anchors_);
  }

 private:
  void skip_past(char end) {
    const std::size_t at = page_.find(end, pos_);
    pos_ = at == std::string_view::npos ? page_.size() : at + 1;
  }

  bool in_foreign_element() const { return !open_.empty() && open_.back().space != Space::html; }

  // After "<!": a comment, a CDATA section in foreign content, or else (a DOCTYPE among
  // them) what reads to the next ">".
  void markup_declaration() {
    if (page_.substr(pos_, 8) == "![CDATA[" && in_foreign_element()) {
      const std::size_t end = page_.find("]]>", pos_ + 8);
      pos_ = end == std::string_view::npos ? page_.size() : end + 3;
      return;
    }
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

  // The rest of a start or end tag from its name on. False when the page ends inside it.
  bool read_tag(Tag& tag) {
    while (pos_ < page_.size() && !is_html_space(page_[pos_]) && page_[pos_] != '/' && page_[pos_] != '>')
      tag.name += ascii_lower(page_[pos_++]);
    bool after_slash = false;
    for (;;) {
      while (pos_ < page_.size() && (is_html_space(page_[pos_]) || page_[pos_] == '/')) {
        after_slash = page_[pos_] == '/';
        ++pos_;
      }
      if (pos_ >= page_.size()) return false;
      if (page_[pos_] == '>') {
        ++pos_;
        tag.self_closing = after_slash;
        return true;
      }
      after_slash = false;
      if (!attribute(tag)) return false;
    }
  }

  // One attribute at pos_; its name's first byte, even a "=", is part of the name.
  bool attribute(Tag& tag) {
    std::string name(1, ascii_lower(page_[pos_++]));
    while (pos_ < page_.size() && !is_html_space(page_[pos_]) && page_[pos_] != '/' && page_[pos_] != '>' &&
           page_[pos_] != '=')
      name += ascii_lower(page_[pos_++]);
    while (pos_ < page_.size() && is_html_space(page_[pos_])) ++pos_;
    std::string value;
    if (pos_ < page_.size() && page_[pos_] == '=') {
      ++pos_;
      while (pos_ < page_.size() && is_html_space(page_[pos_])) ++pos_;
      if (pos_ >= page_.size() || !attribute_value(value)) return false;
    }
    // The first of an attribute's names counts; later ones are dropped.
    if (name == "href" && !tag.href)
      tag.href = std::move(value);
    else if (name == "encoding" && !tag.encoding)
      tag.encoding = std::move(value);
    else if (name == "color" || name == "face" || name == "size")
      tag.font_breaks_out = tag.name == "font";
    return true;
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
      } else if (c == '\0') {
        value += kReplacement;
      } else {
        value += c;
      }
    }
    return !quoted;
  }

  // ---- what the tree builder decides for the tokenizer ----

  // Whether a start tag goes by the rules of foreign content: the current node is an SVG or
  // MathML element where HTML does not come back.
  bool foreign_rules_for(const Tag& tag) const {
    if (!in_foreign_element()) return false;
    const OpenElement& node = open_.back();
    if (node.html_point) return false;
    if (node.space == Space::math && is_one_of(node.name, kMathTextPoints))
      return tag.name == "mglyph" || tag.name == "malignmark";
    return !(node.space == Space::math && node.name == "annotation-xml" && tag.name == "svg");
  }

  static bool is_html_point(Space space, std::string_view name, const Tag& tag) {
    if (space == Space::svg) return name == "foreignobject" || name == "desc" || name == "title";
    if (space != Space::math || name != "annotation-xml" || !tag.encoding) return false;
    return domain::equal_ignoring_ascii_case(*tag.encoding, "text/html") ||
           domain::equal_ignoring_ascii_case(*tag.encoding, "application/xhtml+xml");
  }

  // Where HTML comes back, and an end tag of an element outside stops looking.
  static bool is_integration_point(const OpenElement& e) {
    return e.html_point ||
           (e.space == Space::math && (is_one_of(e.name, kMathTextPoints) || e.name == "annotation-xml"));
  }

  // Past the depth that browsers build (512), an element holds no more: each end tag looks
  // through the open elements, and a page of nothing but start tags and then end tags must
  // not make that grow with the square of its length.
  void open(Space space, const Tag& tag) {
    if (tag.self_closing || open_.size() >= kMaxOpen) return;
    open_.push_back(OpenElement{space, tag.name, is_html_point(space, tag.name, tag)});
  }

  void start_tag(const Tag& tag) {
    if (foreign_rules_for(tag)) {
      if (is_one_of(tag.name, kBreakouts) || tag.font_breaks_out) {
        // An HTML element that no SVG or MathML holds: it ends the foreign elements it is in.
        while (in_foreign_element() && !is_integration_point(open_.back())) open_.pop_back();
      }
    }
    if (foreign_rules_for(tag)) {
      if (tag.name == "a" && tag.href && open_.back().space == Space::svg && templates_ == 0)
        anchors_.push_back(*tag.href);
      open(open_.back().space, tag);
      return;
    }
    if (tag.name == "a" && tag.href && templates_ == 0) anchors_.push_back(*tag.href);
    if (tag.name == "svg" || tag.name == "math") {
      open(tag.name == "svg" ? Space::svg : Space::math, tag);
    } else if (tag.name == "plaintext") {
      pos_ = page_.size();
    } else if (is_one_of(tag.name, kRawText)) {
      raw_text(tag.name);
    } else {
      if (tag.name == "template") ++templates_;
      if (is_one_of(tag.name, kVoid) || is_one_of(tag.name, kMoreVoid)) return;
      if (!open_.empty())
        open(Space::html, tag);
      else if (open_outside_.size() < kMaxNamesOutside || open_outside_.contains(tag.name))
        ++open_outside_[tag.name];
    }
  }

  void end_tag(const std::string& name) {
    if (open_.empty()) {
      if (name == "template" && templates_ > 0) --templates_;
      if (auto it = open_outside_.find(name); it != open_outside_.end() && it->second > 0) --it->second;
      return;
    }
    // Foreign content: the nearest open element of that name among the foreign ones on top.
    for (std::size_t i = open_.size(); i-- > 0 && open_[i].space != Space::html;) {
      if (open_[i].name == name) {
        pop_to(i);
        return;
      }
    }
    // As HTML: the nearest HTML element of that name below no integration point.
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i].space == Space::html && open_[i].name == name) {
        pop_to(i);
        return;
      }
      if (is_integration_point(open_[i])) return;
    }
    // An element open outside the foreign content ends it all.
    if (auto it = open_outside_.find(name); it != open_outside_.end() && it->second > 0) {
      --it->second;
      pop_to(0);
    }
  }

  void pop_to(std::size_t size) {
    for (std::size_t i = size; i < open_.size(); ++i)
      if (open_[i].space == Space::html && open_[i].name == "template" && templates_ > 0) --templates_;
    open_.resize(size);
  }

  // ---- raw text ----

  // Whether "</name" stands at `at`, followed by what ends a tag name.
  bool end_tag_at(std::size_t at, std::string_view name) const {
    const std::size_t after = at + 2 + name.size();
    if (after >= page_.size() || page_.compare(at, 2, "</") != 0) return false;
    if (!domain::equal_ignoring_ascii_case(page_.substr(at + 2, name.size()), name)) return false;
    return is_html_space(page_[after]) || page_[after] == '/' || page_[after] == '>';
  }

  // The letters at `at`, in lower case, and where they end.
  std::string letters_at(std::size_t& at) const {
    std::string letters;
    while (at < page_.size() && is_ascii_alpha(page_[at]) && letters.size() <= 6) letters += ascii_lower(page_[at++]);
    while (at < page_.size() && is_ascii_alpha(page_[at])) ++at;
    return letters;
  }

  bool ends_tag_name(std::size_t at) const {
    return at < page_.size() && (is_html_space(page_[at]) || page_[at] == '/' || page_[at] == '>');
  }

  // Text up to the element's own end tag, which is read with it.
  void raw_text(std::string_view name) {
    std::size_t end = std::string_view::npos;
    if (name == "script") {
      end = script_end();
    } else {
      for (std::size_t at = page_.find("</", pos_); at != std::string_view::npos; at = page_.find("</", at + 2)) {
        if (end_tag_at(at, name)) {
          end = at;
          break;
        }
      }
    }
    if (end == std::string_view::npos) {
      pos_ = page_.size();
      return;
    }
    pos_ = end + 2;
    Tag tag;
    if (!read_tag(tag)) pos_ = page_.size();
  }

  enum class Script : std::uint8_t {
    data,
    escaped,
    escaped_dash,
    escaped_dash_dash,
    twice,
    twice_dash,
    twice_dash_dash
  };

  // Where the script's "</script" stands: script data, its escaped state after "<!--" and
  // the double-escaped state after a "<script" inside that, which a "</script" only leaves.
  std::size_t script_end() const {
    Script state = Script::data;
    std::size_t i = pos_;
    while (i < page_.size()) {
      const char c = page_[i];
      const bool twice = state >= Script::twice;
      if (c == '<') {
        if (state == Script::data) {
          if (end_tag_at(i, "script")) return i;
          if (page_.compare(i, 4, "<!--") == 0) {
            state = Script::escaped_dash_dash;
            i += 4;
          } else {
            ++i;
          }
        } else if (!twice) {
          if (end_tag_at(i, "script")) return i;
          state = Script::escaped;
          std::size_t at = i + 1;
          if (at < page_.size() && is_ascii_alpha(page_[at]) && letters_at(at) == "script" && ends_tag_name(at)) {
            state = Script::twice;
            ++at;
          }
          i = at;
        } else {
          state = Script::twice;
          std::size_t at = i + 1;
          if (at < page_.size() && page_[at] == '/') {
            ++at;
            if (letters_at(at) == "script" && ends_tag_name(at)) {
              state = Script::escaped;
              ++at;
            }
          }
          i = at;
        }
        continue;
      }
      state = next_script_state(state, c);
      ++i;
    }
    return std::string_view::npos;
  }

  // The script states' steps on any byte but "<".
  static Script next_script_state(Script state, char c) {
    switch (state) {
      case Script::data:
        return state;
      case Script::escaped:
      case Script::escaped_dash:
        return c == '-' ? static_cast<Script>(static_cast<int>(state) + 1) : Script::escaped;
      case Script::escaped_dash_dash:
        return c == '-' ? state : c == '>' ? Script::data : Script::escaped;
      case Script::twice:
      case Script::twice_dash:
        return c == '-' ? static_cast<Script>(static_cast<int>(state) + 1) : Script::twice;
      case Script::twice_dash_dash:
        return c == '-' ? state : c == '>' ? Script::data : Script::twice;
    }
    return state;
  }

  static constexpr std::size_t kMaxNamesOutside = 4096;
  static constexpr std::size_t kMaxOpen = 512;

  std::string_view page_;
  std::size_t pos_ = 0;
  std::vector<std::string> anchors_;
  std::vector<OpenElement> open_;  // inside foreign content: from the outermost `svg` or `math` on
  // Elements open outside foreign content, by name (a count, no tree): an end tag of one of
  // them ends the foreign content inside it.
  std::map<std::string, int, std::less<>> open_outside_;
  int templates_ = 0;  // open `template` elements: what they hold is inert, no link of the page
};

}  // namespace

std::vector<std::string> page_anchors(std::string_view page) {
  if (page.find('\r') == std::string_view::npos) return Tokenizer(page).anchors();
  const std::string text = normalized_newlines(page);
  return Tokenizer(text).anchors();
}

}  // namespace qmr::transfer
