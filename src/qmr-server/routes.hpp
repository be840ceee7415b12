// The route table of the web server and the answers of its HTTP routes: the three page
// files and the programming routes under "/api" (info, snapshot, command). The WebSocket
// session is in session.hpp, its upgrade's checks in upgrade.hpp. The connection code in
// web_server.cpp reads a request's header, asks `route_request` what to do, runs the route
// it names and writes the `Response`.
//
// Routing is exact and case-sensitive on the path (the query plays no part):
//   GET  /            index_handler       page, no token
//   GET  /app.js      script_handler      page, no token
//   GET  /style.css   style_handler       page, no token
//   GET  /api/info    info_handler        token check
//   GET  /api/snapshot snapshot_handler   token check
//   POST /api/command command_handler     token check
//   GET  /api/ws      serve_ws            token check (session.hpp, through the Exchange)
// Anything else is 404 with an empty body (also below "/api", without the token check);
// HEAD on a GET route is the GET answer without its body; another method is 405 with
// `allow`, after the token check on the "/api" paths. Each entry of the table names what
// serves its route, so that a route is added in the table alone.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "qmr-server/blocking.hpp"
#include "qmr-server/web_state.hpp"

namespace qmr::server {

namespace http = boost::beast::http;

inline constexpr std::size_t kCommandBodyLimit = 2'097'152;
inline constexpr std::string_view kEngineGone = "motore fermo";

// A header's name: one that Beast knows by its enumeration, or a constant text for the few
// it does not (the page's security headers). Either way it is written by its name.
class HeaderName {
 public:
  HeaderName(http::field field) : name_(http::to_string(field)) {}  // implicit: every route names fields so
  explicit HeaderName(std::string_view constant) : name_(constant) {}
  operator boost::beast::string_view() const { return name_; }  // what Beast's insert takes

 private:
  boost::beast::string_view name_;  // static storage
};

struct Response {
  http::status status = http::status::ok;
  std::vector<std::pair<HeaderName, std::string>> headers;  // written in this order
  std::variant<std::string, std::string_view> body;         // a view points at constant memory
  bool close = false;                                       // end the connection after this answer

  std::string_view body_view() const {
    return std::visit([](const auto& b) { return std::string_view(b); }, body);
  }
};

Response empty_response(http::status status);
Response text_response(http::status status, std::string_view text);  // text/plain; charset=utf-8
Response json_response(std::string body);                            // application/json

struct Exchange;

// What serves a route: the answer to write, or nothing when the route has taken the
// connection over (the WebSocket session), which then ends with it.
using RouteHandler = boost::asio::awaitable<std::optional<Response>> (*)(Exchange& exchange);

// One request as the route that serves it sees it: its connection, the bytes read past its
// header, the parser that holds the header (and may go on to read the body), the route of
// the WebSocket upgrade (session.hpp `serve_ws`: the route table names it through here, so
// that it links without the session), and whether any of the body is still unread, which
// the route clears once it has read it all.
struct Exchange {
  boost::beast::tcp_stream& stream;
  boost::beast::flat_buffer& buffer;
  http::request_parser<http::empty_body>& parser;
  std::shared_ptr<WebState>& state;
  BlockingPool& pool;
  RouteHandler websocket;
  bool body_left = false;
};

// Either a route to run, or the answer that the router gives itself (404, 405, and the
// refusals of the token check).
struct Routing {
  std::optional<RouteHandler> route;
  Response answer;
};

Routing route_request(const WebState& state, const http::request_header<>& request);

// The path and query of a request target ("/a?b" gives "/a" and "b"); an absolute-form
// target loses its scheme and authority.
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// What the page may load and who may frame it: its own files, its own WebSocket and the
// empty icon it declares; nothing inline and no framing.
inline constexpr std::string_view kPageSecurityPolicy =
    "frame-ancestors 'none'; default-src 'self'; connect-src 'self'; img-src data:";

// A page file's answer: content type, no-cache, and the framing and sniffing headers above.
Response static_asset(std::string_view content_type, std::string_view text);
std::string_view index_page();
Response index_handler();
Response style_handler();
Response script_handler();

Response info_handler();
// The snapshot alone (no subscription), written on the blocking pool. Nothing when
// `still_wanted`, asked once the engine has answered, says that no one waits for it any more.
boost::asio::awaitable<std::optional<Response>> snapshot_handler(WebState& state, BlockingPool& pool,
                                                                 std::function<bool()> still_wanted = nullptr);

// The media type names JSON: application/json or application/<x>+json, any letter case,
// parameters allowed.
bool is_json_content_type(std::string_view content_type);
// The refusal of a command request whose body is not to be read (415), or nothing.
std::optional<Response> check_command_request(const http::request_header<>& request);
Response body_too_large();
Response body_unreadable(std::string_view reason);
// The body of a command request, or the answer that refuses it: check_command_request's,
// then 413 for a declared length over kCommandBodyLimit (before a byte of the body is read)
// or a chunked body that grows past it, and body_unreadable's. A client that sent
// `Expect: 100-continue` is told to send its body just before it is read.
boost::asio::awaitable<std::expected<std::string, Response>> read_command_body(Exchange& exchange);
boost::asio::awaitable<Response> command_handler(WebState& state, std::string_view body);

}  // namespace qmr::server
