/*
 * Decides whether a request may reach the "/api" routes. The query text is split into decoded
 * pairs, and a duplicate `token` is caught before anything else is looked at. With no token
 * configured, only the Host header is judged. Otherwise a Bearer header is tried first and the
 * query token second, each through the same length-then-bytes comparison.
 */
#include "qmr-server/token.hpp"

#include "qmr-domain/percent.hpp"

namespace qmr::server {

std::vector<std::pair<std::string, std::string>> decode_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no further '&' this pair is the last one, and the emptied query ends the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs are skipped, so "&&token=x&" yields exactly one pair.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A pair without '=' keeps its name with an empty value: "token" alone counts as a token pair
    // whose value is "".
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    pairs.emplace_back(domain::form_decode(name), domain::form_decode(value));
  }
  return pairs;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte pair is folded into diff with no early exit, so a mismatch at the first byte costs
  // as much as one at the last.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

TokenVerdict decide_token(const std::optional<std::string>& configured, std::string_view query,
                          const std::string_view* authorization, const std::string_view* host) {
  std::optional<std::string> query_token;
  for (auto& [name, value] : decode_form_urlencoded(query)) {
    if (name != "token") continue;
    // This comes before the configured check, so "token=a&token=b" is refused with bad_query even
    // on loopback without a token.
    if (query_token) return TokenVerdict::bad_query;
    query_token = std::move(value);
  }
  if (!configured) {
    return host != nullptr && is_loopback_host(*host) ? TokenVerdict::pass : TokenVerdict::bad_host;
  }
  if (authorization != nullptr) {
    std::string_view value = *authorization;
    bool clean = true;
    for (char c : value) {
      auto byte = static_cast<unsigned char>(c);
      // One control or non-ASCII byte makes the whole header ignored, though a matching query
      // token can still pass the request.
      if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) clean = false;
    }
    if (clean && value.size() >= 7 && value.substr(0, 7) == "Bearer " &&
        constant_time_equal(value.substr(7), *configured))
      return TokenVerdict::pass;
  }
  if (query_token && constant_time_equal(*query_token, *configured)) return TokenVerdict::pass;
  return TokenVerdict::refused;
}

}  // namespace qmr::server
