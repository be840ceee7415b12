#include "qmr-transfer/shown_url.hpp"

#include "qmr-domain/ascii_case.hpp"

namespace qmr::transfer {

std::string url_without_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto scheme = url.substr(0, scheme_end);
  const bool http = domain::equal_ignoring_ascii_case(scheme, "http") || domain::equal_ignoring_ascii_case(scheme, "https");
  const std::size_t start = scheme_end + 3;
  std::size_t end = url.find_first_of(http ? "/?#" : "/", start);
  if (end == std::string_view::npos) end = url.size();
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

}  // namespace qmr::transfer
