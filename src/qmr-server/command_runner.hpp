// The one way the web server carries out a command: `run_command` hands the ClientMessage to
// the engine (which never blocks) and waits for its reply on the blocking pool, so that no
// asynchronous worker ever waits on the engine. Used by the WebSocket session's command
// tasks and by the HTTP command route.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qmr-engine/command.hpp"
#include "qmr-engine/runtime.hpp"
#include "qmr-server/blocking.hpp"

namespace qmr::server {

// The engine's CommandReply, or nothing when the engine is gone (or the blocking task failed).
boost::asio::awaitable<std::optional<engine::CommandReply>> run_command(BlockingPool& pool,
                                                                        const engine::EngineSender& sender,
                                                                        engine::ClientMessage message);

// A subscription taken on the blocking pool; nothing when the engine is gone or the task failed.
boost::asio::awaitable<std::optional<engine::Subscription>> subscribe_blocking(BlockingPool& pool,
                                                                               const engine::EngineSender& sender);

}  // namespace qmr::server
