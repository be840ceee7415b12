/*
 * Checks an upgrade request for GET /api/ws against the WebSocket handshake rules and its Origin
 * against its Host. Each check returns its own refusal in a fixed order, and nothing is returned
 * once all of them hold. Origin and Host are both read by parse_authority. They are compared host
 * by host with letter case ignored and port by port by number, with a missing port taken as the
 * scheme's default.
 */
#include "qmr-server/upgrade.hpp"

#include <cstdint>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-server/authority.hpp"
#include "qmr-server/http_header.hpp"

namespace qmr::server {

namespace {

// A comma-separated header holds `token` (any letter case) as one of its elements; every
// header of that name counts.
bool header_lists(const http::request_header<>& request, http::field field, std::string_view token) {
  return any_list_element(request, field,
                          [token](std::string_view element) { return domain::equal_ignoring_ascii_case(element, token); });
}

// Host names compare in any letter case, ports by their value ("08090" is 8090); an absent
// port is the scheme's own.
bool same_authority(const Authority& a, const Authority& b, std::uint16_t default_port) {
  return a.bracketed == b.bracketed && domain::equal_ignoring_ascii_case(a.host, b.host) &&
         a.port.value_or(default_port) == b.port.value_or(default_port);
}

}  // namespace

bool origin_matches_host(std::string_view origin, std::string_view host) {
  struct Scheme {
    std::string_view prefix;
    std::uint16_t default_port;
  };
  for (const Scheme scheme : {Scheme{"http://", 80}, Scheme{"https://", 443}}) {
    if (!domain::starts_with_ignoring_ascii_case(origin, scheme.prefix)) continue;
    auto from_origin = parse_authority(origin.substr(scheme.prefix.size()));
    auto from_host = parse_authority(host);
    // If either side fails to parse, the result is false, not a fall-through to the next scheme.
    return from_origin && from_host && same_authority(*from_origin, *from_host, scheme.default_port);
  }
  return false;  // "null", file pages and other schemes are never the page's own origin
}

std::optional<Response> check_upgrade(const http::request_header<>& request) {
  // The order sets which refusal a request gets. A POST lacking every header gets 405 before any
  // 400.
  if (request.method() != http::verb::get)
    return text_response(http::status::method_not_allowed, "WebSocket upgrade needs the GET method");
  if (!header_lists(request, http::field::connection, "upgrade"))
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Connection: upgrade`");
  auto upgrade = header_value(request, http::field::upgrade);
  if (!upgrade || !domain::equal_ignoring_ascii_case(trim_header_value(*upgrade), "websocket"))
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Upgrade: websocket`");
  auto version = header_value(request, http::field::sec_websocket_version);
  if (!version || trim_header_value(*version) != "13")
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Sec-WebSocket-Version: 13`");
  if (!header_value(request, http::field::sec_websocket_key))
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Sec-WebSocket-Key`");
  // This comes after the header checks, so an HTTP/1.0 request missing Sec-WebSocket-Key gets 400,
  // not 426.
  if (request.version() != 11) return text_response(http::status::upgrade_required, "WebSocket upgrade needs HTTP/1.1");
  // A request without Origin skips this check entirely. One with Origin but no Host is refused
  // with 403.
  if (auto origin = header_value(request, http::field::origin)) {
    auto host = header_value(request, http::field::host);
    if (!host || !origin_matches_host(trim_header_value(*origin), trim_header_value(*host)))
      return text_response(http::status::forbidden, kOriginRefusal);
  }
  return std::nullopt;
}

}  // namespace qmr::server
