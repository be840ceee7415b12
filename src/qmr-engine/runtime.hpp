// The engine's host thread and the handle through which every other thread reaches it.
//
// Threads: the host thread `qmr-host` owns the EngineState and is the only one that reads
// or changes it; main and the web server talk to it only through the command channel (many
// senders, one receiver). Nothing waits on the host unless it chooses to: the host hands
// each command's reply to a Completion and each event batch to every subscriber's
// EventSink, on its own thread, as it produces them. Whoever asked decides what happens
// next: the web server posts to the asking session's strand, a test or main waits on a
// channel (the blocking forms of EngineSender below). Nothing here takes a lock of its own
// beyond the channels' and the once-only text of a published event.
//
// The loop interleaves messages with the scheduler tick on a fixed grid (250 ms): once the
// tick's deadline has come the tick runs before any further message, and after each tick at
// least one message queued by then is carried out before the next, so that neither a flood
// of messages (a thousand runs ending) starves the tick, whose due jobs have a window of a
// few seconds, nor ticks slower than the grid starve the commands. Missed ticks are dropped
// rather than caught up, and a command's events reach every subscriber before its reply is
// handed over.
//
// Events leave the host once: each numbered event becomes one PublishedEvent, shared by
// every subscriber; its text is made by the first subscriber that needs it and shared by
// all after (PublishedEvent::text).
//
// A run thread that ends wakes the loop at once (RunEnded, sent through a WeakSender so
// that it never keeps the loop alive): the loop then drains the run messages as the
// tick's first step would, so a finished run is closed without waiting for the next tick
// (its END only once the statistics hold its start).
// Everything else the tick does keeps the grid's rhythm.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
#include "qmr-engine/overloaded.hpp"

namespace qmr::engine {

// A one-shot completion: called exactly once, with the value, or with nothing when the
// value will never come (the message carrying it was dropped with the engine's channel, or
// the host ended first). Whoever gets the value decides where it goes from there; the call
// runs on the thread that hands it over (the host, or the sender whose send failed).
template <class T>
class Completion {
 public:
  using Handler = std::move_only_function<void(std::optional<T>)>;
  Completion() = default;
  explicit Completion(Handler handler) : handler_(std::move(handler)) {}
  Completion(Completion&& other) noexcept : handler_(std::exchange(other.handler_, nullptr)) {}
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      handler_ = std::exchange(other.handler_, nullptr);
    }
    return *this;
  }
  ~Completion() { finish(std::nullopt); }

  void operator()(T value) { finish(std::optional<T>(std::move(value))); }

 private:
  void finish(std::optional<T> value) {
    if (!handler_) return;
    auto handler = std::exchange(handler_, nullptr);
    handler(std::move(value));
  }
  Handler handler_;
};

// One numbered event as it leaves the host, shared by every subscriber. Its text (the
// envelope the web server sends) is made once, by whoever first asks for it, and the same
// text serves every later caller; a caller that comes while it is being made waits for it.
class PublishedEvent {
 public:
  using Encoder = std::string (*)(std::uint64_t seq, const Event& event);
  PublishedEvent(std::uint64_t seq, Event event) : seq_(seq), event_(std::move(event)) {}

  std::uint64_t seq() const { return seq_; }
  const Event& event() const { return event_; }
  NumberedEvent numbered() const { return {seq_, event_}; }

  const std::string& text(Encoder encode) const {
    std::call_once(once_, [&] { text_ = encode(seq_, event_); });
    return text_;
  }

 private:
  std::uint64_t seq_;
  Event event_;
  mutable std::once_flag once_;
  mutable std::string text_;
};

using SharedEvent = std::shared_ptr<const PublishedEvent>;
using EventBatch = std::vector<SharedEvent>;
using SharedEventBatch = std::shared_ptr<const EventBatch>;

// A subscriber's end of the event stream. The host calls it on its own thread, so it must
// never wait: it hands the batch on (posts it) and returns.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // First the snapshot alone, under the number of the last event handed out before it (0
  // before the first), then every later batch in number order. False when the subscriber
  // is gone: the host drops it then and there.
  virtual bool deliver(const SharedEventBatch& batch) = 0;
  // Nothing more will come: the engine is gone (or never took the subscription).
  virtual void closed() = 0;
};

// The host's hold on one sink: whenever it is let go (dropped as gone, with the list at the
// loop's end, or with a message the engine never took), the sink hears `closed`.
class Subscriber {
 public:
  Subscriber() = default;
  explicit Subscriber(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}
  Subscriber(Subscriber&& other) noexcept = default;
  Subscriber& operator=(Subscriber&& other) noexcept {
    if (this != &other) {
      release();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  ~Subscriber() { release(); }

  bool deliver(const SharedEventBatch& batch) const { return sink_ && sink_->deliver(batch); }

 private:
  void release() {
    if (auto sink = std::move(sink_)) sink->closed();
  }
  std::shared_ptr<EventSink> sink_;
};

// The answer to a blocking subscription: the new subscriber's event stream, the snapshot,
// and the number of the last event handed out before it (0 before the first): the first
// event on the stream carries that number plus 1.
struct Subscription {
  Receiver<NumberedEvent> events;
  Event snapshot;
  std::uint64_t seq = 0;
};

namespace host {
struct Command {
  ClientMessage message;
  Completion<CommandReply> reply;
};
struct Subscribe {
  Subscriber subscriber;
};
// The snapshot alone, for one answer (GET /api/snapshot): no subscription, no number.
struct TakeSnapshot {
  Completion<std::shared_ptr<const Snapshot>> reply;
};
struct Stop {};
// A run thread has sent its last message.
struct RunEnded {};
}  // namespace host

using HostCommand = std::variant<host::Command, host::Subscribe, host::TakeSnapshot, host::Stop, host::RunEnded>;

// A sender of the command channel with the operations that need nothing else; main keeps
// one inside the EngineHandle and the web server keeps its own copy.
class EngineSender {
 public:
  EngineSender() = default;
  explicit EngineSender(Sender<HostCommand> sender) : sender_(std::move(sender)) {}

  // Sends Stop; a failed send (the engine is gone) is ignored.
  void stop() const;

  // Never wait: the completion or sink is called by the host thread (or at once, with
  // nothing or `closed`, when the engine is gone).
  void send_command(ClientMessage message, Completion<CommandReply> reply) const;
  void subscribe(std::shared_ptr<EventSink> sink) const;
  void take_snapshot(Completion<std::shared_ptr<const Snapshot>> reply) const;

  // Blocking forms over channels, for main, tests and tools; never call them on an
  // asynchronous worker. The reply receiver comes back at once and reports disconnected
  // when the engine is gone; subscribe waits for the answer, nothing when the engine is gone.
  Receiver<CommandReply> send_command(ClientMessage message) const;
  std::optional<Subscription> subscribe() const;

 private:
  Sender<HostCommand> sender_;
};

struct EngineHandle {
  EngineSender sender;
  std::thread thread;  // the host thread; main joins it
  // Set by the host thread when it ends by a fatal stop (or any exception it let out), so
  // that main can end the process with a code that a service manager sees as a failure.
  std::shared_ptr<std::atomic<bool>> ended_by_fatal = std::make_shared<std::atomic<bool>>(false);

  void stop() const { sender.stop(); }
  Receiver<CommandReply> send_command(ClientMessage message) const { return sender.send_command(std::move(message)); }
  std::optional<Subscription> subscribe() const { return sender.subscribe(); }
};

// Starts `qmr-host` running host_loop. A thread that cannot be created is a fatal stop
// ("host thread: <system text>"). A host thread that ends by an exception writes its text
// to standard error and sets `ended_by_fatal` before it ends.
EngineHandle start_engine(EngineConfig config);

// The host thread's body: builds the EngineState, runs the loop, shuts the state down.
void host_loop(EngineConfig config, Receiver<HostCommand> commands);

// Publishes the batch once and hands it to every subscriber, in list order, dropping those
// that are gone. An empty batch does nothing.
void broadcast_events(std::vector<Subscriber>& subscribers, NumberedEvents batch);

struct HostLoopTiming {
  using Clock = std::chrono::steady_clock;
  Clock::duration tick_interval = std::chrono::milliseconds(250);
  // The monotonic clock the grid is laid on: steady_clock unless a test drives its own.
  // The wait itself is always real time: it lasts as long as the driven clock says is
  // left before the deadline, and a time-out is a tick only once that clock has reached it.
  std::function<Clock::time_point()> clock = nullptr;
};

// What the host loop calls on the state it runs, and nothing else, so that its rules can
// be tested with a state of the test's own. Every operation is required: a state that
// lacks one (or has it under another name) does not compile, rather than run a loop that
// leaves something out.
//   set_run_waker: the call a run thread makes when it ends;
//   drain_run_messages: what the loop does on that call;
//   handle_command, snapshot, event_counter: for the commands and subscriptions;
//   tick(now, instant, scheduled): the tick, also told the grid point it was due at, so
//     that what it paces (the watchdog) keeps the grid's rhythm whatever the small delay
//     of each wake-up.
template <class State>
concept HostState = requires(State& state, const State& view, ClientMessage message, LocalDateTime now,
                             std::chrono::steady_clock::time_point instant, std::function<void()> waker) {
  state.set_run_waker(std::move(waker));
  { state.drain_run_messages(now) } -> std::convertible_to<NumberedEvents>;
  { state.handle_command(std::move(message), now) } -> std::same_as<std::pair<CommandReply, NumberedEvents>>;
  { state.tick(now, instant, instant) } -> std::convertible_to<NumberedEvents>;
  { view.snapshot() } -> std::convertible_to<Snapshot>;
  { view.event_counter() } -> std::convertible_to<std::uint64_t>;
};

// What the loop does after one message: go on, or return (Stop).
enum class HostStep { go_on, stop };

// One handler for each kind of message: a kind added to HostCommand without its handler
// here does not compile.
template <HostState State>
HostStep carry_out(State& state, std::vector<Subscriber>& subscribers, HostCommand& message) {
  return std::visit(
      Overloaded{
          [&](host::Command& cmd) {
            auto [reply, events] = state.handle_command(std::move(cmd.message), local_now());
            broadcast_events(subscribers, std::move(events));
            cmd.reply(std::move(reply));  // the asker may be gone: its completion sees to that
            return HostStep::go_on;
          },
          [&](host::Subscribe& sub) {
            // The snapshot goes under the number of the last event handed out, which it
            // already shows: the first batch the new subscriber gets starts one above it.
            auto snapshot = std::make_shared<const EventBatch>(EventBatch{std::make_shared<const PublishedEvent>(
                state.event_counter(), Event{event::Snapshot{std::make_shared<const Snapshot>(state.snapshot())}})});
            if (sub.subscriber.deliver(snapshot)) subscribers.push_back(std::move(sub.subscriber));
            return HostStep::go_on;
          },
          [&](host::TakeSnapshot& take) {
            take.reply(std::make_shared<const Snapshot>(state.snapshot()));
            return HostStep::go_on;
          },
          [](host::Stop&) { return HostStep::stop; },
          [&](host::RunEnded&) {
            broadcast_events(subscribers, state.drain_run_messages(local_now()));
            return HostStep::go_on;
          },
      },
      message);
}

// The loop itself. Returns on Stop or when every sender is gone; the caller then shuts
// the state down.
template <HostState State>
void run_host_loop(State& state, Receiver<HostCommand>& commands, HostLoopTiming timing = {}) {
  using Clock = std::chrono::steady_clock;
  const auto read_clock = [&timing] { return timing.clock ? timing.clock() : Clock::now(); };
  state.set_run_waker([waker = commands.weak_sender()] { waker.send(HostCommand{host::RunEnded{}}); });
  // Declared before anything that may throw out of the loop: a host that ends, however it
  // ends, tells every subscriber that nothing more will come.
  std::vector<Subscriber> subscribers;
  // Messages taken from the channel and not yet carried out, in order: everything that was
  // queued when the loop last looked. Dropped with the loop (Stop, an exception), they tell
  // their askers that nothing will come.
  std::deque<HostCommand> batch;
  bool served_since_tick = true;
  auto deadline = read_clock();
  for (;;) {
    if (batch.empty()) {
      const auto before = read_clock();
      auto received =
          deadline <= before ? commands.try_recv() : commands.recv_until(Clock::now() + (deadline - before));
      if (received.status == RecvStatus::disconnected) return;
      if (received.status == RecvStatus::message) {
        batch.push_back(std::move(*received.value));
        for (auto& more : commands.take_queued()) batch.push_back(std::move(more));
      }
    }
    const bool due = read_clock() >= deadline;
    if (!batch.empty() && (!due || !served_since_tick)) {
      HostCommand message = std::move(batch.front());
      batch.pop_front();
      served_since_tick = true;
      if (carry_out(state, subscribers, message) == HostStep::stop) return;
      continue;
    }
    if (!due) continue;  // a driven clock that has not got there yet
    served_since_tick = false;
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
    broadcast_events(subscribers, state.tick(local_now(), instant, scheduled));
  }
}

}  // namespace qmr::engine
