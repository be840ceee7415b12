// How the HTTP routes wait for the engine without a thread waiting: `run_command` hands the
// ClientMessage to the engine with a completion that resumes the calling coroutine on its
// own executor once the host thread has produced the reply; `take_snapshot` does the same
// for a snapshot alone. The WebSocket session hands its commands over the same way
// (session.cpp), its replies posted to its strand.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qmr-engine/command.hpp"
#include "qmr-engine/runtime.hpp"

namespace qmr::server {

// The engine's CommandReply, or nothing when the engine is gone.
boost::asio::awaitable<std::optional<engine::CommandReply>> run_command(const engine::EngineSender& sender,
                                                                        engine::ClientMessage message);

// The current snapshot, or nothing when the engine is gone. No subscription is taken.
boost::asio::awaitable<std::optional<std::shared_ptr<const engine::Snapshot>>> take_snapshot(
    const engine::EngineSender& sender);

}  // namespace qmr::server
