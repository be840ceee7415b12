// The checks of a request for GET /api/ws before any session starts.
//
// The upgrade is refused when it is not a WebSocket request as RFC 6455 wants it, and with
// 403 when it carries an Origin that is not the request's own Host: a page of another site
// in a browser on this machine must not drive the engine.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "qmr-server/routes.hpp"

namespace qmr::server {

inline constexpr std::string_view kOriginRefusal = "origine non consentita";

// True when `origin` ("http://host:port", also https) names the host and port of `host`,
// the default port of the origin's scheme standing in for a Host without a port. Both are
// read by parse_authority (authority.hpp), so either breaking its port rule matches nothing;
// host names compare in any letter case, ports by their value.
bool origin_matches_host(std::string_view origin, std::string_view host);

// The refusal of a request that cannot be upgraded, or nothing when it can.
std::optional<Response> check_upgrade(const http::request_header<>& request);

}  // namespace qmr::server
