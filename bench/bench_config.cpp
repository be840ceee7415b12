// Load and save of a configuration of 1,000 jobs with 3 transfers each (every transfer
// with a password), as the engine does at start-up and after every change. The save is
// the crash-safe one (fsync of the file and of its folder), so its time depends on the disk.
// Prints the file size as a counter; run with --benchmark_repetitions=N for medians.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qmr-config/config.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-test/transfer.hpp"

namespace {

namespace cfg = qmr::config;

std::filesystem::path bench_dir;

std::vector<cfg::JobEntry> sample_jobs() {
  std::vector<cfg::JobEntry> jobs;
  for (int i = 0; i < 1000; ++i) {
    cfg::JobEntry e;
    e.job.id = fmt::format("6f1d2c3e-0000-4000-8000-{:012}", i);
    e.job.description = fmt::format("Job number {} of the benchmark", i);
    e.job.days = 0b0111110;
    e.job.time_from = (i % 24) * 3'600'000LL + (i % 60) * 60'000LL;
    e.job.time_to = 23 * 3'600'000LL;
    e.job.max_retry = 3;
    e.job.retry_wait = 60'000;
    e.job.repeat_every = (i % 3) * 900'000ULL;
    for (int t = 0; t < 3; ++t) {
      e.job.transfers.push_back(
          qmr::test::transfer(fmt::format("ftp://files.example.test/in/{}/report_<yyyy><mm><dd>_*.csv", t),
                              fmt::format("/srv/data/in/job{}/", i))
              .user("operator")
              .password(fmt::format("password-{}-{}", i, t))
              .delete_dest_first(t == 1)
              .passive());
    }
    jobs.push_back(std::move(e));
  }
  return jobs;
}

const std::vector<cfg::JobEntry>& jobs() {
  static const std::vector<cfg::JobEntry> list = sample_jobs();
  return list;
}

std::filesystem::path config_file() { return bench_dir / "Quillmere" / "Quillmere_Configuration.xml"; }

void save_once() {
  auto doc = cfg::config_document(cfg::WatchdogSettings{}, jobs());
  if (!doc || !cfg::save_document(*doc, config_file())) std::abort();
}

void BM_SaveConfig(benchmark::State& state) {
  for (auto _ : state) save_once();
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(config_file()));
}

void BM_LoadConfig(benchmark::State& state) {
  save_once();
  for (auto _ : state) {
    auto loaded = cfg::load_config(config_file());
    if (!loaded || loaded->jobs.size() != 1000) std::abort();
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(config_file()));
}

// The parts without the disk: building the document (passwords protected), writing its
// bytes, and reading them back.
void BM_ConfigDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cfg::config_document(cfg::WatchdogSettings{}, jobs()));
}

void BM_WriteDocument(benchmark::State& state) {
  const auto doc = *cfg::config_document(cfg::WatchdogSettings{}, jobs());
  for (auto _ : state) benchmark::DoNotOptimize(cfg::write_document(doc));
}

void BM_ParseDocument(benchmark::State& state) {
  const std::string bytes = cfg::write_document(*cfg::config_document(cfg::WatchdogSettings{}, jobs()));
  for (auto _ : state) benchmark::DoNotOptimize(cfg::parse_document(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// A hostile profile: one job section with 20,000 transfers. Reading must stay linear.
void BM_ParseHugeJob(benchmark::State& state) {
  std::string text = "<Settings><Row1>";
  for (int n = 1; n <= 20000; ++n) {
    text += fmt::format("<Enabled{0}>1</Enabled{0}><FileSource{0}>s</FileSource{0}><Passive{0}>0</Passive{0}>", n);
  }
  text += "</Row1></Settings>";
  for (auto _ : state) {
    auto doc = cfg::parse_document(text);
    auto config = cfg::config_from_document(*doc);
    if (config.jobs.at(0).job.transfers.size() != 20000) std::abort();
  }
  state.counters["input_bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseHugeJob)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A folder of its own for the files and for the password key (HOME), removed at the end.
  std::string dir = (std::filesystem::temp_directory_path() / "qmr-bench-config-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  bench_dir = dir;
  ::setenv("HOME", dir.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(bench_dir);
  return 0;
}
