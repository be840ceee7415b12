// HTTP request heads of any bytes, read by the same HTTP parser as the server's, then routed
// with and without a configured token. The target's path and query are pieces of it; a
// request reaches a route only on that route's exact path, and an "/api" route only past the
// token rule: with no token, from a loopback Host; with one, when it carries it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "qmr-server/routes.hpp"
#include "qmr-server/token.hpp"

namespace {

namespace http = boost::beast::http;
using namespace qmr::server;

constexpr std::string_view kToken = "s3cret";

std::optional<std::string_view> header(const http::request_header<>& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool carries_token(const http::request_header<>& request, std::string_view query) {
  if (header(request, http::field::authorization) == "Bearer " + std::string(kToken)) return true;
  for (const auto& [name, value] : decode_form_urlencoded(query)) {
    if (name == "token" && value == kToken) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  const http::request_header<>& request = parser.get().base();

  const std::string_view target(request.target().data(), request.target().size());
  const auto [path, query] = split_target(target);
  for (const std::string_view piece : {path, query}) {
    if (!piece.empty() &&
        (piece.data() < target.data() || piece.data() + piece.size() > target.data() + target.size())) {
      if (piece != "/") std::abort();  // the one text that split_target makes itself
    }
  }

  static WebState open_state;
  static WebState token_state;
  token_state.access_token = std::string(kToken);
  const Routing open = route_request(open_state, request);
  const Routing locked = route_request(token_state, request);
  for (const Routing* routing : {&open, &locked}) {
    if (!routing->route) continue;
    static constexpr std::string_view kPaths[] = {
        "/", "/app.js", "/style.css", "/api/info", "/api/snapshot", "/api/command", "/api/ws"};
    bool known = false;
    for (const std::string_view known_path : kPaths) known = known || path == known_path;
    if (!known) std::abort();
  }
  if (path.starts_with("/api/")) {
    const auto host = header(request, http::field::host);
    if (open.route && !(host && is_loopback_host(*host))) std::abort();
    if (locked.route && !carries_token(request, query)) std::abort();
  }
  if (open.route.has_value() != locked.route.has_value() && !path.starts_with("/api/")) std::abort();
  return 0;
}
