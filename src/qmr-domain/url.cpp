#include "qmr-domain/url.hpp"

#include "qmr-domain/percent.hpp"
#include "qmr-domain/port.hpp"

namespace qmr::domain {

namespace {

// Host and port text of a host part; false for an unclosed "[" (and, under the web rule,
// for anything but ":port" after the "]").
bool split_host_part(std::string_view part, UrlRule rule, Url& url, std::string_view& port_text) {
  if (part.starts_with('[')) {
    const std::size_t close = part.find(']', 1);
    if (close == std::string_view::npos) return false;
    url.host = std::string(part.substr(1, close - 1));
    url.bracketed = true;
    const std::string_view after = part.substr(close + 1);
    if (after.starts_with(':')) {
      port_text = after.substr(1);
    } else if (!after.empty() && rule == UrlRule::web) {
      return false;
    }
    return true;
  }
  const std::size_t colon = part.rfind(':');
  url.host = std::string(part.substr(0, colon));
  if (colon != std::string_view::npos) port_text = part.substr(colon + 1);
  return true;
}

}  // namespace

std::optional<AuthoritySpan> authority_span(std::string_view text, UrlRule rule) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t begin = sep + 3;
  const std::size_t end = text.find_first_of(rule == UrlRule::web ? "/?#" : "/", begin);
  return AuthoritySpan{begin, end == std::string_view::npos ? text.size() : end};
}

std::optional<Url> read_url(std::string_view text, UrlRule rule) {
  const auto span = authority_span(text, rule);
  if (!span || span->begin == 3) return std::nullopt;  // no scheme
  Url url;
  url.scheme = std::string(text.substr(0, span->begin - 3));
  url.rest = std::string(text.substr(span->end));
  std::string_view host_part = text.substr(span->begin, span->end - span->begin);
  if (const std::size_t at = host_part.rfind('@'); at != std::string_view::npos) {
    url.user_info = std::string(host_part.substr(0, at));
    host_part.remove_prefix(at + 1);
  }
  std::string_view port_text;
  if (!split_host_part(host_part, rule, url, port_text) || url.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    url.port = parse_port(port_text);
    if (!url.port) return std::nullopt;
  }
  return url;
}

UrlCredentials url_credentials(std::string_view user_info) {
  const std::size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return {percent_decode(user_info), std::nullopt};
  return {percent_decode(user_info.substr(0, colon)), percent_decode(user_info.substr(colon + 1))};
}

}  // namespace qmr::domain
