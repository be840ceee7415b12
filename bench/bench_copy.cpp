// The local copy against cp, side by side in one run: one large file and 1,000 files of
// 4 KiB. The copy moves the bytes in the kernel (copy_file_range); a read-and-write loop with
// 128 KiB chunks, what it falls back to, is measured beside it. The large file is 1 GiB unless
// QMR_BENCH_COPY_MIB says otherwise; everything lives in one temporary folder, removed at
// the end. The ratios are printed after the table (copy_files time / cp time).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qmr-transfer/copy.hpp"

// Passed to posix_spawnp so the spawned cp gets this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qmr::transfer::WorkItem;

fs::path g_root;
// Default of 1 GiB (1 << 30); setup replaces it when QMR_BENCH_COPY_MIB is set.
std::uint64_t g_large_bytes = 1ULL << 30;
constexpr int kSmallCount = 1000;
constexpr std::size_t kSmallBytes = 4096;

// Fills a 1 MiB block with a repeating byte pattern once, then writes whole blocks and a shorter
// tail. For 4096 bytes that is a single write of 4096; for 1 GiB it is 1024 full blocks.
void write_pattern(const fs::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    // A short write is treated as failure, with no retry of the rest.
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("short write");
    left -= n;
  }
  ::close(fd);
}

void setup() {
  // The value is MiB, shifted by 20 into bytes: 256 gives 268,435,456. A value that is not a
  // number makes stoull throw.
  if (const char* mib = std::getenv("QMR_BENCH_COPY_MIB")) g_large_bytes = std::stoull(mib) << 20;
  std::string pattern = (fs::temp_directory_path() / "qmr-bench-copy-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs the string's own mutable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  g_root = pattern;
  fs::create_directories(g_root / "large");
  fs::create_directories(g_root / "small");
  // The source files are made once, before any benchmark runs, and are shared by all of them.
  write_pattern(g_root / "large" / "big.bin", g_large_bytes);
  for (int i = 0; i < kSmallCount; ++i) {
    write_pattern(g_root / "small" / ("f" + std::to_string(i) + ".dat"), kSmallBytes);
  }
}

void run_cp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawnp takes non-const char pointers. The strings stay alive in the caller's vector
  // until the child has been spawned.
  argv.push_back(const_cast<char*>("cp"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("cp");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A cp killed by a signal fails the WIFEXITED test and counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("cp failed");
}

// Each iteration writes into an empty folder, as a first copy would.
void fresh_output(benchmark::State& state) {
  // Removal, creation and sync are kept out of the measured time.
  state.PauseTiming();
  fs::remove_all(g_root / "out");
  fs::create_directories(g_root / "out");
  ::sync();
  state.ResumeTiming();
}

void copy_files(benchmark::State& state, const std::string& source, std::uint64_t bytes) {
  WorkItem item;
  item.mode = qmr::domain::JobMode::file_copy;
  item.source = source;
  // The destination is the out folder with a trailing slash, as cp is given it.
  item.dest = (g_root / "out").string() + "/";
  for (auto _ : state) {
    fresh_output(state);
    const auto outcome = qmr::transfer::copy_files(item, [](qmr::transfer::TransferProgress) {});
    if (!outcome.ok) state.SkipWithError(outcome.message.c_str());
  }
  // Bytes per iteration times iterations gives the bytes/second column: 5 iterations of 1 GiB
  // count as 5 GiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_large_copy_files(benchmark::State& state) {
  copy_files(state, (g_root / "large" / "big.bin").string(), g_large_bytes);
}

void BM_large_cp(benchmark::State& state) {
  for (auto _ : state) {
    fresh_output(state);
    run_cp({(g_root / "large" / "big.bin").string(), (g_root / "out").string() + "/"});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_large_bytes));
}

// A read-and-write loop with 128 KiB chunks: the copy's fallback where the kernel declines.
void BM_large_loop_128k(benchmark::State& state) {
  // The buffer is allocated once, outside the timed loop.
  std::vector<char> buffer(128 * 1024);
  for (auto _ : state) {
    fresh_output(state);
    const int in = ::open((g_root / "large" / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((g_root / "out" / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // The loop ends on end of file (0) or on a read error (-1).
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
      // A partial write is reported as an error.
      if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("write");
    }
    ::close(in);
    ::close(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_large_bytes));
}

void BM_small_copy_files(benchmark::State& state) {
  // One wildcard source for all files; the bytes are 1000 × 4096 = 4,096,000.
  copy_files(state, (g_root / "small" / "*.dat").string(), kSmallCount * kSmallBytes);
}

void BM_small_cp(benchmark::State& state) {
  // The argument list is built once, untimed; a single cp process copies all 1,000 files.
  std::vector<std::string> args;
  for (int i = 0; i < kSmallCount; ++i)
    args.push_back((g_root / "small" / ("f" + std::to_string(i) + ".dat")).string());
  args.push_back((g_root / "out").string() + "/");
  for (auto _ : state) {
    fresh_output(state);
    run_cp(args);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSmallCount * kSmallBytes));
}

// Real time is used because cp runs in a child process whose CPU time this thread does not see.
// These options also set the names, such as "BM_large_cp/iterations:5/real_time", that main looks
// up, so changing them breaks the ratios.
BENCHMARK(BM_large_copy_files)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_large_cp)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_large_loop_128k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_small_copy_files)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_small_cp)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Keeps the real time per iteration of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class prints the table first; only plain iteration runs without errors are
    // recorded, not aggregates.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

// Returns 0 when either time is missing (skipped, failed or filtered out) or the divisor is 0. For
// example, 800 ms against 1000 ms gives 0.80.
double ratio(const std::map<std::string, double>& times, const std::string& a, const std::string& b) {
  const auto x = times.find(a);
  const auto y = times.find(b);
  return x == times.end() || y == times.end() || y->second == 0 ? 0 : x->second / y->second;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs after Initialize so command-line flags are parsed before the files are written.
  setup();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times;
  // Shifting right by 20 turns bytes back into MiB for the label.
  std::printf("\nlarge file of %llu MiB: copy_files / cp = %.2f, copy_files / 128 KiB loop = %.2f\n",
              static_cast<unsigned long long>(g_large_bytes >> 20),
              ratio(t, "BM_large_copy_files/iterations:5/real_time", "BM_large_cp/iterations:5/real_time"),
              ratio(t, "BM_large_copy_files/iterations:5/real_time", "BM_large_loop_128k/iterations:5/real_time"));
  std::printf("%d files of %zu bytes: copy_files / cp = %.2f\n", kSmallCount, kSmallBytes,
              ratio(t, "BM_small_copy_files/iterations:20/real_time", "BM_small_cp/iterations:20/real_time"));
  // The error_code overload keeps a failed removal from throwing at exit.
  std::error_code ec;
  fs::remove_all(g_root, ec);
  benchmark::Shutdown();
  return 0;
}
