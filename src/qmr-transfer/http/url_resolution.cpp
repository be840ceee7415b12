#include "qmr-transfer/http/url_resolution.hpp"

#include <algorithm>
#include <vector>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"

namespace qmr::transfer {

namespace {

using domain::is_ascii_alnum;

bool is_hex(char c) { return domain::hex_digit_value(c) >= 0; }

int hex_pair(char high, char low) { return domain::hex_digit_value(high) * 16 + domain::hex_digit_value(low); }

// The bytes a URL path holds as they are: unreserved, sub-delimiters, ":", "@" and "/".
bool path_keeps(unsigned char c) {
  return is_ascii_alnum(static_cast<char>(c)) ||
         std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_unreserved(unsigned char c) {
  return is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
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
      const auto byte = static_cast<unsigned char>(hex_pair(path[i + 1], path[i + 2]));
      if (is_unreserved(byte)) {
        out += static_cast<char>(byte);
      } else {
        out += '%';
        out += domain::ascii_upper(path[i + 1]);
        out += domain::ascii_upper(path[i + 2]);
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

UrlOrigin origin_of(std::string_view scheme, std::string_view authority) {
  UrlOrigin o;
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

// A scheme ("http:") at the start of a reference: letters, digits, "+", "-" and "." after
// a letter, then ":".
std::optional<std::string_view> scheme_of(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0 || !domain::is_ascii_alpha(reference[0])) return std::nullopt;
  for (char c : reference.substr(0, colon))
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  return reference.substr(0, colon);
}

}  // namespace

std::optional<PageBase> page_base(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view rest = url.substr(sep + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  PageBase base{std::string(url.substr(0, sep + 3 + authority.size())), origin_of(url.substr(0, sep), authority), {}};
  base.folder = normalized_path(path.empty() ? std::string_view("/") : path);
  if (base.folder.back() != '/') base.folder += '/';
  return base;
}

std::string without_url_whitespace(std::string_view target) {
  while (!target.empty() && static_cast<unsigned char>(target.front()) <= 0x20) target.remove_prefix(1);
  while (!target.empty() && static_cast<unsigned char>(target.back()) <= 0x20) target.remove_suffix(1);
  std::string out;
  out.reserve(target.size());
  for (char c : target)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::optional<std::string> resolved_path(std::string_view reference, const PageBase& base) {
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

std::string decoded_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && is_hex(segment[i + 1]) && is_hex(segment[i + 2])) {
      out += static_cast<char>(hex_pair(segment[i + 1], segment[i + 2]));
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto base_a = page_base(a);
  const auto base_b = page_base(b);
  return base_a && base_b && base_a->origin == base_b->origin;
}

}  // namespace qmr::transfer
