// The access token of the "/api" routes, and the check of the requesting host that stands in
// for it on loopback when no token is configured.
//
// `decide_token` decides one request on its query text, its first `authorization` header,
// its `Host` header and the configured token; the router wraps it around the four "/api"
// routes (and never around a path that is not in the table). Rules, in order:
//   1. The query is decoded as application/x-www-form-urlencoded ("+" is a blank, percent
//      escapes decoded, broken UTF-8 replaced by U+FFFD); a second `token` pair is a 400.
//   2. No token configured: the request passes when its Host names a loopback address
//      literally (127.x.x.x, [::1]) or `localhost`, with or without a port under the one
//      port rule (`is_loopback_host`, authority.hpp); otherwise 403. A browser page
//      of another site (or a rebinding host name) therefore cannot reach the engine.
//   3. `authorization` is "Bearer " and the token, byte for byte (visible ASCII, blank and
//      tab only): pass. Otherwise the query token equal to the token: pass. Otherwise 401.
// Tokens are compared in constant time for a given length.
//
//   decide_token(std::nullopt, "token=a&token=b", nullptr, "127.0.0.1:8090")  // 400
//   decide_token("s3cret", "token=s3cret", nullptr, "evil.example")          // pass
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmr-server/authority.hpp"

namespace qmr::server {

inline constexpr std::string_view kTokenRefusal = "token mancante o errato";
inline constexpr std::string_view kHostRefusal = "host non consentito";
inline constexpr std::string_view kDuplicateTokenRefusal =
    "Failed to deserialize query string: duplicate field `token`";

// application/x-www-form-urlencoded pairs of a query text (without the "?").
std::vector<std::pair<std::string, std::string>> decode_form_urlencoded(std::string_view query);

// Equal in length and bytes; the time taken depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

enum class TokenVerdict { pass, bad_query, bad_host, refused };

// `authorization` and `host` are the first such header, or null when the request has none.
TokenVerdict decide_token(const std::optional<std::string>& configured, std::string_view query,
                          const std::string_view* authorization, const std::string_view* host);

}  // namespace qmr::server
