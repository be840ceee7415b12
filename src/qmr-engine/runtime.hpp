// The engine's host thread and the handle through which every other thread reaches it.
//
// Threads: the host thread `qmr-host` owns the EngineState and is the only one that reads
// or changes it; main and the web server's blocking tasks talk to it only through the
// command channel (many senders, one receiver). Each command gets a one-shot reply channel;
// each subscriber gets its own unbounded event channel. Nothing here takes a lock of its own
// beyond the channels'.
//
// The loop interleaves messages with the scheduler tick on a fixed grid (250 ms): queued
// messages always come before the tick, missed ticks are dropped rather than caught up, and
// a command's events reach every subscriber before its reply is sent.
//
// A run thread that ends wakes the loop at once (RunEnded, sent through a WeakSender so
// that it never keeps the loop alive): the loop then drains the run messages as the
// tick's first step would, so a finished run is closed without waiting for the next tick.
// Everything else the tick does keeps the grid's rhythm.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "qmr-domain/fatal.hpp"
#include "qmr-domain/local_time.hpp"
#include "qmr-engine/channel.hpp"
#include "qmr-engine/command.hpp"
#include "qmr-engine/engine_config.hpp"
#include "qmr-engine/event.hpp"

namespace qmr::engine {

// The answer to a subscription: the new subscriber's event stream, the snapshot, and the
// number of the last event handed out before it (0 before the first): the first event on
// the stream carries that number plus 1.
struct Subscription {
  Receiver<NumberedEvent> events;
  Event snapshot;
  std::uint64_t seq = 0;
};

namespace host {
struct Command {
  ClientMessage message;
  Sender<CommandReply> reply;
};
struct Subscribe {
  Sender<Subscription> reply;
};
struct Stop {};
// A run thread has sent its last message.
struct RunEnded {};
}  // namespace host

using HostCommand = std::variant<host::Command, host::Subscribe, host::Stop, host::RunEnded>;

// A sender of the command channel with the operations that need nothing else; main keeps
// one inside the EngineHandle and the web server keeps its own copy.
class EngineSender {
 public:
  EngineSender() = default;
  explicit EngineSender(Sender<HostCommand> sender) : sender_(std::move(sender)) {}

  // Sends Stop; a failed send (the engine is gone) is ignored.
  void stop() const;
  // Returns the reply receiver at once; it reports disconnected when the engine is gone.
  Receiver<CommandReply> send_command(ClientMessage message) const;
  // Blocks until the host answers; nothing when the engine is gone. Never call it on an
  // asynchronous worker.
  std::optional<Subscription> subscribe() const;

 private:
  Sender<HostCommand> sender_;
};

struct EngineHandle {
  EngineSender sender;
  std::thread thread;  // the host thread; main joins it

  void stop() const { sender.stop(); }
  Receiver<CommandReply> send_command(ClientMessage message) const { return sender.send_command(std::move(message)); }
  std::optional<Subscription> subscribe() const { return sender.subscribe(); }
};

// Starts `qmr-host` running host_loop. A thread that cannot be created is a fatal stop
// ("host thread: <system text>").
EngineHandle start_engine(EngineConfig config);

// The host thread's body: builds the EngineState, runs the loop, shuts the state down.
void host_loop(EngineConfig config, Receiver<HostCommand> commands);

// Hands every event of the batch to one subscriber, in order; false at the first failed send.
bool send_events(const Sender<NumberedEvent>& subscriber, const NumberedEvents& batch);
// Hands the batch to every subscriber and drops those that are gone. An empty batch does nothing.
void broadcast_events(std::vector<Sender<NumberedEvent>>& subscribers, const NumberedEvents& batch);

struct HostLoopTiming {
  using Clock = std::chrono::steady_clock;
  Clock::duration tick_interval = std::chrono::milliseconds(250);
  // The monotonic clock the grid is laid on: steady_clock unless a test drives its own.
  // The wait itself is always real time: it lasts as long as the driven clock says is
  // left before the deadline, and a time-out is a tick only once that clock has reached it.
  std::function<Clock::time_point()> clock = nullptr;
};

// The loop itself over any state with the host's operations, so that its rules can be
// tested with a test state:
//   NumberedEvents tick(LocalDateTime, steady_clock::time_point);
//   std::pair<CommandReply, NumberedEvents> handle_command(ClientMessage, LocalDateTime);
//   Snapshot snapshot() const;   std::uint64_t event_counter() const;
// and, where the state has them:
//   NumberedEvents tick(LocalDateTime, time_point instant, time_point scheduled): the tick
//     also told the grid point it was due at, so that what it paces (the watchdog) keeps
//     the grid's rhythm whatever the small delay of each wake-up;
//   void set_run_waker(std::function<void()>): the call a run thread makes when it ends;
//   NumberedEvents drain_run_messages(LocalDateTime): what the loop does on that call.
// Returns on Stop or when every sender is gone; the caller then shuts the state down.
template <class State>
void run_host_loop(State& state, Receiver<HostCommand>& commands, HostLoopTiming timing = {}) {
  using Clock = std::chrono::steady_clock;
  const auto read_clock = [&timing] { return timing.clock ? timing.clock() : Clock::now(); };
  if constexpr (requires { state.set_run_waker(std::function<void()>{}); }) {
    state.set_run_waker([waker = commands.weak_sender()] { waker.send(HostCommand{host::RunEnded{}}); });
  }
  std::vector<Sender<NumberedEvent>> subscribers;
  auto deadline = read_clock();
  for (;;) {
    const auto before = read_clock();
    auto received = deadline <= before ? commands.try_recv() : commands.recv_until(Clock::now() + (deadline - before));
    if (received.status == RecvStatus::disconnected) return;
    if (received.status == RecvStatus::message) {
      HostCommand& message = *received.value;
      if (std::holds_alternative<host::Stop>(message)) return;
      if (auto* cmd = std::get_if<host::Command>(&message)) {
        auto [reply, events] = state.handle_command(std::move(cmd->message), local_now());
        broadcast_events(subscribers, events);
        cmd->reply.send(std::move(reply));  // the asker may be gone: ignored
      } else if (auto* sub = std::get_if<host::Subscribe>(&message)) {
        auto [events_tx, events_rx] = make_channel<NumberedEvent>();
        Subscription answer{std::move(events_rx),
                            Event{event::Snapshot{std::make_shared<const Snapshot>(state.snapshot())}},
                            state.event_counter()};
        if (sub->reply.send(std::move(answer))) subscribers.push_back(std::move(events_tx));
      } else if (std::holds_alternative<host::RunEnded>(message)) {
        if constexpr (requires { state.drain_run_messages(local_now()); }) {
          broadcast_events(subscribers, state.drain_run_messages(local_now()));
        }
      }
      continue;
    }
    if (read_clock() < deadline) continue;  // a driven clock that has not got there yet
    // The tick. The grid advances by one interval; a tick that starts more than one
    // interval late restarts the grid from its own start, so missed ticks are dropped.
    if (deadline > Clock::time_point::max() - timing.tick_interval) throw Fatal("host loop: deadline overflow");
    auto scheduled = deadline;
    deadline += timing.tick_interval;
    const auto instant = read_clock();
    if (deadline < instant) {
      deadline = instant + timing.tick_interval;
      scheduled = instant;
    }
    if constexpr (requires { state.tick(local_now(), instant, scheduled); }) {
      broadcast_events(subscribers, state.tick(local_now(), instant, scheduled));
    } else {
      broadcast_events(subscribers, state.tick(local_now(), instant));
    }
  }
}

}  // namespace qmr::engine
