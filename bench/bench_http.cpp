// The HTTP download against the curl command line, both fetching from one nginx on
// loopback: one large file (1 GiB; QMR_BENCH_HTTP_MIB sets another size in MiB) and a folder
// of 1,000 files of 4 KiB. Each run happens in a child process of its own, so that its peak
// resident memory is its own; each case runs three times and the fastest run counts (the
// machine may be busy); the table at the end gives the throughput ratios and the peaks.
//
// The large file is fetched twice by run_transfer: with a temporary folder, as the engine
// always runs it, and without one. Both land the data in a hidden file beside the
// destination that is renamed over it; the temporary folder serves only when the
// destination's folder refuses that file. The folder is fetched as a job
// would: the folder page, then HEAD and GET for each file; curl gets the 1,000 URLs in one
// process over one connection.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qmr-test/loopback_port.hpp"
#include "qmr-test/nginx.hpp"
#include "qmr-transfer/transfer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using qmr::transfer::WorkItem;

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs `work` in a forked child; the wall time and the child's peak resident set.
Measure in_child(const std::function<bool()>& work) {
  auto start = steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {duration<double>(steady_clock::now() - start).count(), usage.ru_maxrss,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

Measure spawn_and_wait(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto start = steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {duration<double>(steady_clock::now() - start).count(), usage.ru_maxrss,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

using qmr::test::free_port;

// nginx serving the bench folder, stopped by its PID.
struct Server {
  fs::path root;
  std::uint16_t port = 0;
  std::optional<qmr::test::Process> nginx;
  std::uint64_t large_size = 0;

  Server() {
    std::string pattern = (fs::temp_directory_path() / "qmr-bench-http-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root = pattern;
    fs::create_directories(root / "www" / "small");
    std::uint64_t mib = 1024;
    if (const char* v = std::getenv("QMR_BENCH_HTTP_MIB")) mib = std::strtoull(v, nullptr, 10);
    large_size = mib << 20;
    {
      std::vector<char> block(1 << 20);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
      std::ofstream out(root / "www" / "large.bin", std::ios::binary);
      for (std::uint64_t i = 0; i < mib; ++i) {
        block[0] = static_cast<char>(i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    std::string small(4096, 's');
    for (int i = 0; i < 1000; ++i) {
      std::ofstream(root / "www" / "small" / fmt::format("f{:04}.dat", i), std::ios::binary) << small;
    }
    port = free_port();
    // sendfile, tcp_nopush and long keep-alive: the peer as fast as nginx serves files, so that what
    // is measured is the client.
    const std::string servers = fmt::format(R"(  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {{ listen 127.0.0.1:{1}; root {0}/www; autoindex on; }}
)",
                                            root.string(), port);
    if (!qmr::test::start_nginx(nginx, root, 256, servers, {port})) throw std::runtime_error("nginx did not start");
  }
  ~Server() {
    nginx.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}/{}", port, path); }
};

Server* server = nullptr;
std::map<std::string, Measure> results;

// The machine is shared: each case runs three times and its fastest run counts.
constexpr int kRuns = 3;

Measure best_of(const std::function<Measure()>& once) {
  Measure best;
  for (int i = 0; i < kRuns; ++i) {
    Measure m = once();
    if (i == 0 || (m.ok && m.seconds < best.seconds)) best = m;
    if (!m.ok) return m;
  }
  return best;
}

void record(benchmark::State& state, const std::string& name, const Measure& m, std::uint64_t bytes) {
  state.SetIterationTime(m.seconds);
  results[name] = m;
  state.counters["MiB/s"] = static_cast<double>(bytes) / (1 << 20) / m.seconds;
  state.counters["peak_MiB"] = static_cast<double>(m.peak_kib) / 1024;
  if (!m.ok) state.SkipWithError("the download failed");
}

Measure qmr_download(const std::string& source, const fs::path& dest, bool with_temp) {
  fs::path tmp = server->root / "tmp";
  fs::create_directories(tmp);
  Measure m = in_child([&] {
    WorkItem item;
    item.source = source;
    item.dest = dest.string();
    if (with_temp) item.temp_folder = tmp;
    return qmr::transfer::run_transfer(item, [](qmr::transfer::TransferProgress) {}).ok;
  });
  std::error_code ec;
  fs::remove_all(dest, ec);
  return m;
}

void large_qmr(benchmark::State& state, bool with_temp) {
  for (auto _ : state) {
    auto m = best_of([&] { return qmr_download(server->url("large.bin"), server->root / "large.out", with_temp); });
    record(state, with_temp ? "large qmr (temporary file)" : "large qmr (direct)", m, server->large_size);
  }
}

void large_curl(benchmark::State& state) {
  for (auto _ : state) {
    fs::path dest = server->root / "large.curl";
    auto m = best_of([&] {
      auto one = spawn_and_wait({"/usr/bin/curl", "-sSf", "-o", dest.string(), server->url("large.bin")});
      fs::remove(dest);
      return one;
    });
    record(state, "large curl", m, server->large_size);
  }
}

void small_qmr(benchmark::State& state) {
  for (auto _ : state) {
    auto m = best_of([&] { return qmr_download(server->url("small/*.dat"), server->root / "small.out", true); });
    record(state, "1000 x 4 KiB qmr", m, 1000 * 4096);
  }
}

void small_curl(benchmark::State& state) {
  for (auto _ : state) {
    fs::path dest = server->root / "small.curl";
    fs::create_directories(dest);
    {
      std::ofstream config(server->root / "curl.cfg");
      for (int i = 0; i < 1000; ++i) {
        config << fmt::format("url = \"{}\"\noutput = \"{}\"\n", server->url(fmt::format("small/f{:04}.dat", i)),
                              (dest / fmt::format("f{:04}.dat", i)).string());
      }
    }
    auto m = best_of([&] {
      fs::create_directories(dest);
      auto one = spawn_and_wait({"/usr/bin/curl", "-sSf", "-K", (server->root / "curl.cfg").string()});
      fs::remove_all(dest);
      return one;
    });
    record(state, "1000 x 4 KiB curl", m, 1000 * 4096);
  }
}

void one_small_qmr(benchmark::State& state) {
  for (auto _ : state) {
    auto m = best_of([&] { return qmr_download(server->url("small/f0000.dat"), server->root / "one.out", true); });
    record(state, "one 4 KiB qmr", m, 4096);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Server s;
  server = &s;
  auto once = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  once(benchmark::RegisterBenchmark("http/large/curl", large_curl));
  once(benchmark::RegisterBenchmark("http/large/qmr_direct", [](benchmark::State& st) { large_qmr(st, false); }));
  once(
      benchmark::RegisterBenchmark("http/large/qmr_temporary_file", [](benchmark::State& st) { large_qmr(st, true); }));
  once(benchmark::RegisterBenchmark("http/small_1000/curl", small_curl));
  once(benchmark::RegisterBenchmark("http/small_1000/qmr", small_qmr));
  once(benchmark::RegisterBenchmark("http/one_small/qmr", one_small_qmr));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto ratio = [](const char* ours, const char* theirs) {
    if (!results.count(ours) || !results.count(theirs)) return;
    const Measure& a = results[ours];
    const Measure& b = results[theirs];
    std::printf("%-28s %6.1f%% of curl's throughput (%.2f s against %.2f s)\n", ours, 100.0 * b.seconds / a.seconds,
                a.seconds, b.seconds);
  };
  std::printf("\nlarge file: %llu MiB\n", static_cast<unsigned long long>(s.large_size >> 20));
  ratio("large qmr (direct)", "large curl");
  ratio("large qmr (temporary file)", "large curl");
  ratio("1000 x 4 KiB qmr", "1000 x 4 KiB curl");
  std::printf("\npeak resident memory of each run:\n");
  for (const auto& [name, m] : results) std::printf("  %-28s %8.1f MiB\n", name.c_str(), m.peak_kib / 1024.0);
  server = nullptr;
  return 0;
}
