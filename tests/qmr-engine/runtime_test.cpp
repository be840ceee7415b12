// The host loop's own rules, with a test state in place of the engine: deadlines, a due
// tick before the rest of a backlog, events before replies, subscriber numbering and dropped subscribers.
#include "qmr-engine/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qmr-test/wait.hpp"

namespace qmr::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TestState {
  std::vector<Event> pending;
  std::uint64_t counter = 0;
  std::vector<Clock::time_point> ticks;
  std::vector<std::string> trace;  // "tick" / "cmd <id>" in the order carried out
  // What a test may poll while the loop runs: the trace itself is read only after the join.
  std::atomic<std::size_t> traced{0};
  bool tick_emits = false;
  std::function<void()> on_tick;

  NumberedEvents take() {
    NumberedEvents out;
    for (auto& e : pending) out.emplace_back(++counter, std::move(e));
    pending.clear();
    return out;
  }
  NumberedEvents tick(LocalDateTime, Clock::time_point instant, Clock::time_point /*scheduled*/) {
    ticks.push_back(instant);
    trace.push_back("tick");
    ++traced;
    if (on_tick) on_tick();
    if (tick_emits) pending.push_back(event::Progress{"tick", std::to_string(ticks.size())});
    return take();
  }
  std::pair<CommandReply, NumberedEvents> handle_command(ClientMessage message, LocalDateTime) {
    const auto& id = std::get<command::RunNow>(message.command).id;
    trace.push_back("cmd " + id);
    ++traced;
    pending.push_back(event::JobRemoved{id + "-a"});
    pending.push_back(event::JobRemoved{id + "-b"});
    return {CommandReply{message.request_id, Reply{reply::Done{}}}, take()};
  }
  Snapshot snapshot() const {
    Snapshot s;
    s.instance = "test";
    return s;
  }
  std::uint64_t event_counter() const { return counter; }
  // No runs here: the waker is never called, and nothing is there to drain.
  void set_run_waker(std::function<void()>) {}
  NumberedEvents drain_run_messages(LocalDateTime) { return {}; }
};
static_assert(HostState<TestState>);

ClientMessage run_now(std::uint64_t request, const std::string& id) { return {request, command::RunNow{id}}; }

std::string removed_id(const NumberedEvent& e) { return std::get<event::JobRemoved>(e.second).id; }

// The clock a test of the grid lays it on: it stands still until the test (or a tick
// standing for a slow one) moves it, so the instants of the ticks are exact whatever the
// machine's load. Its origin is the clock's epoch.
struct DrivenClock {
  std::atomic<Clock::time_point> now{Clock::time_point{}};
  void set(Clock::duration since_origin) { now = Clock::time_point{} + since_origin; }
  void advance(Clock::duration by) { now = now.load() + by; }
  std::function<Clock::time_point()> function() {
    return [this] { return now.load(); };
  }
};

// The ticks' instants since the driven clock's origin, in milliseconds.
std::vector<long> offsets_ms(const std::vector<Clock::time_point>& ticks) {
  std::vector<long> out;
  for (auto t : ticks)
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  return out;
}

// Runs the loop on its own thread for a test, with a short tick interval.
struct LoopUnderTest {
  TestState state;
  Sender<HostCommand> tx;
  std::thread thread;

  explicit LoopUnderTest(std::chrono::milliseconds interval = 20ms, std::function<void(TestState&)> prepare = {},
                         std::function<Clock::time_point()> clock = nullptr) {
    auto [t, rx] = make_channel<HostCommand>();
    tx = std::move(t);
    if (prepare) prepare(state);
    thread = std::thread([this, interval, clock = std::move(clock), rx = std::move(rx)]() mutable {
      run_host_loop(state, rx, HostLoopTiming{interval, std::move(clock)});
    });
  }
  EngineSender sender() const { return EngineSender(tx); }
  void stop_and_join() {
    sender().stop();
    thread.join();
  }
  ~LoopUnderTest() {
    if (thread.joinable()) stop_and_join();
  }
};

TEST(HostLoop, CommandEventsReachSubscribersBeforeTheReply) {
  LoopUnderTest loop;
  auto sub = loop.sender().subscribe();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->seq, 0u);
  EXPECT_EQ(std::get<event::Snapshot>(sub->snapshot).snapshot->instance, "test");

  auto reply = loop.sender().send_command(run_now(7, "x")).recv_for(5s);
  ASSERT_EQ(reply.status, RecvStatus::message);
  EXPECT_EQ(reply.value->request_id, 7u);
  // Both events were on the subscriber's channel before the reply was sent.
  auto first = sub->events.try_recv();
  auto second = sub->events.try_recv();
  ASSERT_EQ(first.status, RecvStatus::message);
  ASSERT_EQ(second.status, RecvStatus::message);
  EXPECT_EQ(first.value->first, 1u);
  EXPECT_EQ(removed_id(*first.value), "x-a");
  EXPECT_EQ(second.value->first, 2u);
}

TEST(HostLoop, BackToBackCommandsKeepTheirOrderAndLaterSubscribersContinueTheNumbering) {
  LoopUnderTest loop;
  auto early = loop.sender().subscribe();
  auto r1 = loop.sender().send_command(run_now(1, "one"));
  auto r2 = loop.sender().send_command(run_now(2, "two"));
  ASSERT_EQ(r2.recv_for(5s).status, RecvStatus::message);
  ASSERT_EQ(r1.recv_for(5s).status, RecvStatus::message);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(removed_id(*early->events.recv_for(5s).value));
  EXPECT_EQ(seen, (std::vector<std::string>{"one-a", "one-b", "two-a", "two-b"}));

  auto late = loop.sender().subscribe();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->seq, 4u);
  loop.sender().send_command(run_now(3, "three")).recv_for(5s);
  EXPECT_EQ(late->events.recv_for(5s).value->first, 5u);
}

TEST(HostLoop, GoneSubscriberIsDroppedWithoutLosingEventsForOthers) {
  LoopUnderTest loop;
  auto keeper = loop.sender().subscribe();
  {
    auto leaver = loop.sender().subscribe();
    ASSERT_TRUE(leaver);
  }  // its receiver is gone
  for (std::uint64_t i = 1; i <= 3; ++i) loop.sender().send_command(run_now(i, std::to_string(i))).recv_for(5s);
  for (std::uint64_t n = 1; n <= 6; ++n) {
    auto got = keeper->events.recv_for(5s);
    ASSERT_EQ(got.status, RecvStatus::message);
    EXPECT_EQ(got.value->first, n);
  }
}

// A sink as the web server's would be, recording what the host hands it.
struct RecordingSink final : EventSink {
  std::atomic<bool> accept{true};
  std::atomic<int> batches{0};
  std::atomic<bool> was_closed{false};
  std::vector<SharedEvent> events;  // read after the host has stopped
  bool deliver(const SharedEventBatch& batch) override {
    if (!accept) return false;
    ++batches;
    events.insert(events.end(), batch->begin(), batch->end());
    return true;
  }
  void closed() override { was_closed = true; }
};

TEST(HostLoop, SubscriptionWhoseAskerIsGoneAddsNoSubscriber) {
  LoopUnderTest loop;
  auto gone = std::make_shared<RecordingSink>();
  gone->accept = false;
  loop.sender().subscribe(gone);
  auto sub = loop.sender().subscribe();
  loop.sender().send_command(run_now(1, "a")).recv_for(5s);
  EXPECT_EQ(sub->events.recv_for(5s).value->first, 1u);
  EXPECT_TRUE(gone->was_closed);
  EXPECT_EQ(gone->batches, 0);
}

TEST(HostLoop, EverySubscriberSharesOneEventAndHearsTheEndOfTheEngine) {
  LoopUnderTest loop;
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  loop.sender().subscribe(a);
  loop.sender().subscribe(b);
  std::optional<CommandReply> reply;
  std::atomic<bool> answered{false};
  loop.sender().send_command(run_now(4, "x"), Completion<CommandReply>([&](std::optional<CommandReply> r) {
                               reply = std::move(r);
                               answered = true;
                             }));
  while (!answered) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(a->was_closed);
  loop.stop_and_join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->request_id, 4u);
  EXPECT_TRUE(a->was_closed);
  EXPECT_TRUE(b->was_closed);
  // The snapshot (under 0), then the command's two events: the same objects for both.
  ASSERT_EQ(a->events.size(), 3u);
  ASSERT_EQ(b->events.size(), 3u);
  EXPECT_EQ(a->events[0]->seq(), 0u);
  EXPECT_NE(a->events[0], b->events[0]);  // a snapshot of its own each
  EXPECT_EQ(a->events[1], b->events[1]);
  EXPECT_EQ(a->events[2]->seq(), 2u);
  int encoded = 0;
  static int* counter = nullptr;
  counter = &encoded;
  auto encode = [](std::uint64_t seq, const Event&) {
    ++*counter;
    return std::to_string(seq);
  };
  EXPECT_EQ(a->events[1]->text(encode), "1");
  EXPECT_EQ(b->events[1]->text(encode), "1");
  EXPECT_EQ(encoded, 1);
}

TEST(HostLoop, ASnapshotAloneTakesNoSubscription) {
  LoopUnderTest loop;
  auto [tx, rx] = make_channel<std::shared_ptr<const Snapshot>>();
  loop.sender().take_snapshot(Completion<std::shared_ptr<const Snapshot>>([tx = std::move(tx)](auto snapshot) {
    if (snapshot) tx.send(std::move(*snapshot));
  }));
  auto got = rx.recv_for(5s);
  ASSERT_EQ(got.status, RecvStatus::message);
  EXPECT_EQ((*got.value)->instance, "test");
}

TEST(HostLoop, EndedEngineGivesDisconnectedReceiversAndNoSubscription) {
  LoopUnderTest loop;
  loop.stop_and_join();
  EXPECT_EQ(loop.sender().send_command(run_now(1, "a")).recv_for(5s).status, RecvStatus::disconnected);
  EXPECT_FALSE(loop.sender().subscribe().has_value());
  // The asynchronous forms hear at once that nothing will come.
  bool nothing = false;
  loop.sender().send_command(run_now(2, "b"),
                             Completion<CommandReply>([&](std::optional<CommandReply> r) { nothing = !r; }));
  EXPECT_TRUE(nothing);
  auto sink = std::make_shared<RecordingSink>();
  loop.sender().subscribe(sink);
  EXPECT_TRUE(sink->was_closed);
}

TEST(HostLoop, ATickDueDuringABacklogComesBeforeTheRestOfIt) {
  // The second tick waits until the test has queued five commands behind it and moved the
  // clock past the next deadline: one command goes first, so that slow ticks cannot starve
  // commands, then the tick that is due, then the rest of the backlog, the next deadline
  // (300) being still ahead.
  DrivenClock clock;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  LoopUnderTest loop(
      100ms,
      [&](TestState& s) {
        s.on_tick = [&s, &inside, &release] {
          if (s.ticks.size() != 2) return;
          inside = true;
          while (!release) std::this_thread::sleep_for(1ms);
        };
      },
      clock.function());
  ASSERT_TRUE(test::eventually([&] { return loop.state.traced >= 1; }, 60s));
  clock.set(100ms);
  while (!inside) std::this_thread::sleep_for(1ms);
  std::vector<Receiver<CommandReply>> replies;
  for (int i = 0; i < 5; ++i) replies.push_back(loop.sender().send_command(run_now(i, "b" + std::to_string(i))));
  clock.set(250ms);
  release = true;
  for (auto& r : replies) ASSERT_EQ(r.recv_for(60s).status, RecvStatus::message);
  loop.stop_and_join();
  const std::vector<std::string> expected{"tick", "tick", "cmd b0", "tick", "cmd b1", "cmd b2", "cmd b3", "cmd b4"};
  EXPECT_EQ(loop.state.trace, expected);
  EXPECT_EQ(offsets_ms(loop.state.ticks), (std::vector<long>{0, 100, 250}));
}

TEST(HostLoop, TicksStayOnTheGridAndASlowTickIsFollowedAtOnce) {
  // Interval 100 ms; the second tick costs 160 ms, so the third starts at once (its
  // deadline passed) with the clock where the slow tick left it, and the grid holds: the
  // fourth comes at 300, where a fresh interval from the third would wait for 360.
  DrivenClock clock;
  LoopUnderTest loop(
      100ms,
      [&clock](TestState& s) {
        s.on_tick = [&s, &clock] {
          if (s.ticks.size() == 2) clock.advance(160ms);
        };
      },
      clock.function());
  ASSERT_TRUE(test::eventually([&] { return loop.state.traced >= 1; }, 60s));
  clock.set(100ms);
  ASSERT_TRUE(test::eventually([&] { return loop.state.traced >= 3; }, 60s)) << "no tick straight after the slow one";
  clock.set(300ms);
  ASSERT_TRUE(test::eventually([&] { return loop.state.traced >= 4; }, 60s)) << "the fourth tick left the grid";
  loop.stop_and_join();
  EXPECT_EQ(offsets_ms(loop.state.ticks), (std::vector<long>{0, 100, 260, 300}));
}

TEST(HostLoop, ATickMoreThanAnIntervalLateRestartsTheGridInsteadOfCatchingUp) {
  // The second tick takes 300 ms (six intervals of 50 ms): the third follows at once, then
  // a command is answered with no burst of missed ticks before it, and the fourth tick
  // comes a whole interval after the third.
  DrivenClock clock;
  LoopUnderTest loop(
      50ms,
      [&clock](TestState& s) {
        s.on_tick = [&s, &clock] {
          if (s.ticks.size() == 2) clock.advance(300ms);
        };
      },
      clock.function());
  ASSERT_TRUE(test::eventually([&] { return loop.state.traced >= 1; }, 60s));
  clock.set(50ms);
  ASSERT_TRUE(test::eventually([&] { return loop.state.traced >= 3; }, 60s)) << "no tick straight after the slow one";
  ASSERT_EQ(loop.sender().send_command(run_now(1, "a")).recv_for(60s).status, RecvStatus::message);
  clock.set(400ms);
  ASSERT_TRUE(test::eventually([&] { return loop.state.traced >= 5; }, 60s)) << "no tick an interval after the third";
  loop.stop_and_join();
  EXPECT_EQ(loop.state.trace, (std::vector<std::string>{"tick", "tick", "tick", "cmd a", "tick"}));
  EXPECT_EQ(offsets_ms(loop.state.ticks), (std::vector<long>{0, 50, 350, 400}));
}

TEST(BroadcastEvents, EmptyBatchKeepsEvenGoneSubscribers) {
  auto sink = std::make_shared<RecordingSink>();
  sink->accept = false;
  std::vector<Subscriber> subscribers;
  subscribers.emplace_back(sink);
  broadcast_events(subscribers, {});
  EXPECT_EQ(subscribers.size(), 1u);
  EXPECT_FALSE(sink->was_closed);
  broadcast_events(subscribers, {{1, Event{event::JobRemoved{"x"}}}});
  EXPECT_TRUE(subscribers.empty());
  EXPECT_TRUE(sink->was_closed);
}

}  // namespace
}  // namespace qmr::engine
