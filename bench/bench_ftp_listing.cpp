// Peak memory of the FTP download for hostile listings: a scripted FTP server in this
// process (a thread on loopback) answers LIST with listings made on the fly, and each
// download runs in a child process of its own, so that its peak resident memory is its own.
// The table gives each case's peak above that of a child that only starts and ends, against
// the listing's size, and the number of detail lines the transfer returned.
//
// Cases: 4 MiB of short unreadable lines; the listing bound (64 MiB) of short unreadable
// lines; one unreadable line of the whole bound; 64 MiB of readable lines that match no
// pattern.
//
// Then a whole run through the engine (EngineState, its run thread, the job log on disk) of
// a listing of 100,000 matching names whose files all fail: its peak above an engine that
// runs nothing, the size of the job log it wrote and the time it took.
//
// Run: build/bench/bench_ftp_listing
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qmr-config/config.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-engine/engine_state.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/transfer.hpp"
#include "qmr-transfer/ftp/data.hpp"
#include "qmr-transfer/transfer.hpp"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Writes `total` bytes of listing made from `line` repeated (the last one cut to fit), or
// one line of `total` bytes when `line` is empty.
void send_listing(int fd, const std::string& line, std::size_t total) {
  std::string chunk;
  if (line.empty()) {
    chunk.assign(64 * 1024, 'x');
  } else {
    while (chunk.size() + line.size() <= 64 * 1024) chunk += line;
  }
  std::size_t sent = 0;
  while (sent < total) {
    std::size_t n = std::min(chunk.size(), total - sent);
    ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) return;
    sent += static_cast<std::size_t>(w);
  }
}

int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::string read_command(int fd) {
  std::string line;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

void say(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// One session: login, TYPE, PASV, LIST (the listing), an MDTM for each file, QUIT.
void serve_one(int listener, const std::string& line, std::size_t total) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  say(fd, "220 ready\r\n");
  int data_listener = -1;
  for (std::size_t i = 0; i < 10'000'000; ++i) {
    std::string cmd = read_command(fd);
    if (cmd.empty()) break;
    if (cmd.starts_with("USER")) {
      say(fd, "230 in\r\n");
    } else if (cmd.starts_with("TYPE")) {
      say(fd, "200 ok\r\n");
    } else if (cmd.starts_with("PASV")) {
      std::uint16_t port = 0;
      data_listener = listen_on_loopback(port);
      say(fd, fmt::format("227 Entering Passive Mode (127,0,0,1,{},{})\r\n", port / 256, port % 256));
    } else if (cmd.starts_with("LIST")) {
      say(fd, "150 here\r\n");
      int data = ::accept4(data_listener, nullptr, nullptr, SOCK_CLOEXEC);
      send_listing(data, line, total);
      ::close(data);
      ::close(data_listener);
      data_listener = -1;
      say(fd, "226 done\r\n");
    } else if (cmd.starts_with("MDTM")) {
      say(fd, "213 20200101000000\r\n");
    } else if (cmd.starts_with("QUIT")) {
      say(fd, "221 bye\r\n");
      break;
    } else {
      say(fd, "500 no\r\n");
    }
  }
  if (data_listener >= 0) ::close(data_listener);
  ::close(fd);
}

struct Run {
  long peak_kib = 0;
  long details = -1;
};

// Runs `work` in a child; the child writes the number of detail lines to a pipe.
Run in_child(const std::function<long()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    long n = work();
    (void)::write(fds[1], &n, sizeof n);
    ::_exit(0);
  }
  ::close(fds[1]);
  Run run;
  if (::read(fds[0], &run.details, sizeof run.details) != sizeof run.details) run.details = -1;
  ::close(fds[0]);
  rusage usage{};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  run.peak_kib = usage.ru_maxrss;
  return run;
}

// A download job of `source` into a folder that cannot be made (a file stands where it
// would be), so that every file fails at once; with `run` the engine runs it to its end.
// The size of the job log written.
long engine_run(const std::string& source, bool run) {
  qmr::test::TempDir root;
  const qmr::config::Paths paths(root.path(), "");
  std::FILE* blocked = std::fopen((root / "blocked").c_str(), "w");
  if (blocked != nullptr) std::fclose(blocked);
  qmr::domain::Job job;
  job.id = "hostile";
  job.mode = qmr::domain::JobMode::download;
  job.description = "Hostile listing";
  job.days = 0;
  job.transfers.push_back(qmr::test::transfer(source, (root / "blocked").string() + "/in/").passive());
  const std::vector<qmr::config::JobEntry> jobs{{job, std::nullopt, false}};
  auto document = qmr::config::config_document({}, jobs);
  if (!document || !qmr::config::save_document(*document, paths.config_file())) return -1;
  qmr::engine::EngineState state({paths, "", qmr::domain::italian_date_names()});
  if (!run) return 0;
  const auto now = qmr::local_now();
  state.start_run(0, std::nullopt, now, now, qmr::engine::RunKind::manual);
  while (!state.running().empty()) {
    (void)state.tick(now, std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::error_code ec;
  return static_cast<long>(std::filesystem::file_size(paths.job_log_file(job.id), ec));
}

}  // namespace

int main() {
  struct Case {
    const char* what;
    std::string line;
    std::size_t total;
    const char* pattern;
  };
  const std::size_t bound = qmr::transfer::ftp::kMaxListingBytes;
  const std::vector<Case> cases{
      {"4 MiB of short unreadable lines", "x\r\n", 4 * kMiB, "*.zip"},
      {"64 MiB of short unreadable lines", "x\r\n", bound, "*.zip"},
      {"one unreadable line of 64 MiB", "", bound, "*.zip"},
      {"64 MiB of readable lines, none matching", "-rw-r--r-- 1 ftp ftp 10 Mar 27 14:15 a.txt\r\n", bound, "*.zip"},
  };

  const Run idle = in_child([] { return 0L; });
  std::printf("%-42s %12s %16s %12s %10s\n", "listing", "size MiB", "peak above idle", "x listing", "details");
  for (const Case& c : cases) {
    std::uint16_t port = 0;
    int listener = listen_on_loopback(port);
    std::thread server([&] { serve_one(listener, c.line, c.total); });
    const std::string source = fmt::format("ftp://127.0.0.1:{}/{}", port, c.pattern);
    Run run = in_child([&] {
      qmr::transfer::WorkItem item;
      item.source = source;
      item.dest = "/nonexistent-bench-dest";
      item.passive = true;
      auto outcome = qmr::transfer::run_transfer(item, [](qmr::transfer::TransferProgress) {});
      return static_cast<long>(outcome.details.size());
    });
    server.join();
    ::close(listener);
    const double above_mib = static_cast<double>(run.peak_kib - idle.peak_kib) / 1024.0;
    std::printf("%-42s %12.1f %16.1f %12.2f %10ld\n", c.what, static_cast<double>(c.total) / kMiB, above_mib,
                above_mib / (static_cast<double>(c.total) / kMiB), run.details);
  }

  constexpr std::size_t kNames = 100'000;
  const std::string line = "-rw-r--r-- 1 ftp ftp 10 Mar 27 14:15 a.dat\r\n";
  std::uint16_t port = 0;
  int listener = listen_on_loopback(port);
  std::thread server([&] { serve_one(listener, line, line.size() * kNames); });
  const std::string source = fmt::format("ftp://127.0.0.1:{}/*.dat", port);
  const Run engine_idle = in_child([&] { return engine_run(source, false); });
  const auto started = std::chrono::steady_clock::now();
  const Run engine = in_child([&] { return engine_run(source, true); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  server.join();
  ::close(listener);
  std::printf("\n%-42s %16s %16s %10s\n", "run through the engine", "peak above idle", "job log MiB", "seconds");
  std::printf("%-42s %16.1f %16.2f %10.1f\n", "100,000 matching names, every file failing",
              static_cast<double>(engine.peak_kib - engine_idle.peak_kib) / 1024.0,
              static_cast<double>(engine.details) / kMiB, seconds);
  return 0;
}
