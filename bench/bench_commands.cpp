// The snapshot a new subscriber gets, and save_job, on a list of 1,000 jobs of three
// transfers each (sources with date placeholders, every transfer with a password). save_job
// includes what it really costs: the password check per transfer, the sort, the whole
// configuration written with protected passwords and fsync'd, the service-log line and the
// job's view. The instance and the password key live in a temporary folder. Medians over
// repetitions are printed.
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "qmr-config/config.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-engine/engine_state.hpp"
#include "qmr-test/local_time.hpp"
#include "qmr-test/temp_dir.hpp"

namespace {

using qmr::LocalDateTime;
using qmr::engine::EngineState;

// A fresh folder for one benchmark, with the password key of this run, not the user's.
struct Root : qmr::test::TempDir {
  Root() { ::setenv("HOME", (path() / "home").c_str(), 1); }
};

qmr::domain::Job make_job(int i) {
  qmr::domain::Job job;
  job.id = "job-" + std::to_string(i);
  job.mode = qmr::domain::JobMode::download;
  job.description = "Job " + std::to_string(i);
  job.days = 0x7F;
  job.time_from = (i % 24) * 3'600'000;
  job.time_to = 23 * 3'600'000;
  job.repeat_every = i % 2 == 0 ? 30 * 60'000 : 0;
  for (int t = 0; t < 3; ++t) {
    job.transfers.push_back({true, "ftp://host/in/<yyyy><MM><dd>/f" + std::to_string(t) + "_<dd-1>.txt", "user",
                             "password-" + std::to_string(t), "/out/<yyyy>/", "", false, true, "", false});
  }
  return job;
}

std::unique_ptr<EngineState> engine_with_jobs(const Root& root, int count) {
  qmr::config::Paths paths(root.path(), "");
  std::vector<qmr::config::JobEntry> jobs;
  for (int i = 0; i < count; ++i) jobs.push_back({make_job(i), std::nullopt, false});
  auto document = qmr::config::config_document({}, jobs);
  if (!document || !qmr::config::save_document(*document, paths.config_file())) std::abort();
  return std::make_unique<EngineState>(qmr::engine::EngineConfig{paths, "", qmr::domain::italian_date_names()});
}

void BM_Snapshot(benchmark::State& bench) {
  Root root;
  auto engine = engine_with_jobs(root, static_cast<int>(bench.range(0)));
  for (auto _ : bench) {
    auto snapshot = engine->snapshot();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_Snapshot)->Arg(1'000)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_SaveJob(benchmark::State& bench) {
  Root root;
  const int count = static_cast<int>(bench.range(0));
  auto engine = engine_with_jobs(root, count);
  const auto now = qmr::test::at(2026, 1, 5, 14);
  // The page sends passwords empty when they stay as they are.
  auto job = make_job(count / 2);
  for (auto& t : job.transfers) t.password.clear();
  std::uint64_t request = 0;
  for (auto _ : bench) {
    job.description = "Job " + std::to_string(++request);
    auto [reply, events] =
        engine->handle_command(qmr::engine::ClientMessage{request, qmr::engine::command::SaveJob{job}}, now);
    if (!reply.result) bench.SkipWithError("save_job was refused");
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_SaveJob)->Arg(1'000)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
