// Query strings, Host and Origin values of any bytes. The query decoder gives valid UTF-8
// and no more pairs than the query has pieces; the token rule without a token passes only a
// loopback Host, and with one always passes its own token; an Origin matches a Host only
// over http or https.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-server/cli.hpp"
#include "qmr-server/upgrade.hpp"
#include "qmr-server/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::server;
  // Three texts, split at the first two NUL bytes: query, Host, Origin.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t nul = i < 2 ? rest.find('\0') : std::string_view::npos;
    parts[i] = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  const auto [query, host, origin] = parts;

  const auto pairs = decode_form_urlencoded(query);
  std::size_t pieces = 1;
  for (const char c : query) pieces += c == '&';
  if (pairs.size() > pieces) std::abort();
  for (const auto& [name, value] : pairs) {
    if (!qmr::domain::is_valid_utf8(name) || !qmr::domain::is_valid_utf8(value)) std::abort();
  }

  const TokenVerdict open = decide_token(std::nullopt, query, nullptr, &host);
  if (open == TokenVerdict::pass && !is_loopback_host(host)) std::abort();
  const std::optional<std::string> token = "s3cret";
  const std::string bearer = "Bearer s3cret";
  const std::string_view authorization = bearer;
  const TokenVerdict locked = decide_token(token, query, &authorization, &host);
  if (locked != TokenVerdict::pass && locked != TokenVerdict::bad_query) std::abort();
  if (decide_token(token, "token=s3cret", nullptr, &host) != TokenVerdict::pass) std::abort();
  if (constant_time_equal(query, host) != (query == host)) std::abort();

  if (origin_matches_host(origin, host)) {
    using qmr::domain::starts_with_ignoring_ascii_case;
    if (!starts_with_ignoring_ascii_case(origin, "http://") && !starts_with_ignoring_ascii_case(origin, "https://")) {
      std::abort();
    }
  }
  return 0;
}
