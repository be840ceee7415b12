// The host loop's own costs: a command's round trip through the command channel to its
// reply, and one event fanned out to many subscribers. A bench state stands in for the
// engine so that only the loop and the channels are measured.
#include <benchmark/benchmark.h>

#include <functional>
#include <thread>

#include "qmr-engine/runtime.hpp"

namespace {

using namespace qmr::engine;

struct BenchState {
  std::vector<Event> pending;
  std::uint64_t counter = 0;
  bool emit = false;
  NumberedEvents take() {
    NumberedEvents out;
    for (auto& e : pending) out.emplace_back(++counter, std::move(e));
    pending.clear();
    return out;
  }
  NumberedEvents tick(qmr::LocalDateTime, std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point) {
    return take();
  }
  std::pair<CommandReply, NumberedEvents> handle_command(ClientMessage m, qmr::LocalDateTime) {
    if (emit) pending.push_back(event::Progress{"job", "12 KB [1 / 3]"});
    return {CommandReply{m.request_id, Reply{reply::Done{}}}, take()};
  }
  Snapshot snapshot() const { return {}; }
  std::uint64_t event_counter() const { return counter; }
  // No runs here: the waker is never called, and nothing is there to drain.
  void set_run_waker(std::function<void()>) {}
  NumberedEvents drain_run_messages(qmr::LocalDateTime) { return {}; }
};
static_assert(HostState<BenchState>);

struct Loop {
  BenchState state;
  Sender<HostCommand> tx;
  std::thread thread;
  explicit Loop(bool emit) {
    state.emit = emit;
    auto [t, rx] = make_channel<HostCommand>();
    tx = std::move(t);
    thread = std::thread([this, rx = std::move(rx)]() mutable { run_host_loop(state, rx); });
  }
  ~Loop() {
    EngineSender(tx).stop();
    thread.join();
  }
};

void BM_CommandRoundTrip(benchmark::State& st) {
  Loop loop(false);
  EngineSender sender(loop.tx);
  std::uint64_t id = 0;
  for (auto _ : st) {
    auto reply = sender.send_command({++id, command::RunNow{"x"}}).recv();
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_CommandRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);

// One command producing one event; the time until every subscriber has taken it.
void BM_EventFanOut(benchmark::State& st) {
  Loop loop(true);
  EngineSender sender(loop.tx);
  std::vector<Subscription> subs;
  for (int i = 0; i < st.range(0); ++i) subs.push_back(*sender.subscribe());
  std::uint64_t id = 0;
  for (auto _ : st) {
    sender.send_command({++id, command::RunNow{"x"}}).recv();
    for (auto& s : subs) benchmark::DoNotOptimize(s.events.recv());
  }
}
BENCHMARK(BM_EventFanOut)->Arg(1)->Arg(10)->Arg(100)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
