// The scheduler tick: one tick over 1,000 and 10,000 idle jobs (nothing due, the due test
// for every job, the watchdog step every fourth tick), and one tick that drains a burst of
// 1,000 progress reports of a run. The engine reads its jobs from a configuration file in
// a temporary folder, as it does at start-up. Then the host's share of starting a burst of
// runs: 500 starts of due jobs (START blocks, service-log lines, job events and the run
// threads handed over), their CPU time on the calling thread; items_per_second is starts
// per second of that CPU time. Medians over repetitions are printed.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "qmr-config/config.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-engine/engine_state.hpp"
#include "qmr-test/local_time.hpp"
#include "qmr-test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using qmr::LocalDateTime;
using qmr::engine::EngineState;

using Root = qmr::test::TempDir;

// Monday 2026-01-05 at the given time.
LocalDateTime local_at(int h, int m, int s) { return qmr::test::at(2026, 1, 5, h, m, s); }

// `count` copy jobs of three transfers, every day at 08:00, half of them repeating every
// 30 minutes until 10:00; their runs carried out by `runner` (run_transfer when none).
std::unique_ptr<EngineState> engine_with_jobs(const Root& root, int count,
                                              qmr::engine::TransferRunner runner = nullptr) {
  qmr::config::Paths paths(root.path(), "");
  std::vector<qmr::config::JobEntry> jobs;
  for (int i = 0; i < count; ++i) {
    qmr::domain::Job job;
    job.id = "job-" + std::to_string(i);
    job.mode = qmr::domain::JobMode::file_copy;
    job.description = "Job " + std::to_string(i);
    job.days = 0x7F;
    job.time_from = 8 * 3'600'000;
    job.time_to = 10 * 3'600'000;
    job.repeat_every = i % 2 == 0 ? 30 * 60'000 : 0;
    for (int t = 0; t < 3; ++t) {
      job.transfers.push_back(
          {true, "/in/<yyyy><MM><dd>/f" + std::to_string(t), "", "", "/out/", "", false, true, "", false});
    }
    jobs.push_back({std::move(job), std::nullopt, false});
  }
  auto document = qmr::config::config_document({}, jobs);
  if (!document || !qmr::config::save_document(*document, paths.config_file())) std::abort();
  return std::make_unique<EngineState>(
      qmr::engine::EngineConfig{paths, "", qmr::domain::italian_date_names(), runner});
}

void BM_TickIdleJobs(benchmark::State& bench) {
  Root root;
  auto engine = engine_with_jobs(root, static_cast<int>(bench.range(0)));
  const auto now = local_at(12, 0, 0);  // after every job's window
  auto instant = std::chrono::steady_clock::now();
  for (auto _ : bench) {
    instant += 250ms;
    auto events = engine->tick(now, instant);
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_TickIdleJobs)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// A run that reports 1,000 times and then holds until it is let go.
std::atomic<int> g_reported{0};
std::atomic<bool> g_release{false};
qmr::transfer::TransferOutcome chatty(const qmr::transfer::WorkItem&, const qmr::transfer::ProgressCallback& progress,
                                      const qmr::transfer::DetailCallback&) {
  for (std::uint64_t i = 0; i < 1000; ++i) progress(qmr::transfer::progress::Bytes{i * 8192, "[1 / 1]"});
  g_reported = 1;
  while (!g_release) std::this_thread::sleep_for(1ms);
  return {"", {}, true};
}

void BM_TickDrainsProgressBurst(benchmark::State& bench) {
  Root root;
  auto engine = engine_with_jobs(root, 1, &chatty);
  engine->take_events();
  const auto now = local_at(12, 0, 0);
  auto instant = std::chrono::steady_clock::now();
  for (auto _ : bench) {
    bench.PauseTiming();
    g_reported = 0;
    g_release = false;
    engine->start_run(0, std::nullopt, now, now, qmr::engine::RunKind::manual);
    engine->take_events();
    while (g_reported == 0) std::this_thread::sleep_for(100us);
    instant += 250ms;
    bench.ResumeTiming();

    auto events = engine->tick(now, instant);
    benchmark::DoNotOptimize(events);

    bench.PauseTiming();
    if (events.size() != 1000) bench.SkipWithError("the burst did not arrive whole");
    g_release = true;
    while (!engine->running().empty()) {
      std::this_thread::sleep_for(1ms);
      instant += 250ms;
      engine->tick(now, instant);
    }
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_TickDrainsProgressBurst)
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

qmr::transfer::TransferOutcome done_at_once(const qmr::transfer::WorkItem&, const qmr::transfer::ProgressCallback&,
                                            const qmr::transfer::DetailCallback&) {
  return {"", {}, true};
}

void BM_StartsBurst(benchmark::State& bench) {
  constexpr int kRuns = 500;
  Root root;
  auto engine = engine_with_jobs(root, kRuns, &done_at_once);
  auto instant = std::chrono::steady_clock::now();
  int day = 0;
  for (auto _ : bench) {
    // Each burst on a day of its own, at the jobs' 08:00 slot.
    const auto now = local_at(8, 0, 0) + std::chrono::days(++day);
    for (std::size_t i = 0; i < kRuns; ++i)
      engine->start_run(i, std::nullopt, now, now, qmr::engine::RunKind::scheduled);

    bench.PauseTiming();
    engine->take_events();
    while (!engine->running().empty()) {
      std::this_thread::sleep_for(1ms);
      instant += 250ms;
      engine->tick(now + 3h, instant);  // past every window
    }
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * kRuns);
}
BENCHMARK(BM_StartsBurst)->Iterations(10)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
