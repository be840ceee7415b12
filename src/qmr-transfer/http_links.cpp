#include "qmr-transfer/http_links.hpp"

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

// The path with every byte it cannot hold as "%XX" and the escapes it has in upper case, so
// that two spellings of one path compare equal and the result can be sent as it is.
std::string normalized_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      out += '%';
      out += upper(path[i + 1]);
      out += upper(path[i + 2]);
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
  return normalized_path(remove_dot_segments(path));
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

struct Named {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<Named, 6> kNamedReferences{{
    {"amp", "&"},
    {"lt", "<"},
    {"gt", ">"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", "\xC2\xA0"},
}};

}  // namespace

std::string decode_character_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    i = amp + 1;
    const std::size_t semicolon = text.find(';', i);
    // A reference is short; a "&" without its ";" near is a plain character.
    if (semicolon == std::string_view::npos || semicolon - i > 10) {
      out += '&';
      continue;
    }
    const std::string_view body = text.substr(i, semicolon - i);
    std::optional<char32_t> code;
    if (body.size() >= 2 && body[0] == '#') {
      const bool hex = body[1] == 'x' || body[1] == 'X';
      const std::string_view digits = body.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      std::uint32_t value = 0;
      for (char c : digits) {
        if (!(hex ? is_hex(c) : is_digit(c))) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(hex_value(c));
      }
      if (ok) {
        const bool scalar = value != 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        code = scalar ? static_cast<char32_t>(value) : U'\uFFFD';
      }
    }
    if (code) {
      domain::append_utf8(out, *code);
      i = semicolon + 1;
      continue;
    }
    bool named = false;
    for (const Named& n : kNamedReferences) {
      if (body == n.name) {
        out.append(n.text);
        named = true;
        break;
      }
    }
    if (named) {
      i = semicolon + 1;
    } else {
      out += '&';
    }
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

std::vector<LinkEntry> html_links(std::string_view page_url, std::string_view page) {
  std::vector<LinkEntry> entries;
  const auto base = base_of(page_url);
  if (!base) return entries;

  const std::string lower = domain::ascii_lowered(page);
  const std::string_view low(lower);

  static constexpr std::string_view kOpen = "<a href=\"";
  std::unordered_set<std::string> taken;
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

    const std::string decoded = decode_character_references(page.substr(target_start, close - target_start));
    const std::string_view target = domain::trim_ascii(decoded, " \t\n\f\r");
    if (target.find_first_of("?#") != std::string_view::npos || target.ends_with('/')) continue;
    const std::string_view text = domain::trim_white_space(page.substr(text_start, end - text_start));
    if (text.empty() || text.find('<') != std::string_view::npos) continue;

    const auto path = resolved_path(target, *base);
    if (!path || !path->starts_with(base->folder)) continue;
    const std::string_view segment = std::string_view(*path).substr(base->folder.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) continue;
    LinkEntry entry{std::string(base->prefix) + *path, domain::percent_decode(segment)};
    if (unfit_name(entry.name) || !taken.insert(entry.url).second) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qmr::transfer
