// The host thread's state. This first form holds only what the host loop needs to run;
// the engine's jobs, runs, logs and commands fill it in.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "qmr-engine/command.hpp"
#include "qmr-engine/engine_config.hpp"
#include "qmr-engine/event.hpp"

namespace qmr::engine {

class EngineState {
 public:
  explicit EngineState(EngineConfig config);

  NumberedEvents tick(LocalDateTime now, std::chrono::steady_clock::time_point instant);
  std::pair<CommandReply, NumberedEvents> handle_command(ClientMessage message, LocalDateTime now);
  Snapshot snapshot() const;
  void shutdown();

  // Numbers the pending events (one counter for the process's life, from 1) and takes them.
  NumberedEvents take_events();
  std::uint64_t event_counter() const { return event_counter_; }

 private:
  EngineConfig engine_config_;
  std::vector<Event> pending_events_;
  std::uint64_t event_counter_ = 0;
};

}  // namespace qmr::engine
