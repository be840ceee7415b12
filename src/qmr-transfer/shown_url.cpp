#include "qmr-transfer/shown_url.hpp"

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/url.hpp"

namespace qmr::transfer {

std::string url_without_credentials(std::string_view url) {
  const bool http = domain::starts_with_ignoring_ascii_case(url, "http://") ||
                    domain::starts_with_ignoring_ascii_case(url, "https://");
  const auto span = domain::authority_span(url, http ? domain::UrlRule::web : domain::UrlRule::ftp);
  if (!span) return std::string(url);
  const auto at = url.substr(span->begin, span->end - span->begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, span->begin));
  out += url.substr(span->begin + at + 1);
  return out;
}

}  // namespace qmr::transfer
