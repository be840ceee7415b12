#include "qmr-transfer/http/url_resolution.hpp"

#include <algorithm>
#include <vector>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-domain/url.hpp"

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

UrlOrigin origin_of(const domain::Url& url) {
  UrlOrigin o{domain::ascii_lowered(url.scheme), domain::ascii_lowered(url.host), url.port};
  if (url.bracketed) o.host = "[" + o.host + "]";
  if ((o.scheme == "http" && o.port == 80) || (o.scheme == "https" && o.port == 443)) o.port.reset();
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
  const auto read = domain::read_url(url, domain::UrlRule::web);
  if (!read) return std::nullopt;
  std::string_view path = read->rest;
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  PageBase base{std::string(url.substr(0, url.size() - read->rest.size())), origin_of(*read), {}};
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
    // A network-path reference keeps the page's scheme.
    const auto read = domain::read_url(base.origin.scheme + ":" + std::string(reference), domain::UrlRule::web);
    if (!read || origin_of(*read) != base.origin || !read->rest.starts_with('/')) return std::nullopt;
    path = read->rest;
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
