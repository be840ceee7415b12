#include "qmr-transfer/shown_url.hpp"

#include <cstddef>
#include <optional>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/url.hpp"

namespace qmr::transfer {

namespace {

// Where the user information ends in a URL no client reads because a "/" (or, over HTTP, a
// "?" or "#") in its password ended the server part early: "http://u:p/w@srv/" is refused,
// but what follows the ":" may be a password all the same. The last "@" after the server
// part (before a query over HTTP), when that part holds a ":" and does not read.
std::optional<std::size_t> early_end_at(std::string_view url, domain::AuthoritySpan span, domain::UrlRule rule) {
  const std::string_view server = url.substr(span.begin, span.end - span.begin);
  if (server.find(':') == std::string_view::npos || domain::read_url(url, rule)) return std::nullopt;
  std::string_view rest = url.substr(span.end);
  if (rule == domain::UrlRule::web) rest = rest.substr(0, rest.find_first_of("?#"));
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return server.size() + at;
}

}  // namespace

std::string url_without_credentials(std::string_view url) {
  const bool http = domain::starts_with_ignoring_ascii_case(url, "http://") ||
                    domain::starts_with_ignoring_ascii_case(url, "https://");
  const auto rule = http ? domain::UrlRule::web : domain::UrlRule::ftp;
  const auto span = domain::authority_span(url, rule);
  if (!span) return std::string(url);
  std::optional<std::size_t> at = url.substr(span->begin, span->end - span->begin).rfind('@');
  if (*at == std::string_view::npos) at = early_end_at(url, *span, rule);
  if (!at) return std::string(url);
  std::string out(url.substr(0, span->begin));
  out += url.substr(span->begin + *at + 1);
  return out;
}

}  // namespace qmr::transfer
