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
// Run: build/bench/bench_ftp_listing
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qmr-transfer/ftp/client.hpp"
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

// One session: login, TYPE, PASV, LIST (the listing), QUIT.
void serve_one(int listener, const std::string& line, std::size_t total) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  say(fd, "220 ready\r\n");
  int data_listener = -1;
  for (int i = 0; i < 20; ++i) {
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
  return 0;
}
