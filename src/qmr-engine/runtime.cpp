#include "qmr-engine/runtime.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "qmr-engine/engine_state.hpp"
#include "qmr-posix/thread_name.hpp"

namespace qmr::engine {

void EngineSender::stop() const { sender_.send(HostCommand{host::Stop{}}); }

// On a failed send the message is dropped here, and with it the completion or subscriber,
// which then report that nothing will come.
void EngineSender::send_command(ClientMessage message, Completion<CommandReply> reply) const {
  sender_.send(HostCommand{host::Command{std::move(message), std::move(reply)}});
}

void EngineSender::subscribe(std::shared_ptr<EventSink> sink) const {
  sender_.send(HostCommand{host::Subscribe{Subscriber(std::move(sink))}});
}

void EngineSender::take_snapshot(Completion<std::shared_ptr<const Snapshot>> reply) const {
  sender_.send(HostCommand{host::TakeSnapshot{std::move(reply)}});
}

Receiver<CommandReply> EngineSender::send_command(ClientMessage message) const {
  auto [reply_tx, reply_rx] = make_channel<CommandReply>();
  // Nothing (the engine is gone) drops the sender, so the receiver reports disconnected.
  send_command(std::move(message), Completion<CommandReply>([tx = std::move(reply_tx)](std::optional<CommandReply> reply) {
                 if (reply) tx.send(std::move(*reply));
               }));
  return std::move(reply_rx);
}

namespace {

// The blocking subscription's sink: the snapshot answers the subscription, every later
// event goes into the subscriber's channel. Called on the host thread only, except for a
// `closed` from a sender whose message the engine never took, before any delivery.
class ChannelSink final : public EventSink {
 public:
  ChannelSink(Sender<Subscription> answer, Sender<NumberedEvent> events, Receiver<NumberedEvent> receiver)
      : answer_(std::move(answer)), events_(std::move(events)), receiver_(std::move(receiver)) {}

  bool deliver(const SharedEventBatch& batch) override {
    if (answer_.valid()) {
      Subscription subscription{std::move(receiver_), batch->front()->event(), batch->front()->seq()};
      const bool taken = answer_.send(std::move(subscription));
      answer_ = Sender<Subscription>();
      return taken;
    }
    for (const auto& published : *batch) {
      if (!events_.send(published->numbered())) return false;
    }
    return true;
  }
  // The stream's sender goes, so its receiver reports disconnected; an unanswered
  // subscription's answer sender goes too, so its asker sees nothing.
  void closed() override {
    answer_ = Sender<Subscription>();
    events_ = Sender<NumberedEvent>();
  }

 private:
  Sender<Subscription> answer_;
  Sender<NumberedEvent> events_;
  Receiver<NumberedEvent> receiver_;  // handed over with the answer
};

}  // namespace

std::optional<Subscription> EngineSender::subscribe() const {
  auto [reply_tx, reply_rx] = make_channel<Subscription>();
  auto [events_tx, events_rx] = make_channel<NumberedEvent>();
  subscribe(std::make_shared<ChannelSink>(std::move(reply_tx), std::move(events_tx), std::move(events_rx)));
  auto answer = reply_rx.recv();
  if (answer.status != RecvStatus::message) return std::nullopt;
  return std::move(*answer.value);
}

void broadcast_events(std::vector<Subscriber>& subscribers, NumberedEvents batch) {
  if (batch.empty()) return;
  auto published = std::make_shared<EventBatch>();
  published->reserve(batch.size());
  for (auto& [seq, event] : batch) published->push_back(std::make_shared<const PublishedEvent>(seq, std::move(event)));
  const SharedEventBatch shared = std::move(published);
  std::erase_if(subscribers, [&](const Subscriber& subscriber) { return !subscriber.deliver(shared); });
}

static_assert(HostState<EngineState>);

void host_loop(EngineConfig config, Receiver<HostCommand> commands) {
  EngineState state(std::move(config));
  run_host_loop(state, commands);
  state.shutdown();
}

EngineHandle start_engine(EngineConfig config) {
  auto [tx, rx] = make_channel<HostCommand>();
  EngineHandle handle{EngineSender(std::move(tx)), {}};
  try {
    handle.thread = std::thread([config = std::move(config), rx = std::move(rx), fatal = handle.ended_by_fatal]() mutable {
      posix::set_thread_name("qmr-host");
      try {
        host_loop(std::move(config), std::move(rx));
      } catch (const std::exception& e) {
        // A broken invariant ends the host thread; main's wait then ends too, and the
        // process's exit code says that it failed.
        std::fprintf(stderr, "%s\n", e.what());
        fatal->store(true);
      }
    });
  } catch (const std::system_error& e) {
    throw Fatal(fmt::format("host thread: {}", e.what()));
  }
  return handle;
}

}  // namespace qmr::engine
