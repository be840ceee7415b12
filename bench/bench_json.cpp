// The JSON protocol's two hot paths: decoding a save_job frame of a job with 20 transfers
// (with nlohmann::json::parse of the same text as the yardstick, in the same run) and
// writing a snapshot of 1,000 jobs, sorted inside an event envelope and in declaration order
// as the snapshot route's body. Prints MB/s of each and the decoder's ratio to the yardstick.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qmr-server/json_decode.hpp"
#include "qmr-server/json_encode.hpp"

namespace {

using namespace qmr;

std::string save_job_frame() {
  std::string transfers;
  for (int k = 0; k < 20; ++k) {
    if (k > 0) transfers += ',';
    transfers +=
        fmt::format(R"({{"enabled":true,"source":"ftps://files.example.test/export/<yyyy><mm><dd>/report_{0}_*.csv",)"
                    R"("user":"operator{0}","password":"s3cr\u00e9t-{0}","dest":"/srv/incoming/reports/{0}/",)"
                    R"("from_folder":"","delete_dest_first":{1},"passive":true}})",
                    k, k % 2 == 0 ? "false" : "true");
  }
  // The trailing six braces become three literal ones, which close the job, the command and the
  // frame around the transfers array.
  return fmt::format(
      R"({{"request_id":42,"command":{{"cmd":"save_job","job":{{"id":"6f1c2a9e-4b7d-4c1e-9a3f-2d8e5b7c0a11",)"
      R"("mode":"download","description":"Rapporti giornalieri \"filiali\"","enabled":true,"days":62,)"
      R"("time_from":28800000,"time_to":64800000,"max_retry":3,"retry_wait":60000,"repeat_every":1800000,)"
      R"("transfers":[{}]}}}}}})",
      transfers);
}

// Builds 1,000 jobs, each with 2 transfers and 2 preview lines, plus 500 log lines. Ids are padded
// to 12 digits, so j = 7 ends in 000000000007. time_from cycles through the 24 hours, so j = 25
// gives 3,600,000 ms.
std::shared_ptr<const engine::Snapshot> big_snapshot() {
  auto s = std::make_shared<engine::Snapshot>();
  s->instance = "sede";
  for (int j = 0; j < 1000; ++j) {
    engine::JobView v;
    v.id = fmt::format("00000000-0000-4000-8000-{:012}", j);
    v.description = fmt::format("Job numero {} \"notturno\"", j);
    v.days = 127;
    v.time_from = 3'600'000LL * (j % 24);
    v.time_to = v.time_from + 3'600'000;
    v.max_retry = 2;
    v.retry_wait = 30'000;
    // Only every third job gets a repeat interval, and only every tenth job gets a running value
    // below.
    v.repeat_every = j % 3 == 0 ? 900'000 : 0;
    for (int t = 0; t < 2; ++t) {
      v.transfers.push_back(engine::TransferView{true, fmt::format("ftp://h/in/{}/<yyyy>*.txt", t), "u", true,
                                                 fmt::format("/data/{}/{}", j, t), "", false, true});
      v.preview.push_back(fmt::format("ftp://h/in/{}/2026*.txt -> /data/{}/{}", t, j, t));
    }
    v.hour = "08:00:00";
    v.last_execution = LocalDateTime{std::chrono::seconds(1'792'000'000 + j)};
    if (j % 10 == 0) v.running = "12%";
    s->jobs.push_back(std::move(v));
  }
  for (int k = 0; k < 500; ++k) {
    // The timestamps are in nanoseconds and carry a fraction of a second, so the encoder must
    // write sub-second times.
    s->log.push_back(engine::LogLine{LocalDateTime{std::chrono::nanoseconds(1'792'000'000'123'456'789LL + k)},
                                     fmt::format("riga {} del registro", k)});
  }
  return s;
}

const std::string& frame() {
  // A function-local static, built once on first use, so building the text stays out of the timed
  // loops and main can print its size afterwards.
  static const std::string text = save_job_frame();
  return text;
}

void BM_DecodeSaveJob(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    auto message = server::decode_client_message(text);
    // A failed decode marks the benchmark as skipped and carries the decoder's error text.
    if (!message) state.SkipWithError(server::to_string(message.error()).c_str());
    benchmark::DoNotOptimize(message);
  }
  // Iterations times frame size becomes the bytes_per_second counter that Summary collects; the
  // nlohmann case uses the same text, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSaveJob);

void BM_NlohmannParseSaveJob(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseSaveJob);

void BM_SnapshotEvent(benchmark::State& state) {
  // The snapshot is built before the loop, so only the envelope encoding is timed.
  const engine::Event event = engine::event::Snapshot{big_snapshot()};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = server::event_envelope_text(1, event);
    // bytes keeps the size of the last text produced, which SetBytesProcessed multiplies by the
    // iteration count.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SnapshotEvent)->Unit(benchmark::kMillisecond);

void BM_SnapshotBody(benchmark::State& state) {
  const auto snapshot = big_snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = server::snapshot_text(*snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SnapshotBody)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's bytes per second for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  // Records each run's bytes_per_second under its benchmark name before the console output; a
  // later run with the same name overwrites the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) rates[run.benchmark_name()] = found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  std::printf("\nsave_job frame: %zu bytes\n", frame().size());
  for (const auto& [name, rate] : summary.rates) std::printf("%-26s %9.1f MB/s\n", name.c_str(), rate / 1e6);
  const auto ours = summary.rates.find("BM_DecodeSaveJob");
  const auto theirs = summary.rates.find("BM_NlohmannParseSaveJob");
  // The ratio is printed only when both rates exist and the yardstick is above zero, so there is
  // no division by zero. For example, 300 against 150 MB/s prints 2.00x.
  if (ours != summary.rates.end() && theirs != summary.rates.end() && theirs->second > 0) {
    std::printf("decoder / nlohmann::json::parse: %.2fx\n", ours->second / theirs->second);
  }
  benchmark::Shutdown();
  return 0;
}
