// The WebSocket route: the upgrade of GET /api/ws and the session that follows it.
//
// A session subscribes to the engine with a sink of its own: the host thread posts every
// event batch to the session's strand as it produces it, the snapshot first under the
// subscription's number. Each decoded text frame hands its command to the engine with a
// completion that posts the reply to the same strand. Nothing waits on the engine and no
// thread belongs to a session: a thousand idle sessions are a thousand coroutines.
//
// Each event's text is made once (PublishedEvent::text) by the first session that needs it
// and shared by every other; a snapshot's text, which a large configuration makes slow, is
// made on the blocking pool, and the events behind it wait for it, so the order holds.
//
// One queue, served in the order its items became ready: event envelopes, reply envelopes,
// error envelopes and the frames from the browser; one send at a time. A reader coroutine
// hands over one frame at a time and reads the next only once the loop has taken it, so a
// read is never cancelled in the middle of a frame. Everything of one session runs on its
// connection's strand.
//
// Nothing is dropped for a slow browser, but a session whose outgoing bytes pass the bound of
// its Outbox (outbox.hpp) is ended. Every message goes out as one text frame.
//
// At most kSessionLimit sessions are open at once; the next upgrade is refused with 503 and
// kSessionLimitRefusal.
//
// The upgrade's own checks, RFC 6455's and the Origin's, are in upgrade.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "qmr-server/blocking.hpp"
#include "qmr-server/outbox.hpp"
#include "qmr-server/routes.hpp"
#include "qmr-server/upgrade.hpp"
#include "qmr-server/web_state.hpp"

namespace qmr::server {

inline constexpr std::size_t kSessionLimit = 1000;
inline constexpr std::string_view kSessionLimitRefusal = "troppe sessioni aperte";
inline constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;

// Sessions alive in this process (their state not yet freed), for tests and benchmarks.
std::size_t live_sessions();

// One of the kSessionLimit places, held from the upgrade to the session's end.
class SessionSlot {
 public:
  // Nothing when kSessionLimit sessions are open.
  static std::optional<SessionSlot> take(std::shared_ptr<WebState> state);
  SessionSlot(SessionSlot&& other) noexcept = default;
  SessionSlot& operator=(SessionSlot&&) = delete;
  ~SessionSlot();

 private:
  explicit SessionSlot(std::shared_ptr<WebState> state) : state_(std::move(state)) {}
  std::shared_ptr<WebState> state_;
};

// The route of GET /api/ws, handed to the route table with each exchange (routes.hpp
// `Exchange::websocket`): the upgrade's checks, a session slot (503 with
// kSessionLimitRefusal when none is free), then ws_handler. Nothing once the session has
// taken the connection over and ended it.
boost::asio::awaitable<std::optional<Response>> serve_ws(Exchange& exchange);

// Answers the upgrade (101) and runs the session to its end. A failed upgrade ends here.
boost::asio::awaitable<void> ws_handler(boost::beast::tcp_stream stream, http::request<http::empty_body> request,
                                        std::shared_ptr<WebState> state, BlockingPool& pool, SessionSlot slot);

}  // namespace qmr::server
