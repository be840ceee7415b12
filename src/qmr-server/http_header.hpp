// Reading the values of a request's header fields, as every route and check of the web
// server reads them: the first value of a field, a value without its optional white space
// (blanks and tabs, nothing else), and the elements of a comma-separated list that may be
// spread over several headers of one name.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>

#include "qmr-domain/text.hpp"

namespace qmr::server {

namespace http = boost::beast::http;

// The first value of `field`, or nothing when the request has none.
inline std::optional<std::string_view> header_value(const http::request_header<>& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// `value` without its optional white space at either end.
constexpr std::string_view trim_header_value(std::string_view value) {
  return domain::trim_ascii(value, domain::kHttpBlanks);
}

// Calls `visit(element)` on each element of the comma-separated lists in every `field`
// header, in order and trimmed; empty elements count for nothing. Stops, and gives true, as
// soon as `visit` gives true.
template <typename Visit>
bool any_list_element(const http::request_header<>& request, http::field field, Visit&& visit) {
  for (auto [it, end] = request.equal_range(field); it != end; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view element = trim_header_value(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      if (!element.empty() && visit(element)) return true;
    }
  }
  return false;
}

}  // namespace qmr::server
