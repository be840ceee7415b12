// EngineState::handle_command: the commands of the page and of programs. A first form that
// refuses every command until the commands are built.
#include "qmr-engine/engine_state.hpp"

namespace qmr::engine {

std::pair<CommandReply, NumberedEvents> EngineState::handle_command(ClientMessage message, LocalDateTime) {
  CommandReply reply{message.request_id, std::unexpected(Rejection{rejection::Internal{"not available yet"}})};
  return {std::move(reply), take_events()};
}

}  // namespace qmr::engine
