#include "qmr-server/routes.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-server/command_runner.hpp"
#include "qmr-server/embedded.hpp"
#include "qmr-server/http_header.hpp"
#include "qmr-server/json_decode.hpp"
#include "qmr-server/json_encode.hpp"
#include "qmr-server/token.hpp"

namespace qmr::server {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The routes whose answer is ready at once: the page files and the info.
template <Response (*answer)()>
asio::awaitable<std::optional<Response>> serve_at_once(Exchange&) {
  co_return answer();
}

// The client has closed its side and nothing it sent is left to serve: no one will read an
// answer. A client that only half-closes after its request looks the same and is taken as
// gone too; TCP does not tell the two apart before we write.
bool client_gone(Exchange& exchange) {
  if (exchange.buffer.size() > 0) return false;  // a request behind this one is still to be served
  char byte;
  const ssize_t got = ::recv(exchange.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A snapshot costs the host thread a copy of every job and the pool its text, and holds the
// connection's descriptor until it is written: a crowd of requests whose clients hung up at
// once must not queue thousands of them, holding as many descriptors that the engine and new
// connections need. Looked at before the snapshot is asked for and again before its text is
// made; a gone client's connection ends there, unanswered.
asio::awaitable<std::optional<Response>> serve_snapshot(Exchange& exchange) {
  if (client_gone(exchange)) co_return std::nullopt;
  exchange.stream.expires_never();  // waiting on the engine is not the client's fault
  auto still_wanted = [&exchange] { return !client_gone(exchange); };
  auto answering = snapshot_handler(*exchange.state, exchange.pool, still_wanted);
  std::optional<Response> response = co_await std::move(answering);
  co_return std::move(response);
}

asio::awaitable<std::optional<Response>> serve_command(Exchange& exchange) {
  auto reading = read_command_body(exchange);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  exchange.stream.expires_never();  // the body is in: what follows waits on the engine
  Response response = co_await command_handler(*exchange.state, *body);
  co_return std::move(response);
}

// The WebSocket route belongs to the session (session.hpp `serve_ws`), which the connection
// hands in with the exchange, so that the route table links without the session.
asio::awaitable<std::optional<Response>> serve_websocket(Exchange& exchange) { return exchange.websocket(exchange); }

struct RouteEntry {
  std::string_view path;
  bool post;  // the command route; every other route is GET (and HEAD)
  bool api;   // behind the token check
  RouteHandler serve;
};

constexpr std::array<RouteEntry, 7> kRoutes{{
    {"/", false, false, serve_at_once<index_handler>},
    {"/app.js", false, false, serve_at_once<script_handler>},
    {"/style.css", false, false, serve_at_once<style_handler>},
    {"/api/info", false, true, serve_at_once<info_handler>},
    {"/api/snapshot", false, true, serve_snapshot},
    {"/api/command", true, true, serve_command},
    {"/api/ws", false, true, serve_websocket},
}};

// A request finds its row by the path alone, the method being the row's: a path written twice
// would leave one of its rows unreachable, whichever methods the two take.
static_assert(
    [] {
      for (std::size_t i = 0; i < kRoutes.size(); ++i) {
        for (std::size_t j = i + 1; j < kRoutes.size(); ++j) {
          if (kRoutes[i].path == kRoutes[j].path) return false;
        }
      }
      return true;
    }(),
    "each path appears once in kRoutes");

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

// A client that sent `Expect: 100-continue` holds its body back until it is told to send it
// (curl waits a second, then sends anyway): tell it once the body is going to be read.
bool expects_continue(const http::request_header<>& request) {
  if (request.version() < 11) return false;
  auto value = header_value(request, http::field::expect);
  return value && domain::equal_ignoring_ascii_case(trim_header_value(*value), "100-continue");
}

asio::awaitable<void> write_continue(boost::beast::tcp_stream& stream) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // A failure shows at the reading of the body that follows.
  co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
}

}  // namespace

Response empty_response(http::status status) {
  Response response;
  response.status = status;
  response.body = std::string();
  return response;
}

Response text_response(http::status status, std::string_view text) {
  Response response;
  response.status = status;
  response.headers.emplace_back(http::field::content_type, "text/plain; charset=utf-8");
  response.body = std::string(text);
  return response;
}

Response json_response(std::string body) {
  Response response;
  response.headers.emplace_back(http::field::content_type, "application/json");
  response.body = std::move(body);
  return response;
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t slash = rest.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (!target.empty() && target.front() == '?') return {"/", target.substr(1)};
      break;
    }
  }
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

Routing route_request(const WebState& state, const http::request_header<>& request) {
  auto [path, query] = split_target(std::string_view(request.target().data(), request.target().size()));
  const RouteEntry* entry = nullptr;
  for (const auto& candidate : kRoutes) {
    if (candidate.path == path) entry = &candidate;
  }
  if (entry == nullptr) return {std::nullopt, empty_response(http::status::not_found)};

  if (entry->api) {
    auto authorization = header_value(request, http::field::authorization);
    auto host = header_value(request, http::field::host);
    switch (
        decide_token(state.access_token, query, authorization ? &*authorization : nullptr, host ? &*host : nullptr)) {
      case TokenVerdict::pass:
        break;
      case TokenVerdict::bad_query:
        return {std::nullopt, text_response(http::status::bad_request, kDuplicateTokenRefusal)};
      case TokenVerdict::bad_host:
        return {std::nullopt, text_response(http::status::forbidden, kHostRefusal)};
      case TokenVerdict::refused:
        return {std::nullopt, text_response(http::status::unauthorized, kTokenRefusal)};
    }
  }

  const auto method = request.method();
  bool allowed = entry->post ? method == http::verb::post : (method == http::verb::get || method == http::verb::head);
  if (!allowed) {
    Response response = empty_response(http::status::method_not_allowed);
    response.headers.emplace_back(http::field::allow, entry->post ? "POST" : "GET,HEAD");
    return {std::nullopt, std::move(response)};
  }
  return {entry->serve, {}};
}

Response static_asset(std::string_view content_type, std::string_view text) {
  Response response;
  response.headers.emplace_back(http::field::content_type, std::string(content_type));
  response.headers.emplace_back(http::field::cache_control, "no-cache");
  // A framed page passes the Origin check, so a page of another site could frame ours and
  // drive its buttons through the user's clicks: no framing at all, by either header.
  response.headers.emplace_back(http::field::x_frame_options, "DENY");
  response.headers.emplace_back(HeaderName("Content-Security-Policy"), std::string(kPageSecurityPolicy));
  // The page's address may carry the token until the script has read it.
  response.headers.emplace_back(HeaderName("Referrer-Policy"), "no-referrer");
  response.headers.emplace_back(HeaderName("X-Content-Type-Options"), "nosniff");
  response.body = text;
  return response;
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

std::string_view index_page() {
  // Built on the first request; a request that arrives meanwhile waits for the same text.
  // Never destroyed: the web threads are detached and may still be sending the page while
  // the process runs its exit-time destructors.
  static const std::string& page = *new std::string([] {
    std::string text(embedded::index_html());
    replace_all(text, "__QMR_VERSION__", kWebVersion);
    replace_all(text, "__QMR_VERSION_DATE__", kWebVersionDate);
    return text;
  }());
  return page;
}

Response index_handler() { return static_asset("text/html; charset=utf-8", index_page()); }
Response style_handler() { return static_asset("text/css; charset=utf-8", embedded::style_css()); }
Response script_handler() { return static_asset("text/javascript; charset=utf-8", embedded::app_js()); }

Response info_handler() { return json_response(info_text()); }

boost::asio::awaitable<std::optional<Response>> snapshot_handler(WebState& state, BlockingPool& pool,
                                                                 std::function<bool()> still_wanted) {
  // Named before it is awaited: g++ 12 may destroy a temporary of a co_await expression twice.
  auto taking = take_snapshot(state.engine_sender);
  auto snapshot = co_await std::move(taking);
  if (!snapshot) co_return text_response(http::status::service_unavailable, kEngineGone);
  if (still_wanted && !still_wanted()) co_return std::nullopt;
  // Seconds for a large configuration: made on the pool, so that the workers go on serving.
  auto write = [snapshot = std::move(*snapshot)] { return snapshot_text(*snapshot); };
  auto writing = run_blocking(pool, write);
  auto body = co_await std::move(writing);
  // The engine answered, so it runs: a pool that could not take the task (no thread, no
  // memory) costs this worker the text, never a false "motore fermo".
  if (!body) body.emplace(write());
  co_return json_response(std::move(*body));
}

bool is_json_content_type(std::string_view content_type) {
  std::string_view essence = trim_header_value(content_type.substr(0, content_type.find(';')));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type, subtype;
  for (char c : essence.substr(0, slash)) type.push_back(domain::ascii_lower(c));
  for (char c : essence.substr(slash + 1)) subtype.push_back(domain::ascii_lower(c));
  if (type.empty() || subtype.empty()) return false;
  for (char c : type + subtype)
    if (!is_token_char(c)) return false;
  if (type != "application") return false;
  if (subtype == "json") return true;
  return subtype.size() > 5 && subtype.ends_with("+json");
}

std::optional<Response> check_command_request(const http::request_header<>& request) {
  auto content_type = header_value(request, http::field::content_type);
  if (!content_type || !is_json_content_type(*content_type)) {
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

Response body_too_large() {
  Response response =
      text_response(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  response.close = true;  // the rest of the body is not read
  return response;
}

Response body_unreadable(std::string_view reason) {
  Response response = text_response(http::status::bad_request,
                                    std::string("Failed to buffer the request body: ") + std::string(reason));
  response.close = true;
  return response;
}

asio::awaitable<std::expected<std::string, Response>> read_command_body(Exchange& exchange) {
  if (auto refusal = check_command_request(exchange.parser.get())) co_return std::unexpected(std::move(*refusal));
  // A declared length over the limit is refused before a byte of the body is read;
  // a chunked body is held to the limit as it arrives.
  if (auto length = exchange.parser.content_length(); length && *length > kCommandBodyLimit) {
    co_return std::unexpected(body_too_large());
  }
  if (exchange.body_left && expects_continue(exchange.parser.get())) co_await write_continue(exchange.stream);
  http::request_parser<http::string_body> body_parser(std::move(exchange.parser));
  body_parser.body_limit(kCommandBodyLimit);
  auto [ec, size] = co_await http::async_read(exchange.stream, exchange.buffer, body_parser, use_tuple);
  if (ec == http::error::body_limit) co_return std::unexpected(body_too_large());
  if (ec) co_return std::unexpected(body_unreadable(ec.message()));
  exchange.body_left = false;
  co_return std::move(body_parser.get().body());
}

boost::asio::awaitable<Response> command_handler(WebState& state, std::string_view body) {
  auto command = decode_command(body);
  if (!command) {
    const DecodeError& error = command.error();
    std::string text = path_prefixed_text(error);
    if (error.category == DecodeCategory::Syntax) {
      co_return text_response(http::status::bad_request, "Failed to parse the request body as JSON: " + text);
    }
    co_return text_response(http::status::unprocessable_entity,
                            "Failed to deserialize the JSON body into the target type: " + text);
  }
  // Only a request that got this far uses an id.
  const std::uint64_t request_id = state.next_request_id.fetch_add(1);
  // A named message: g++ 12 mishandles a temporary built in the argument list of a coroutine.
  engine::ClientMessage message{request_id, std::move(*command)};
  auto replying = run_command(state.engine_sender, std::move(message));
  auto reply = co_await std::move(replying);
  if (!reply) co_return text_response(http::status::service_unavailable, kEngineGone);
  co_return json_response(command_reply_text(*reply));
}

}  // namespace qmr::server
