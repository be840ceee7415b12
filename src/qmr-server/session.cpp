#include "qmr-server/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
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
#include "qmr-server/command_runner.hpp"
#include "qmr-server/http_header.hpp"
#include "qmr-server/json_decode.hpp"
#include "qmr-server/json_encode.hpp"

namespace qmr::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A comma-separated header holds `token` (any letter case) as one of its elements; every
// header of that name counts.
bool header_lists(const http::request_header<>& request, http::field field, std::string_view token) {
  return any_list_element(request, field,
                          [token](std::string_view element) { return domain::equal_ignoring_ascii_case(element, token); });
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
  auto upgrade = header_value(request, http::field::upgrade);
  if (!upgrade || !domain::equal_ignoring_ascii_case(trim_header_value(*upgrade), "websocket"))
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Upgrade: websocket`");
  auto version = header_value(request, http::field::sec_websocket_version);
  if (!version || trim_header_value(*version) != "13")
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Sec-WebSocket-Version: 13`");
  if (!header_value(request, http::field::sec_websocket_key))
    return text_response(http::status::bad_request, "WebSocket upgrade needs `Sec-WebSocket-Key`");
  if (request.version() != 11) return text_response(http::status::upgrade_required, "WebSocket upgrade needs HTTP/1.1");
  if (auto origin = header_value(request, http::field::origin)) {
    auto host = header_value(request, http::field::host);
    if (!host || !origin_matches_host(trim_header_value(*origin), trim_header_value(*host)))
      return text_response(http::status::forbidden, kOriginRefusal);
  }
  return std::nullopt;
}

namespace {

std::atomic<std::size_t> g_live_sessions{0};

bool is_snapshot(const engine::SharedEvent& event) {
  return std::holds_alternative<engine::event::Snapshot>(event->event());
}

// One message waiting to go out, or a frame from the browser waiting to be read; the
// session serves them in the order they became ready.
struct Item {
  engine::SharedEvent event;           // an event: its shared text goes out
  const std::string* shared = nullptr;  // that text (held alive by `event`)
  std::string own;                      // a reply or error envelope, or the frame's text
  bool frame = false;

  std::string_view text() const { return shared ? std::string_view(*shared) : std::string_view(own); }
};

// All of one session's state; touched only on the connection's strand.
struct SessionCore {
  explicit SessionCore(WsStream stream, BlockingPool& blocking)
      : ws(std::move(stream)), pool(blocking), wake(ws.get_executor()), handover(ws.get_executor()) {
    ++g_live_sessions;
  }
  ~SessionCore() { --g_live_sessions; }

  WsStream ws;
  BlockingPool& pool;
  std::deque<Item> ready;              // in the order they became ready
  std::deque<engine::SharedEvent> held;  // events behind a snapshot whose text is being made
  bool encoding = false;               // a snapshot's text is being made on the pool
  std::size_t pending = 0;             // bytes of the messages in `ready` and of the send under way
  std::multiset<std::size_t> waiting;  // the size of each of those messages
  bool started = false;                // the snapshot has come: the engine took the subscription
  bool events_closed = false;          // the engine is gone: nothing more will come
  bool frame_waiting = false;          // the reader's frame is in `ready`
  bool reader_done = false;            // closing message, end of stream or read error
  bool ended = false;
  asio::steady_timer wake;      // cancelled when something may have become ready
  asio::steady_timer handover;  // cancelled when the loop has taken the frame
  // Read by the host thread through the sink, which must not touch anything else here.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

  void notify() { wake.cancel(); }

  void end() {
    if (ended) return;
    ended = true;
    closed->store(true);
    ready.clear();
    held.clear();
    pending = 0;
    waiting.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);  // ends a pending read or write
    wake.cancel();
    handover.cancel();
  }

  // The bound lies beyond the largest message waiting, so that one large message (a big
  // configuration's snapshot, the job event of a huge description) never ends a session by
  // itself; a message that finds nothing else outstanding is always taken.
  void push(Item item) {
    if (ended) return;
    const std::size_t size = item.text().size();
    pending += size;
    waiting.insert(size);
    if (pending - *waiting.rbegin() > kSessionPendingLimit) {
      end();
      return;
    }
    ready.push_back(std::move(item));
    notify();
  }

  void sent(std::size_t size) {
    if (ended) return;
    pending -= size;
    waiting.erase(waiting.find(size));
  }

  void push_event(engine::SharedEvent event) {
    const std::string& text = event->text(&event_envelope_text);
    push(Item{std::move(event), &text, {}, false});
  }

  // Events go out in number order. Their text is made here, by the first session that
  // needs it, except a snapshot's: that can take seconds for a large configuration and is
  // made on the pool, the events behind it held until it is ready.
  void take(engine::SharedEvent event, const std::shared_ptr<SessionCore>& self) {
    if (ended) return;
    if (encoding) {
      held.push_back(std::move(event));
      return;
    }
    if (!is_snapshot(event)) {
      push_event(std::move(event));
      return;
    }
    encoding = true;
    std::weak_ptr<SessionCore> weak = self;
    auto make_text = [event] { return &event->text(&event_envelope_text); };
    async_run_blocking(pool, std::move(make_text),
                       asio::bind_executor(ws.get_executor(), [weak, event](std::optional<const std::string*>) {
                         auto core = weak.lock();
                         if (!core) return;
                         core->encoding = false;
                         // Made by now; or, when the pool could not take it, made here.
                         core->push_event(event);
                         while (!core->encoding && !core->held.empty()) {
                           auto next = std::move(core->held.front());
                           core->held.pop_front();
                           core->take(std::move(next), core);
                         }
                         core->notify();
                       }));
  }
};

// The session as the host sees it: batches posted to the session's strand as the host
// hands them over. Once the session has ended the host drops it at its next batch.
class SessionSink final : public engine::EventSink {
 public:
  SessionSink(std::weak_ptr<SessionCore> core, asio::any_io_executor executor,
              std::shared_ptr<std::atomic<bool>> closed)
      : core_(std::move(core)), executor_(std::move(executor)), closed_(std::move(closed)) {}

  bool deliver(const engine::SharedEventBatch& batch) override {
    if (closed_->load()) return false;
    asio::post(executor_, [core = core_, batch] {
      auto session = core.lock();
      if (!session) return;
      session->started = true;
      for (const auto& event : *batch) session->take(event, session);
      session->notify();
    });
    return true;
  }

  void closed() override {
    asio::post(executor_, [core = core_] {
      if (auto session = core.lock()) {
        session->events_closed = true;
        session->notify();
      }
    });
  }

 private:
  std::weak_ptr<SessionCore> core_;
  asio::any_io_executor executor_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

asio::awaitable<void> wait_on(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_tuple);
}

// Hands the command to the engine; its reply is posted to the session's strand as the host
// produces it. No reply (the engine is gone) puts nothing: that request id goes unanswered.
void dispatch_command(engine::ClientMessage message, const WebState& state, const std::shared_ptr<SessionCore>& core) {
  std::weak_ptr<SessionCore> weak = core;
  auto executor = core->ws.get_executor();
  state.engine_sender.send_command(
      std::move(message),
      engine::Completion<engine::CommandReply>([weak, executor](std::optional<engine::CommandReply> reply) {
        if (!reply) return;
        asio::post(executor, [weak, reply = std::move(*reply)] {
          if (auto session = weak.lock()) session->push(Item{nullptr, nullptr, reply_envelope_text(reply), false});
        });
      }));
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
    if (core->ended) co_return;
    core->frame_waiting = true;
    core->ready.push_back(Item{nullptr, nullptr, beast::buffers_to_string(buffer.data()), true});
    buffer.consume(buffer.size());
    core->notify();
    // The next frame is read only once the loop has taken this one: a browser that sends
    // faster than its messages are answered is held back by its own connection.
    while (core->frame_waiting && !core->ended) co_await wait_on(core->handover);
  }
}

asio::awaitable<void> session_loop(std::shared_ptr<SessionCore> core, std::shared_ptr<WebState> state) {
  while (!core->ended) {
    if (core->reader_done) co_return;
    if (core->ready.empty()) {
      // The engine is gone: what it handed out has been sent, and nothing more will come.
      if (core->events_closed && !core->encoding) co_return;
      co_await wait_on(core->wake);
      continue;
    }
    Item item = std::move(core->ready.front());
    core->ready.pop_front();
    if (item.frame) {
      core->frame_waiting = false;
      core->handover.cancel();
      auto message = decode_client_message(item.own);
      if (message) {
        dispatch_command(std::move(*message), *state, core);
      } else {
        core->push(Item{nullptr, nullptr, error_envelope_text(message.error()), false});
      }
      continue;
    }
    const std::string_view text = item.text();
    auto [ec, size] = co_await core->ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    core->sent(text.size());
    if (ec) co_return;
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
  auto core = std::make_shared<SessionCore>(std::move(ws), pool);
  core->ws.text(true);
  state->engine_sender.subscribe(std::make_shared<SessionSink>(core, core->ws.get_executor(), core->closed));
  // The snapshot comes first, under the subscription's number; or the engine is gone.
  while (!core->started && !core->events_closed) co_await wait_on(core->wake);
  if (!core->started) {
    co_await close_without_code(core->ws);
    core->end();
    co_return;
  }
  asio::co_spawn(core->ws.get_executor(), session_reader(core), asio::detached);
  co_await session_loop(core, state);
  // The session drops the connection without a closing frame of its own.
  core->end();
}

}  // namespace

std::size_t live_sessions() { return g_live_sessions.load(); }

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
