#include "qmr-engine/runtime.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "qmr-engine/engine_state.hpp"
#include "qmr-posix/thread_name.hpp"

namespace qmr::engine {

void EngineSender::stop() const { sender_.send(HostCommand{host::Stop{}}); }

Receiver<CommandReply> EngineSender::send_command(ClientMessage message) const {
  auto [reply_tx, reply_rx] = make_channel<CommandReply>();
  // On a failed send the message and its reply sender are dropped here, so the receiver
  // reports disconnected without ever holding a reply.
  sender_.send(HostCommand{host::Command{std::move(message), std::move(reply_tx)}});
  return std::move(reply_rx);
}

std::optional<Subscription> EngineSender::subscribe() const {
  auto [reply_tx, reply_rx] = make_channel<Subscription>();
  if (!sender_.send(HostCommand{host::Subscribe{std::move(reply_tx)}})) return std::nullopt;
  auto answer = reply_rx.recv();
  if (answer.status != RecvStatus::message) return std::nullopt;
  return std::move(*answer.value);
}

bool send_events(const Sender<NumberedEvent>& subscriber, const NumberedEvents& batch) {
  for (const auto& numbered : batch) {
    if (!subscriber.send(numbered)) return false;
  }
  return true;
}

void broadcast_events(std::vector<Sender<NumberedEvent>>& subscribers, const NumberedEvents& batch) {
  if (batch.empty()) return;
  std::vector<Sender<NumberedEvent>> kept;
  kept.reserve(subscribers.size());
  for (auto& subscriber : subscribers) {
    if (send_events(subscriber, batch)) kept.push_back(std::move(subscriber));
  }
  subscribers = std::move(kept);
}

void host_loop(EngineConfig config, Receiver<HostCommand> commands) {
  EngineState state(std::move(config));
  run_host_loop(state, commands);
  state.shutdown();
}

EngineHandle start_engine(EngineConfig config) {
  auto [tx, rx] = make_channel<HostCommand>();
  EngineHandle handle{EngineSender(std::move(tx)), {}};
  try {
    handle.thread = std::thread([config = std::move(config), rx = std::move(rx)]() mutable {
      posix::set_thread_name("qmr-host");
      try {
        host_loop(std::move(config), std::move(rx));
      } catch (const std::exception& e) {
        // A broken invariant ends the host thread; main's wait then ends too.
        std::fprintf(stderr, "%s\n", e.what());
      }
    });
  } catch (const std::system_error& e) {
    throw Fatal(fmt::format("host thread: {}", e.what()));
  }
  return handle;
}

}  // namespace qmr::engine
