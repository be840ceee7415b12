// The real engine state under the real host loop, with the loop's monotonic clock driven
// by the test so that nothing depends on how fast this machine is: a run is closed as soon
// as its thread ends (the clock is held, so no tick can do it), the progress of a run
// reaches subscribers as one event per job per tick, and the watchdog's STATUS keeps its
// interval although every tick reads a clock a little past its deadline.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "qmr-engine/clock_bounds.hpp"
#include "qmr-engine/runtime.hpp"
#include "qmr-test/wait.hpp"

namespace qmr::engine {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Reports two progress texts and succeeds.
transfer::TransferOutcome two_reports(const transfer::WorkItem&, const transfer::ProgressCallback& progress,
                                      const transfer::DetailCallback&) {
  progress(transfer::progress::Text{"first"});
  progress(transfer::progress::Text{"second"});
  return {"", {}, true};
}

// The engine state on the loop's own thread, as host_loop runs it, with a clock of the test's.
class HostLoopEngine : public test::EngineFixture {
 protected:
  std::thread thread;
  Sender<HostCommand> tx;

  // `body` runs the loop over the state it is given, whose runs are carried out by `runner`.
  template <class Body>
  void start(Body body, TransferRunner runner = nullptr) {
    auto [t, rx] = make_channel<HostCommand>();
    tx = std::move(t);
    thread = std::thread([this, body, runner, rx = std::move(rx)]() mutable {
      EngineState state(engine_config(runner));
      body(state, rx);
      state.shutdown();
    });
  }
  EngineSender sender() const { return EngineSender(tx); }
  ~HostLoopEngine() override {
    if (thread.joinable()) {
      sender().stop();
      thread.join();
    }
  }
};

std::string tag_of(const NumberedEvent& e) { return test::tag(e.second); }

TEST_F(HostLoopEngine, AFinishedRunIsClosedAtOnceAndItsLastProgressComesFirst) {
  auto job = make_job("j1", "Quick", 0, {make_transfer("/in/a", "", "", "/out/a")});
  job.days = 0;  // never due: only run_now starts it
  write_config({job});
  const auto held = Clock::now();
  start(
      [&](EngineState& state, Receiver<HostCommand>& rx) {
        // The grid's clock never moves: after the first tick no other one comes.
        run_host_loop(state, rx, HostLoopTiming{250ms, [held] { return held; }});
      },
      &two_reports);

  auto sub = sender().subscribe();
  ASSERT_TRUE(sub);
  auto reply = sender().send_command({1, command::RunNow{"j1"}}).recv_for(10s);
  ASSERT_EQ(reply.status, RecvStatus::message);
  ASSERT_TRUE(reply.value->result.has_value());

  NumberedEvents seen;
  for (int i = 0; i < 20; ++i) {
    auto got = sub->events.recv_for(10s);
    ASSERT_EQ(got.status, RecvStatus::message) << "the run was not closed without a tick";
    seen.push_back(std::move(*got.value));
    const auto* job_event = std::get_if<event::Job>(&seen.back().second);
    if (job_event != nullptr && seen.size() > 2 && !(*job_event).view->running) break;
  }
  std::vector<std::string> tags;
  for (const auto& e : seen) tags.push_back(tag_of(e));
  // The start (log, job), then the close: the run's latest progress once, END, the view.
  EXPECT_THAT(tags, ElementsAre("log", "job", "progress", "log", "job"));
  EXPECT_EQ(std::get<event::Progress>(seen[2].second).status, "second");
  EXPECT_THAT(std::get<event::Log>(seen[3].second).line.message, ::testing::StartsWith("COPY FILE END ["));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].first, sub->seq + 1 + i);
  EXPECT_THAT(read_file(paths.job_log_file("j1")), ::testing::HasSubstr("COPY FILE END\r\n"));
}

// A run that writes detail lines without a pause, far faster than the host can write them
// to its log, until the test lets it end.
std::atomic<bool> g_flood_stop{false};
std::atomic<long> g_flood_lines{0};
transfer::TransferOutcome flooding_runner(const transfer::WorkItem& item, const transfer::ProgressCallback& progress,
                                          const transfer::DetailCallback& details) {
  if (item.source != "/in/flood") return {"", {}, true};
  while (!g_flood_stop) {
    // A hundred lines a millisecond at most: more than the host writes, and a bounded
    // amount of memory for the lines it has not written yet.
    for (int i = 0; i < 100; ++i) {
      details("line " + std::to_string(++g_flood_lines));
      progress(transfer::progress::Bytes{static_cast<std::uint64_t>(g_flood_lines) * 1024, "[1 / 1]"});
    }
    std::this_thread::sleep_for(1ms);
  }
  return {"", {}, true};
}

// The grid's clock is the test's: the tick that falls due once the flood is going comes
// all the same, and starts the job whose slot has come, while the messages keep arriving.
TEST_F(HostLoopEngine, ADueJobStartsWhileRunMessagesArriveWithoutPause) {
  const auto wall = std::chrono::floor<std::chrono::milliseconds>(local_now());
  const std::int64_t slot = time_of_day_ms(wall) + 1500;
  if (slot + 5000 >= 86'400'000) GTEST_SKIP() << "too close to midnight for a slot today";
  auto flood = make_job("flood", "Flood", 0, {make_transfer("/in/flood", "", "", "/out/a")});
  flood.days = 0;  // only run_now starts it
  auto due = make_job("due", "Due", slot, {make_transfer("/in/b", "", "", "/out/b")});
  write_config({flood, due});
  g_flood_stop = false;
  g_flood_lines = 0;
  // Shared with the host loop's thread, which runs until the fixture stops it, after this
  // body has returned.
  const auto ticks_allowed = std::make_shared<std::atomic<int>>(1);
  const auto base_instant = Clock::now();
  start(
      [ticks_allowed, base_instant](EngineState& state, Receiver<HostCommand>& rx) {
        run_host_loop(state, rx, HostLoopTiming{250ms, [&] { return base_instant + ticks_allowed->load() * 250ms; }});
      },
      &flooding_runner);
  struct StopFlood {
    ~StopFlood() { g_flood_stop = true; }
  } stop_flood;

  auto sub = sender().subscribe();
  ASSERT_TRUE(sub);
  ASSERT_EQ(sender().send_command({1, command::RunNow{"flood"}}).recv_for(10s).status, RecvStatus::message);
  ASSERT_TRUE(qmr::test::eventually([] { return g_flood_lines > 10'000; }));
  // The slot has come by the wall clock; the grid's next deadline comes now.
  while (time_of_day_ms(local_now()) < slot + 100) std::this_thread::sleep_for(10ms);
  const long lines_before = g_flood_lines;
  *ticks_allowed = 2;
  // The window allows for a machine that the sanitizers and other builds slow: the flood
  // goes on as long as the test does, so a tick it starved would fail it all the same.
  const bool started = qmr::test::eventually(
      [&] { return read_file(paths.job_log_file("due")).find(" AUTOMATIC START AT ") != std::string::npos; }, 60s);
  EXPECT_TRUE(started) << "the due job did not start while the flood went on";
  EXPECT_GT(g_flood_lines.load(), lines_before);  // the flood never paused for it
  EXPECT_TRUE(qmr::test::eventually([&] { return read_file(paths.job_log_file("due")).find("COPY FILE END") != std::string::npos; }));
  g_flood_stop = true;
}

// A run that reports many times between ticks and then waits for the test.
std::atomic<int> g_reports_wanted{0};
std::atomic<int> g_reports_made{0};
transfer::TransferOutcome chatty_runner(const transfer::WorkItem&, const transfer::ProgressCallback& progress,
                                        const transfer::DetailCallback&) {
  const auto released = test::HeldRuns::current();
  for (int i = 0; i < 2000; ++i) {
    while (g_reports_made >= g_reports_wanted && !*released) std::this_thread::sleep_for(1ms);
    if (*released && g_reports_made >= g_reports_wanted) break;
    progress(transfer::progress::Bytes{static_cast<std::uint64_t>(g_reports_made + 1) * 1024, "[1 / 1]"});
    ++g_reports_made;
  }
  return {"", {}, true};
}

// Ticks by hand: each tick pushes at most one progress event per job, its latest text, and
// the run's status follows every report.
TEST_F(HostLoopEngine, ProgressReportsAreCoalescedPerTick) {
  write_config({make_job("j1", "Chatty", 0, {make_transfer("/in/a", "", "", "/out/a")})});
  EngineState state(engine_config(&chatty_runner));
  held.hold();
  g_reports_made = 0;
  g_reports_wanted = 0;
  const auto now = test::local_at(2026, 1, 5, 14);
  run(state, command::RunNow{"j1"}, now);

  auto wait_for_reports = [](int n) {
    g_reports_wanted = n;
    ASSERT_TRUE(qmr::test::eventually([n] { return g_reports_made >= n; }, 60s));
    ASSERT_EQ(g_reports_made, n);
  };
  auto progress_of = [](const NumberedEvents& events) {
    std::vector<std::string> out;
    for (const auto& [seq, e] : events) {
      if (const auto* p = std::get_if<event::Progress>(&e)) out.push_back(p->id + " " + p->status);
    }
    return out;
  };
  wait_for_reports(300);
  EXPECT_THAT(progress_of(state.tick(now, base)), ElementsAre("j1 300 KB [1 / 1]"));
  EXPECT_EQ(state.running().at("j1").status, "300 KB [1 / 1]");
  EXPECT_TRUE(progress_of(state.tick(now, base + 250ms)).empty());  // nothing new: nothing sent
  wait_for_reports(301);
  EXPECT_THAT(progress_of(state.tick(now, base + 500ms)), ElementsAre("j1 301 KB [1 / 1]"));

  // The last reports of a run that ends go out once, before its END.
  wait_for_reports(400);
  held.release();
  auto ended = finish_runs(state, now, base + 750ms);
  auto tags = test::tags(ended);
  ASSERT_THAT(tags, ElementsAre("progress", "log", "job"));
  EXPECT_THAT(progress_of(ended), ElementsAre("j1 400 KB [1 / 1]"));
}

// The watchdog under the loop: the clock reads a few milliseconds past each deadline, by a
// different amount every tick, as a real wake-up does. The clock stands where the ticks so
// far have brought it, so the loop never waits and runs 81 ticks (20 s) at once.
struct PacedEngine {
  EngineState& engine;
  EngineSender stopper;
  int stop_after = 0;
  int ticks = 0;

  NumberedEvents tick(LocalDateTime now, Clock::time_point instant, Clock::time_point scheduled) {
    auto events = engine.tick(now, instant, scheduled);
    if (++ticks == stop_after) stopper.stop();
    return events;
  }
  std::pair<CommandReply, NumberedEvents> handle_command(ClientMessage message, LocalDateTime now) {
    return engine.handle_command(std::move(message), now);
  }
  Snapshot snapshot() const { return engine.snapshot(); }
  std::uint64_t event_counter() const { return engine.event_counter(); }
  void set_run_waker(std::function<void()> waker) { engine.set_run_waker(std::move(waker)); }
  NumberedEvents drain_run_messages(LocalDateTime now) { return engine.drain_run_messages(now); }
};
static_assert(HostState<PacedEngine>);

TEST_F(HostLoopEngine, WatchdogStatusKeepsItsIntervalOnTheTickGrid) {
  struct Case {
    std::uint64_t interval;
    std::size_t statuses;  // in 20 s, counting the one at the start
  };
  for (const Case c : {Case{2000, 11}, Case{1000, 21}, Case{1500, 11}}) {
    SCOPED_TRACE(c.interval);
    UdpListener listener;
    write_config(std::vector<domain::Job>{},
                 config::WatchdogSettings{true, "127.0.0.1", listener.port(), c.interval, "L"});
    start([&](EngineState& state, Receiver<HostCommand>& rx) {
      PacedEngine paced{state, sender(), 81};
      const auto base_instant = Clock::now();
      auto clock = [&paced, base_instant] {
        const int n = paced.ticks;
        return base_instant + n * 250ms + std::chrono::milliseconds(n * 7 % 10);
      };
      run_host_loop(paced, rx, HostLoopTiming{250ms, clock});
    });
    thread.join();
    std::size_t statuses = 0;
    for (const auto& d : listener.drain()) statuses += d.text.starts_with("/COMMAND:STATUS") ? 1 : 0;
    EXPECT_EQ(statuses, c.statuses);
  }
}

}  // namespace
}  // namespace qmr::engine
