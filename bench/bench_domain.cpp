// The job model's hot paths: the tick's scan of idle jobs, the current slot, placeholder
// expansion of a typical source and wildcard matching of a typical pattern. Medians of ten
// repetitions are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qmr-domain/matcher.hpp"
#include "qmr-domain/params.hpp"
#include "qmr-domain/schedule.hpp"
#include "qmr-test/local_time.hpp"

namespace {

using namespace std::chrono;
using qmr::LocalDateTime;
using qmr::domain::Job;

// Times of day are milliseconds since midnight.
constexpr std::int64_t kHour = 3'600'000;

LocalDateTime monday(int h, int m, int s) { return qmr::test::at(2026, 3, 30, h, m, s); }

// 10,000 jobs: starts spread over the day, a third repeating; at 12:35:03 two are due.
std::vector<Job> idle_jobs() {
  std::vector<Job> jobs(10'000);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    job.days = 0x7f;
    // 10,000 × 8,640 ms is exactly 24 hours, so starts fall every 8.64 s across the day; job 5000
    // starts at 12:00. The largest value, 86,391,360, stays below a day.
    job.time_from = static_cast<std::int64_t>(i * 8'640) % (24 * kHour);
    // Every third job repeats every 45 minutes for six hours after its start.
    if (i % 3 == 0) {
      job.repeat_every = 45 * 60'000;
      job.time_to = job.time_from + 6 * kHour;
    }
  }
  return jobs;
}

void BM_IsDueTickOf10000IdleJobs(benchmark::State& state) {
  const std::vector<Job> jobs = idle_jobs();
  const std::optional<LocalDateTime> last = monday(6, 0, 0);
  // 12:34:56 plus 7.123 s gives 12:35:03.123.
  const LocalDateTime now = monday(12, 34, 56) + milliseconds(7'123);
  std::size_t due = 0;
  for (auto _ : state) {
    // Each true result adds 1. The sum runs across all iterations, so the counter divides it by
    // the iteration count to give due jobs per tick.
    for (const Job& job : jobs) due += qmr::domain::is_due(job, last, now);
    benchmark::DoNotOptimize(due);
  }
  state.counters["due"] = static_cast<double>(due) / static_cast<double>(state.iterations());
}

void BM_CurrentSlot(benchmark::State& state) {
  Job job;
  job.days = 0x7f;
  job.time_from = 0;
  job.time_to = 24 * kHour;
  // The 30-minute argument gives 48 slots in the day against 86.4 million for 1 ms.
  job.repeat_every = static_cast<std::uint64_t>(state.range(0));  // 1 ms: 86.4 million slots
  const LocalDateTime now = monday(23, 59, 58);
  for (auto _ : state) benchmark::DoNotOptimize(qmr::domain::current_slot(job, now));
}

void BM_ExpandParamsTypicalSource(benchmark::State& state) {
  const std::string_view source = "ftp://files.example/export/<yyyy>/<MM>/report_<yyyy><MM><dd-1>_<HH>00.csv";
  const LocalDateTime run = monday(8, 0, 0);
  for (auto _ : state) {
    // A fresh copy each iteration, so every call starts from 08:00 even if expand_params writes to
    // it.
    LocalDateTime at = run;
    benchmark::DoNotOptimize(qmr::domain::expand_params(source, at, qmr::domain::italian_date_names()));
  }
}

// A hostile or careless source: 2 MiB of "<dd>" in one part, every one of them replaced.
void BM_ExpandParams2MiBOfDd(benchmark::State& state) {
  std::string source;
  // 524,288 copies of the four-character "<dd>" make 2 MiB.
  for (std::size_t i = 0; i < 2 * 1024 * 1024 / 4; ++i) source += "<dd>";
  const LocalDateTime run = monday(8, 0, 0);
  for (auto _ : state) {
    LocalDateTime at = run;
    benchmark::DoNotOptimize(qmr::domain::expand_params(source, at, qmr::domain::italian_date_names()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_WildcardMatchTypicalPattern(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmr::domain::wildcard_match("report_####*.csv", "Report_20260329_Filiale_Nord.CSV", true));
  }
}

void BM_WildcardMatchNonAscii(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmr::domain::wildcard_match("fattura_*_lunedì.PDF", "FATTURA_0042_LUNEDÌ.pdf", true));
  }
}

// Expands inside each registration chain; only the aggregates over ten repetitions are printed.
#define MEDIANS Repetitions(10)->ReportAggregatesOnly(true)
BENCHMARK(BM_IsDueTickOf10000IdleJobs)->MEDIANS->Unit(benchmark::kMicrosecond);
// Registered twice, once for each repeat interval.
BENCHMARK(BM_CurrentSlot)->Arg(1)->Arg(30 * 60'000)->MEDIANS;
BENCHMARK(BM_ExpandParamsTypicalSource)->MEDIANS;
BENCHMARK(BM_ExpandParams2MiBOfDd)->MEDIANS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WildcardMatchTypicalPattern)->MEDIANS;
BENCHMARK(BM_WildcardMatchNonAscii)->MEDIANS;

}  // namespace

BENCHMARK_MAIN();
