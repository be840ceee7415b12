#include "qmr-config/xml.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-posix/files.hpp"
#include "qmr-posix/utf8_cut.hpp"

namespace qmr::config {

bool names_equal(std::string_view a, std::string_view b) { return domain::equal_ignoring_ascii_case(a, b); }

// ---- model ----

const std::string* XmlSection::get(std::string_view field_name) const {
  for (const auto& field : fields) {
    if (names_equal(field.name, field_name)) return &field.value;
  }
  return nullptr;
}

std::string XmlSection::get_string(std::string_view field_name) const {
  const std::string* value = get(field_name);
  return value ? *value : std::string();
}

void XmlSection::set(std::string_view field_name, std::string value) {
  for (auto& field : fields) {
    if (names_equal(field.name, field_name)) {
      field.value = std::move(value);
      return;
    }
  }
  fields.push_back(XmlField{std::string(field_name), std::move(value)});
}

void XmlSection::set_char(std::string_view field_name, char c) {
  set(field_name, c == '\0' ? std::string() : std::string(1, c));
}

const XmlSection* XmlDocument::section(std::string_view name) const {
  for (const auto& s : sections) {
    if (names_equal(s.name, name)) return &s;
  }
  return nullptr;
}

XmlSection* XmlDocument::section(std::string_view name) {
  for (auto& s : sections) {
    if (names_equal(s.name, name)) return &s;
  }
  return nullptr;
}

XmlSection& XmlDocument::section_or_append(std::string_view name) {
  if (XmlSection* found = section(name)) return *found;
  sections.push_back(XmlSection{std::string(name), {}});
  return sections.back();
}

// ---- reader ----

namespace {

bool is_xml_space(char c) { return domain::kXmlBlanks.find(c) != std::string_view::npos; }

// A character that a numeric reference may stand for (the Char production of XML 1.0).
bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string shorten(std::string_view text) {
  constexpr std::size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return std::string(posix::utf8_cut(text, kMax)) + "...";
}

// Resolves the predefined entities and numeric references of a text. Only these five
// names are known: a document type declaration never defines more.
std::expected<void, std::string> unescape_into(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::size_t semi = text.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      return std::unexpected(fmt::format("unterminated reference '{}'", shorten(text.substr(amp))));
    }
    const std::string_view ref = text.substr(amp + 1, semi - amp - 1);
    if (ref == "amp")
      out.push_back('&');
    else if (ref == "lt")
      out.push_back('<');
    else if (ref == "gt")
      out.push_back('>');
    else if (ref == "apos")
      out.push_back('\'');
    else if (ref == "quot")
      out.push_back('"');
    else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      bool ok = !digits.empty();
      for (char d : digits) {
        const int v = hex ? domain::hex_digit_value(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
        if (v < 0) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        if (cp > 0x10FFFF) {
          ok = false;
          break;
        }
      }
      if (!ok || !is_xml_char(cp)) {
        return std::unexpected(fmt::format("invalid character reference '&{};'", shorten(ref)));
      }
      domain::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return std::unexpected(fmt::format("unknown entity '&{};'", shorten(ref)));
    }
    i = semi + 1;
  }
  return {};
}

// The element name without its namespace prefix: the part after the first ':'.
std::string_view local_name(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The pull reader and the three-level mapping in one pass. Iterative, with no state beyond
// the stack of open names, so that any input costs memory in proportion to its size.
class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  std::expected<XmlDocument, ConfigError> run(DocumentShape* shape) {
    while (pos_ < in_.size()) {
      if (in_[pos_] != '<') {
        std::size_t end = in_.find('<', pos_);
        if (end == std::string_view::npos) end = in_.size();
        if (auto r = on_text(in_.substr(pos_, end - pos_)); !r) return fail(r.error());
        pos_ = end;
        continue;
      }
      if (auto r = markup(); !r) return fail(r.error());
    }
    if (shape) *shape = DocumentShape{std::move(top_), open_.size()};
    if (doc_.root.empty()) doc_.root = "Settings";
    return std::move(doc_);
  }

 private:
  using Step = std::expected<void, std::string>;

  static std::unexpected<ConfigError> fail(const std::string& message) {
    return std::unexpected(ConfigError::xml(message));
  }

  Step unclosed(std::string_view what, std::size_t at) const {
    return std::unexpected(fmt::format("unclosed {} starting at byte {}", what, at));
  }

  Step markup() {
    const std::size_t start = pos_;
    const std::string_view rest = in_.substr(pos_);
    if (rest.starts_with("<!--")) {
      const std::size_t end = in_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) return unclosed("comment", start);
      pos_ = end + 3;
      return {};
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = in_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return unclosed("CDATA section", start);
      if (depth_ == 3) buffer_.append(in_.substr(pos_ + 9, end - pos_ - 9));
      pos_ = end + 3;
      return {};
    }
    if (domain::starts_with_ignoring_ascii_case(rest, "<!DOCTYPE")) return skip_doctype(start);
    if (rest.starts_with("<!")) {
      return std::unexpected(fmt::format("unknown markup '{}' at byte {}", shorten(rest.substr(0, 10)), start));
    }
    if (rest.starts_with("<?")) {
      // The XML declaration and processing instructions; the declared encoding is ignored.
      const std::size_t end = in_.find("?>", pos_ + 2);
      if (end == std::string_view::npos) return unclosed("processing instruction", start);
      pos_ = end + 2;
      return {};
    }
    // A start, end or empty-element tag; attribute values may hold '>' inside quotes.
    std::size_t i = pos_ + 1;
    char quote = 0;
    while (i < in_.size()) {
      const char c = in_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++i;
    }
    if (i >= in_.size()) return unclosed("tag", start);
    const std::string_view inner = in_.substr(pos_ + 1, i - pos_ - 1);
    pos_ = i + 1;
    if (!inner.empty() && inner.front() == '/') return on_end(inner.substr(1), start);
    const bool empty_element = !inner.empty() && inner.back() == '/';
    const std::string_view body = empty_element ? inner.substr(0, inner.size() - 1) : inner;
    std::size_t name_end = 0;
    while (name_end < body.size() && !is_xml_space(body[name_end]) && body[name_end] != '/') ++name_end;
    const std::string_view qname = body.substr(0, name_end);
    if (empty_element)
      on_empty(local_name(qname));
    else
      on_start(qname);
    return {};
  }

  Step skip_doctype(std::size_t start) {
    // Skipped whole, internal subset included; nothing in it is defined or fetched.
    std::size_t i = pos_ + 9;
    char quote = 0;
    bool in_subset = false;
    while (i < in_.size()) {
      const char c = in_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (in_subset && in_.substr(i).starts_with("<!--")) {
        const std::size_t end = in_.find("-->", i + 4);
        if (end == std::string_view::npos) break;
        i = end + 3;
        continue;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[' && !in_subset) {
        in_subset = true;
      } else if (c == ']' && in_subset) {
        in_subset = false;
      } else if (c == '>' && !in_subset) {
        pos_ = i + 1;
        return {};
      }
      ++i;
    }
    return unclosed("document type declaration", start);
  }

  void on_start(std::string_view qname) {
    const std::string_view name = local_name(qname);
    switch (depth_) {
      case 0:
        doc_.root = std::string(name);
        top_ = std::string(name);
        break;
      case 1:
        doc_.sections.push_back(XmlSection{std::string(name), {}});
        break;
      case 2:
        field_name_ = std::string(name);
        has_field_ = true;
        buffer_.clear();
        break;
      default:
        break;
    }
    open_.push_back(qname);
    ++depth_;
  }

  void on_empty(std::string_view name) {
    if (depth_ == 0) top_ = std::string(name);
    if (depth_ == 1) doc_.sections.push_back(XmlSection{std::string(name), {}});
  }

  Step on_end(std::string_view inner, std::size_t at) {
    std::string_view qname = inner;
    while (!qname.empty() && is_xml_space(qname.back())) qname.remove_suffix(1);
    if (open_.empty()) {
      return std::unexpected(fmt::format("end tag </{}> at byte {} has no start tag", shorten(qname), at));
    }
    if (open_.back() != qname) {
      return std::unexpected(fmt::format("end tag </{}> at byte {} does not match the start tag <{}>", shorten(qname),
                                         at, shorten(open_.back())));
    }
    open_.pop_back();
    if (depth_ > 0) --depth_;
    if (depth_ == 2) {
      if (has_field_ && !doc_.sections.empty() && !buffer_.empty()) {
        store_field(std::move(buffer_));
      }
      has_field_ = false;
      field_name_.clear();
      buffer_.clear();
    }
    return {};
  }

  // XmlSection::set on the last section. A section of very many fields gets an index of
  // its names, so that a hostile document cannot make reading quadratic.
  void store_field(std::string value) {
    constexpr std::size_t kLinear = 32;
    XmlSection& section = doc_.sections.back();
    const std::size_t current = doc_.sections.size() - 1;
    if (indexed_section_ != current) {
      if (section.fields.size() < kLinear) {
        section.set(field_name_, std::move(value));
        return;
      }
      index_.clear();
      for (std::size_t i = 0; i < section.fields.size(); ++i) {
        index_.try_emplace(domain::ascii_lowered(section.fields[i].name), i);
      }
      indexed_section_ = current;
    }
    auto [it, added] = index_.try_emplace(domain::ascii_lowered(field_name_), section.fields.size());
    if (added)
      section.fields.push_back(XmlField{field_name_, std::move(value)});
    else
      section.fields[it->second].value = std::move(value);
  }

  Step on_text(std::string_view raw) {
    if (depth_ != 3) return {};
    const std::string_view text = domain::trim_ascii(raw, domain::kXmlBlanks);
    if (text.empty()) return {};
    return unescape_into(text, buffer_);
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  XmlDocument doc_{std::string(), {}};
  std::vector<std::string_view> open_;  // raw names of the open elements, for end-tag checks
  std::size_t depth_ = 0;
  std::string top_;  // the last top-level element's name
  bool has_field_ = false;
  std::string field_name_;
  std::string buffer_;
  std::unordered_map<std::string, std::size_t> index_;  // lowered field name -> position
  std::size_t indexed_section_ = static_cast<std::size_t>(-1);
};

}  // namespace

std::expected<XmlDocument, ConfigError> parse_document(std::string_view bytes, DocumentShape* shape) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart, so that the reader and
  // everything after it only ever see valid text. Markup bytes are ASCII and never part of
  // an invalid subpart, so this cannot create or hide markup.
  std::string repaired;
  const bool valid = domain::is_valid_utf8(bytes);
  if (!valid) repaired = domain::utf8_lossy(bytes);
  return Reader(valid ? bytes : std::string_view(repaired)).run(shape);
}

// ---- writer ----

namespace {

// The five escapes, and every line feed as CR LF like the rest of the file. A line feed that
// already follows a CR is kept as it is: the reader gives back every CR it finds, so adding
// one would grow each line break of a value by a CR at every save, for as long as the
// server runs.
void append_value(std::string& out, std::string_view value) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::string_view replacement;
    switch (value[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '\'':
        replacement = "&apos;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      case '\n':
        if (i > 0 && value[i - 1] == '\r') continue;
        replacement = "\r\n";
        break;
      default:
        continue;
    }
    out.append(value.substr(run, i - run));
    out.append(replacement);
    run = i + 1;
  }
  out.append(value.substr(run));
}

// A name as it stands, but with its line feeds as CR LF like the rest of the text.
void append_name(std::string& out, std::string_view name) {
  std::size_t run = 0;
  for (std::size_t i = name.find('\n'); i != std::string_view::npos; i = name.find('\n', run)) {
    out.append(name.substr(run, i - run));
    out.append("\r\n");
    run = i + 1;
  }
  out.append(name.substr(run));
}

}  // namespace

std::string write_document(const XmlDocument& document) {
  std::size_t estimate = 64 + 2 * document.root.size();
  for (const auto& section : document.sections) {
    estimate += 16 + 2 * section.name.size();
    for (const auto& field : section.fields) estimate += 16 + 2 * field.name.size() + field.value.size();
  }
  std::string out;
  out.reserve(estimate + estimate / 8);
  out.append("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<");
  append_name(out, document.root);
  out.append(">\r\n");
  for (const auto& section : document.sections) {
    out.append("   <");
    append_name(out, section.name);
    out.append(">\r\n");
    for (const auto& field : section.fields) {
      if (field.value.empty()) continue;
      out.append("      <");
      append_name(out, field.name);
      out.push_back('>');
      append_value(out, field.value);
      out.append("</");
      append_name(out, field.name);
      out.append(">\r\n");
    }
    out.append("   </");
    append_name(out, section.name);
    out.append(">\r\n");
  }
  out.append("</");
  append_name(out, document.root);
  out.push_back('>');
  return out;
}

// ---- files ----

std::expected<XmlDocument, ConfigError> load_document(const std::filesystem::path& path, DocumentShape* shape) {
  // Only a regular file is a document, anything else is a file that cannot be read; a FIFO
  // at the name must not stop the engine waiting for a writer.
  auto fd = posix::open_regular(path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) {
      if (shape) *shape = DocumentShape{};
      return XmlDocument{};
    }
    return std::unexpected(ConfigError::io(fd.error()));
  }
  auto bytes = posix::read_all(fd->get());
  if (!bytes) return std::unexpected(ConfigError::io(bytes.error()));
  return parse_document(*bytes, shape);
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("xml.tmp");
  return tmp;
}

std::expected<void, ConfigError> save_bytes(std::string_view bytes, const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ConfigError::io(ec));
  }

  // A failed save leaves its sibling: the next save replaces it.
  auto saved = posix::save_atomically(bytes, path, temporary_path(path), posix::OnFailure::keep_sibling);
  if (!saved) return std::unexpected(ConfigError::io(saved.error()));
  return {};
}

std::expected<void, ConfigError> save_document(const XmlDocument& document, const std::filesystem::path& path) {
  return save_bytes(write_document(document), path);
}

}  // namespace qmr::config
