#include "qmr-server/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-posix/thread_name.hpp"
#include "qmr-server/command_runner.hpp"
#include "qmr-server/json_decode.hpp"
#include "qmr-server/json_encode.hpp"

namespace qmr::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Header values lose their optional white space (blanks and tabs) at either end.
std::string_view trim(std::string_view text) { return domain::trim_ascii(text, domain::kHttpBlanks); }

// A comma-separated header holds `token` (any letter case) as one of its elements; every
// header of that name counts.
bool header_lists(const http::request_header<>& request, http::field field, std::string_view token) {
  for (auto [it, end] = request.equal_range(field); it != end; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      if (domain::equal_ignoring_ascii_case(trim(value.substr(0, comma)), token)) return true;
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
  }
  return false;
}

std::optional<std::string_view> header(const http::request_header<>& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

struct Authority {
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::string port;  // empty when none was written
};

std::optional<Authority> parse_authority(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Authority authority;
  std::string_view host = text, port;
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  for (char c : host) authority.host.push_back(domain::ascii_lower(c));
  // "08090" and "8090" are the same port.
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  authority.port = std::string(port);
  return authority;
}

}  // namespace

bool origin_matches_host(std::string_view origin, std::string_view host) {
  std::string_view default_port;
  std::string_view rest;
  if (origin.size() > 7 && domain::equal_ignoring_ascii_case(origin.substr(0, 7), "http://")) {
    default_port = "80";
    rest = origin.substr(7);
  } else if (origin.size() > 8 && domain::equal_ignoring_ascii_case(origin.substr(0, 8), "https://")) {
    default_port = "443";
    rest = origin.substr(8);
  } else {
    return false;  // "null", file pages and other schemes are never the page's own origin
  }
  auto from_origin = parse_authority(rest);
  auto from_host = parse_authority(host);
  if (!from_origin || !from_host) return false;
  if (from_origin->port.empty()) from_origin->port = std::string(default_port);
  if (from_host->port.empty()) from_host->port = std::string(default_port);
  return from_origin->host == from_host->host && from_origin->port == from_host->port;
}

std::optional<Response> check_upgrade(const http::request_header<>& request) {
  if (request.method() != http::verb::get)
    return text_response(http::status::method_not_allowed, "WebSocket upgrade needs the GET method");
  if (!header_lists(request, http::field::connection, "upgrade"))
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Connection: upgrade`");
  auto upgrade = header(request, http::field::upgrade);
  if (!upgrade || !domain::equal_ignoring_ascii_case(trim(*upgrade), "websocket"))
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Upgrade: websocket`");
  auto version = header(request, http::field::sec_websocket_version);
  if (!version || trim(*version) != "13")
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Sec-WebSocket-Version: 13`");
  if (!header(request, http::field::sec_websocket_key))
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Sec-WebSocket-Key`");
  if (request.version() != 11) return text_response(http::status::upgrade_required, "WebSocket upgrade needs HTTP/1.1");
  if (auto origin = header(request, http::field::origin)) {
    auto host = header(request, http::field::host);
    if (!host || !origin_matches_host(trim(*origin), trim(*host)))
      return text_response(http::status::forbidden, kOriginRefusal);
  }
  return std::nullopt;
}

namespace {

// All of one session's state; touched only on the connection's strand.
struct SessionCore {
  explicit SessionCore(WsStream stream) : ws(std::move(stream)), wake(ws.get_executor()), handover(ws.get_executor()) {}

  WsStream ws;
  std::deque<std::string> events;                // encoded event envelopes, the snapshot first
  std::deque<std::string> replies;               // encoded reply envelopes
  std::size_t pending = 0;                       // bytes in both queues and in the send under way
  std::multiset<std::size_t> waiting;            // the size of each of those messages
  bool events_closed = false;                    // the bridge thread has ended: the engine is gone
  std::optional<std::string> frame;              // a text frame handed over by the reader
  bool reader_done = false;                      // closing message, end of stream or read error
  bool ended = false;
  asio::steady_timer wake;      // cancelled when a source may have become ready
  asio::steady_timer handover;  // cancelled when the loop has taken the frame
  // Read by the bridge thread, which must not touch anything else here.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

  void notify() { wake.cancel(); }

  void end() {
    if (ended) return;
    ended = true;
    closed->store(true);
    events.clear();
    replies.clear();
    pending = 0;
    waiting.clear();
    frame.reset();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);  // ends a pending read or write
    wake.cancel();
    handover.cancel();
  }

  // The bound lies beyond the largest message waiting, so that one large message (a big
  // configuration's snapshot, the job event of a huge description) never ends a session by
  // itself; a message that finds nothing else outstanding is always taken.
  void push(std::deque<std::string>& queue, std::string text) {
    if (ended) return;
    pending += text.size();
    waiting.insert(text.size());
    if (pending - *waiting.rbegin() > kSessionPendingLimit) {
      end();
      return;
    }
    queue.push_back(std::move(text));
    notify();
  }

  void sent(std::size_t size) {
    if (ended) return;
    pending -= size;
    waiting.erase(waiting.find(size));
  }
};

asio::awaitable<void> wait_on(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_tuple);
}

// The bridge thread's view of its session: the strand to post to and the closed flag.
struct BridgeSink {
  std::weak_ptr<SessionCore> core;
  asio::any_io_executor executor;
  std::shared_ptr<std::atomic<bool>> closed;
};

void event_bridge_thread(engine::Receiver<engine::NumberedEvent> events, BridgeSink sink) {
  posix::set_thread_name("qmr-ws-bridge");
  for (;;) {
    if (sink.closed->load()) return;
    auto received = events.recv_for(kBridgePoll);
    if (received.status == engine::RecvStatus::timeout) continue;
    if (received.status == engine::RecvStatus::disconnected) {
      asio::post(sink.executor, [core = sink.core] {
        if (auto session = core.lock()) {
          session->events_closed = true;
          session->notify();
        }
      });
      return;
    }
    if (sink.closed->load()) return;  // the session has ended: drop the event and go
    // Encoding here keeps the two workers free of the per-session copy of every event.
    std::string text = event_envelope_text(received.value->first, received.value->second);
    asio::post(sink.executor, [core = sink.core, text = std::move(text)]() mutable {
      if (auto session = core.lock()) session->push(session->events, std::move(text));
    });
  }
}

asio::awaitable<void> command_task(engine::ClientMessage message, std::shared_ptr<WebState> state, BlockingPool& pool,
                                   std::weak_ptr<SessionCore> core) {
  auto reply = co_await run_command(pool, state->engine_sender, std::move(message));
  if (!reply) co_return;  // the engine is gone: no answer for this request id
  if (auto session = core.lock()) session->push(session->replies, reply_envelope_text(*reply));
}

asio::awaitable<void> session_reader(std::shared_ptr<SessionCore> core) {
  beast::flat_buffer buffer;
  while (!core->ended) {
    auto [ec, size] = co_await core->ws.async_read(buffer, use_tuple);
    if (ec) {
      core->reader_done = true;
      core->notify();
      co_return;
    }
    if (!core->ws.got_text()) {  // binary frames carry nothing for us
      buffer.consume(buffer.size());
      continue;
    }
    core->frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    core->notify();
    while (core->frame && !core->ended) co_await wait_on(core->handover);
  }
}

enum class Source { none, event, reply, frame, finish };

asio::awaitable<void> session_loop(std::shared_ptr<SessionCore> core, std::shared_ptr<WebState> state,
                                   BlockingPool& pool) {
  std::minstd_rand random(std::random_device{}());
  // `queued`: the text was counted in `pending` when it was queued; it stays counted until
  // it has gone, since a browser that stops reading holds it here.
  auto send = [&](std::string text, bool queued) -> asio::awaitable<bool> {
    auto [ec, size] = co_await core->ws.async_write(asio::buffer(text), use_tuple);
    if (queued) core->sent(text.size());
    co_return !ec;
  };
  while (!core->ended) {
    const unsigned first = static_cast<unsigned>(random() % 3);
    Source source = Source::none;
    for (unsigned i = 0; i < 3 && source == Source::none; ++i) {
      switch ((first + i) % 3) {
        case 0:
          if (!core->events.empty())
            source = Source::event;
          else if (core->events_closed)
            source = Source::finish;
          break;
        case 1:
          if (!core->replies.empty()) source = Source::reply;
          break;
        default:
          if (core->frame)
            source = Source::frame;
          else if (core->reader_done)
            source = Source::finish;
          break;
      }
    }
    switch (source) {
      case Source::none:
        co_await wait_on(core->wake);
        break;
      case Source::finish:
        co_return;
      case Source::event:
      case Source::reply: {
        auto& queue = source == Source::event ? core->events : core->replies;
        std::string text = std::move(queue.front());
        queue.pop_front();
        if (!co_await send(std::move(text), true)) co_return;
        break;
      }
      case Source::frame: {
        std::string text = std::move(*core->frame);
        core->frame.reset();
        core->handover.cancel();
        auto message = decode_client_message(text);
        if (message) {
          std::weak_ptr<SessionCore> weak = core;
          asio::co_spawn(core->ws.get_executor(), command_task(std::move(*message), state, pool, std::move(weak)),
                         asio::detached);
        } else {
          std::string error = error_envelope_text(message.error());
          if (!co_await send(std::move(error), false)) co_return;
        }
        break;
      }
    }
  }
}

// The engine is gone before the session could start: one closing frame without code or
// reason (opcode 8, no payload; a server's frames are not masked), whatever becomes of it.
asio::awaitable<void> close_without_code(WsStream& ws) {
  static constexpr unsigned char kCloseFrame[] = {0x88, 0x00};
  auto& stream = beast::get_lowest_layer(ws);
  stream.expires_after(std::chrono::seconds(5));
  co_await asio::async_write(stream, asio::buffer(kCloseFrame), use_tuple);
  beast::error_code ignored;
  stream.socket().close(ignored);
}

asio::awaitable<void> websocket_session(WsStream ws, std::shared_ptr<WebState> state, BlockingPool& pool) {
  struct Start {
    engine::Subscription subscription;
    std::string snapshot_text;
  };
  auto subscribe = [sender = state->engine_sender]() -> std::optional<Start> {
    auto subscription = sender.subscribe();
    if (!subscription) return std::nullopt;
    std::string text = event_envelope_text(subscription->seq, subscription->snapshot);
    return Start{std::move(*subscription), std::move(text)};
  };
  // Named before it is awaited: g++ 12 may destroy a temporary of a co_await expression twice.
  auto subscribing = run_blocking(pool, std::move(subscribe));
  auto start = co_await std::move(subscribing);
  if (!start || !*start) {
    co_await close_without_code(ws);
    co_return;
  }

  auto core = std::make_shared<SessionCore>(std::move(ws));
  core->ws.text(true);
  // The snapshot is queued before the bridge thread starts, so it always goes first.
  core->push(core->events, std::move((*start)->snapshot_text));
  BridgeSink sink{core, core->ws.get_executor(), core->closed};
  try {
    std::thread(event_bridge_thread, std::move((*start)->subscription.events), std::move(sink)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "event bridge thread: %s\n", e.what());
    core->end();
    co_return;
  }
  start.reset();

  asio::co_spawn(core->ws.get_executor(), session_reader(core), asio::detached);
  co_await session_loop(core, state, pool);
  // The session drops the connection without a closing frame of its own.
  core->end();
}

}  // namespace

std::optional<SessionSlot> SessionSlot::take(std::shared_ptr<WebState> state) {
  if (state->open_sessions.fetch_add(1) >= kSessionLimit) {
    state->open_sessions.fetch_sub(1);
    return std::nullopt;
  }
  return SessionSlot(std::move(state));
}

SessionSlot::~SessionSlot() {
  if (state_) state_->open_sessions.fetch_sub(1);
}

asio::awaitable<void> ws_handler(beast::tcp_stream stream, http::request<http::empty_body> request,
                                 std::shared_ptr<WebState> state, BlockingPool& pool,
                                 [[maybe_unused]] SessionSlot slot) {  // held by the frame to the end
  // The session has no time-out; the request's own time-out ends here.
  stream.expires_never();
  WsStream ws(std::move(stream));
  // An idle session stays open and gets no ping of ours; only the layer's handshakes are bounded.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "qmr-server"); }));
  ws.read_message_max(kMessageLimit);
  ws.write_buffer_bytes(128 * 1024);
  // Each message goes out as one text frame whatever its size, as simple clients of the
  // protocol expect; the layer would otherwise cut it into frames of the write buffer's size.
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(request, use_tuple);
  if (ec) co_return;  // the layer has answered the request (or the connection is gone)
  co_await websocket_session(std::move(ws), std::move(state), pool);
}

}  // namespace qmr::server
