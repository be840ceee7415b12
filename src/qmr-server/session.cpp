#include "qmr-server/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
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

#include "qmr-server/command_runner.hpp"
#include "qmr-server/json_decode.hpp"
#include "qmr-server/json_encode.hpp"
#include "qmr-server/outbox.hpp"

namespace qmr::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::size_t> g_live_sessions{0};

bool is_snapshot(const engine::SharedEvent& event) {
  return std::holds_alternative<engine::event::Snapshot>(event->event());
}

// Where a session stands. It waits for the snapshot first; the engine gone before it leaves
// nothing to send. Once open, the engine's end lets what it handed out go before the session
// ends; the browser's end (closing frame, end of stream, read error) stops it after the send
// under way, whatever is still queued.
enum class Phase {
  subscribing,  // waiting for the snapshot: it shows that the engine took the subscription
  refused,      // the engine went before the snapshot: a closing frame, then the end
  open,         // messages go both ways
  draining,     // the engine is gone: what it handed out goes out, then the session ends
  closing,      // the browser's side has ended: the loop stops after the send under way
  ended,        // the socket is closed and nothing is queued
};

// The loop takes from the outbox only while messages may go out.
bool serving(Phase phase) {
  switch (phase) {
    case Phase::open:
    case Phase::draining:
      return true;
    case Phase::subscribing:
    case Phase::refused:
    case Phase::closing:
    case Phase::ended:
      return false;
  }
  return false;
}

// All of one session's state; touched only on the connection's strand.
struct SessionCore {
  explicit SessionCore(WsStream stream, BlockingPool& blocking)
      : ws(std::move(stream)), pool(blocking), wake(ws.get_executor()), handover(ws.get_executor()) {
    ++g_live_sessions;
  }
  ~SessionCore() { --g_live_sessions; }

  WsStream ws;
  BlockingPool& pool;
  Phase phase = Phase::subscribing;
  Outbox outbox;
  std::deque<engine::SharedEvent> held;  // events behind a snapshot whose text is being made
  bool encoding = false;                 // a snapshot's text is being made on the pool
  bool frame_waiting = false;            // the reader's frame is in the outbox
  asio::steady_timer wake;               // cancelled when something may have become ready
  asio::steady_timer handover;           // cancelled when the loop has taken the frame
  // Read by the host thread through the sink, which must not touch anything else here.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

  void notify() { wake.cancel(); }

  // A batch has come: the first is the snapshot.
  void batch_came() {
    if (phase == Phase::subscribing) phase = Phase::open;
  }

  void engine_gone() {
    if (phase == Phase::subscribing) phase = Phase::refused;
    if (phase == Phase::open) phase = Phase::draining;
    notify();
  }

  void reader_done() {
    if (phase == Phase::open || phase == Phase::draining) phase = Phase::closing;
    notify();
  }

  void end() {
    if (phase == Phase::ended) return;
    phase = Phase::ended;
    closed->store(true);
    outbox.clear();
    held.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);  // ends a pending read or write
    wake.cancel();
    handover.cancel();
  }

  // A message the outbox refuses ends the session: the browser is not reading.
  void push(OutboxItem item) {
    if (phase == Phase::ended) return;
    if (!outbox.push_message(std::move(item))) {
      end();
      return;
    }
    notify();
  }

  // After the end the outbox is empty and counts nothing more.
  void sent() { outbox.sent(); }

  void push_event(engine::SharedEvent event) {
    const std::string& text = event->text(&event_envelope_text);
    push(OutboxItem{std::move(event), &text, {}, false, std::nullopt});
  }

  // Events go out in number order. Their text is made here, by the first session that
  // needs it, except a snapshot's: that can take seconds for a large configuration and is
  // made on the pool, the events behind it held until it is ready.
  void take(engine::SharedEvent event, const std::shared_ptr<SessionCore>& self) {
    if (phase == Phase::ended) return;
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
      session->batch_came();
      for (const auto& event : *batch) session->take(event, session);
      session->notify();
    });
    return true;
  }

  void closed() override {
    asio::post(executor_, [core = core_] {
      if (auto session = core.lock()) session->engine_gone();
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
          if (auto session = weak.lock()) session->push(OutboxItem::message(reply_envelope_text(reply)));
        });
      }));
}

asio::awaitable<void> session_reader(std::shared_ptr<SessionCore> core) {
  beast::flat_buffer buffer;
  while (core->phase != Phase::ended) {
    auto [ec, size] = co_await core->ws.async_read(buffer, use_tuple);
    if (ec) {
      core->reader_done();
      co_return;
    }
    if (!core->ws.got_text()) {  // binary frames carry nothing for us
      buffer.consume(buffer.size());
      continue;
    }
    if (core->phase == Phase::ended) co_return;
    core->frame_waiting = true;
    core->outbox.push_frame(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    core->notify();
    // The next frame is read only once the loop has taken this one: a browser that sends
    // faster than its messages are answered is held back by its own connection.
    while (core->frame_waiting && core->phase != Phase::ended) co_await wait_on(core->handover);
  }
}

asio::awaitable<void> session_loop(std::shared_ptr<SessionCore> core, std::shared_ptr<WebState> state) {
  while (serving(core->phase)) {
    if (core->outbox.empty()) {
      // The engine is gone: what it handed out has been sent, and nothing more will come.
      if (core->phase == Phase::draining && !core->encoding) co_return;
      co_await wait_on(core->wake);
      continue;
    }
    OutboxItem item = core->outbox.pop();
    if (item.frame) {
      core->frame_waiting = false;
      core->handover.cancel();
      auto message = decode_client_message(item.own);
      if (message) {
        dispatch_command(std::move(*message), *state, core);
      } else {
        core->push(OutboxItem::message(error_envelope_text(message.error())));
      }
      continue;
    }
    const std::string_view text = item.text();
    auto [ec, size] = co_await core->ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    core->sent();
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
  while (core->phase == Phase::subscribing) co_await wait_on(core->wake);
  if (core->phase == Phase::refused) {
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

asio::awaitable<std::optional<Response>> serve_ws(Exchange& exchange) {
  if (auto refusal = check_upgrade(exchange.parser.get())) co_return std::move(*refusal);
  auto slot = SessionSlot::take(exchange.state);
  if (!slot) co_return text_response(http::status::service_unavailable, kSessionLimitRefusal);
  http::request<http::empty_body> upgrade = exchange.parser.release();
  co_await ws_handler(std::move(exchange.stream), std::move(upgrade), std::move(exchange.state), exchange.pool,
                      std::move(*slot));
  co_return std::nullopt;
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
