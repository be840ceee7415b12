#include "qmr-engine/engine_state.hpp"

namespace qmr::engine {

EngineState::EngineState(EngineConfig config) : engine_config_(std::move(config)) {}

NumberedEvents EngineState::tick(LocalDateTime, std::chrono::steady_clock::time_point) { return take_events(); }

std::pair<CommandReply, NumberedEvents> EngineState::handle_command(ClientMessage message, LocalDateTime) {
  CommandReply reply{message.request_id, std::unexpected(Rejection{rejection::Internal{"not available yet"}})};
  return {std::move(reply), take_events()};
}

Snapshot EngineState::snapshot() const {
  Snapshot snap;
  snap.instance = engine_config_.paths.instance;
  return snap;
}

void EngineState::shutdown() { pending_events_.clear(); }

NumberedEvents EngineState::take_events() {
  NumberedEvents numbered;
  numbered.reserve(pending_events_.size());
  for (auto& event : pending_events_) numbered.emplace_back(++event_counter_, std::move(event));
  pending_events_.clear();
  return numbered;
}

}  // namespace qmr::engine
