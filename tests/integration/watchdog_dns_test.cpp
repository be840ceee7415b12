// The real executable with its watchdog set to a host name whose only name server never
// answers: a UDP socket on a loopback address that reads nothing, made the name server of
// the daemon alone by a resolv.conf bind-mounted in a mount namespace of its own. The
// engine must not notice: commands are answered at once, and a job due meanwhile runs.
// Needs the right to make a mount namespace and to bind port 53 (root, as CI runs); it
// is skipped where those are refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qmr-config/config.hpp"
#include "qmr-config/paths.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/http_request.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/transfer.hpp"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A name server that never answers: it reads what comes, so that a test knows a lookup is
// under way, and answers nothing.
class SilentNameServer {
 public:
  SilentNameServer() {
    for (std::uint32_t host = 0x7F350001; host < 0x7F350010 && fd_ < 0; ++host) {  // 127.53.0.x
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(53);
      addr.sin_addr.s_addr = htonl(host);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
        char text[INET_ADDRSTRLEN];
        address_ = ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return fd_ >= 0; }
  // Whether a query came within `limit`.
  bool asked(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    char query[512];
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::recv(fd_, query, sizeof query, 0) > 0;
  }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// A lookup of the watchdog's name lasts as long as the resolver's limits allow (five tries
// of 30 s); a command has far less to be answered in, and far more than it ever needs.
constexpr auto kResolverOptions = "options timeout:30 attempts:5\n";
constexpr auto kCommandLimit = 20s;

// One GET over a fresh connection, read to the end; the time it took, or none on failure.
std::optional<Clock::duration> timed_get(std::uint16_t port, const std::string& target) {
  const auto start = Clock::now();
  const auto answer = test::http_request(port, "GET", target, "", kCommandLimit);
  if (!answer || answer->status != 200) return std::nullopt;
  return Clock::now() - start;
}

std::int64_t local_time_of_day_ms() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL + ms;
}

TEST(WatchdogDns, ANameServerThatNeverAnswersHoldsUpNoCommandAndNoJob) {
  SilentNameServer silent;
  if (!silent.bound()) GTEST_SKIP() << "port 53 on a loopback address cannot be bound here";
  test::TempDir dir;
  std::ofstream(dir / "resolv.conf") << fmt::format("nameserver {}\n", silent.address()) << kResolverOptions;
  fs::create_directories(dir / "in");
  std::ofstream(dir / "in" / "a.txt") << "payload";

  // A copy job due 4 s from now (its window is 5 s), and the watchdog on a name that only
  // the silent server could answer.
  const auto due = local_time_of_day_ms() + 4000;
  if (due + 10'000 >= 86'400'000) GTEST_SKIP() << "too close to midnight for a job due today";
  domain::Job job;
  job.id = "soon";
  job.mode = domain::JobMode::file_copy;
  job.description = "Soon";
  job.days = 0x7F;
  job.time_from = due;
  job.time_to = due;
  job.transfers.push_back(test::transfer((dir / "in" / "a.txt").string(), (dir / "out" / "a.txt").string()).passive());
  const config::Paths paths(dir.path() / "root", "");
  const std::vector<config::JobEntry> entries{{job, std::nullopt, false}};
  auto document = config::config_document(config::WatchdogSettings{true, "watchdog.qmr.test", 9, 2000, "L"}, entries);
  ASSERT_TRUE(document);
  fs::create_directories(paths.config_file().parent_path());
  ASSERT_TRUE(config::save_document(*document, paths.config_file()));

  // Everything the child needs is made before fork: after it, only system calls.
  const auto port = test::free_port();
  const std::string exe = test::test_path(QMR_SERVER_EXE), root = (dir / "root").string(), web = fmt::format("127.0.0.1:{}", port);
  const std::string resolv = (dir / "resolv.conf").string(), output = (dir / "server.out").string();
  std::vector<char*> argv{const_cast<char*>(exe.c_str()),  const_cast<char*>("--root"),
                          const_cast<char*>(root.c_str()), const_cast<char*>("--web"),
                          const_cast<char*>(web.c_str()),  nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::unsetenv("QMR_TOKEN");
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  bool exited = false;
  for (const auto started = Clock::now(); Clock::now() - started < 60s && !exited && !test::accepts(port);) {
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(10ms);
  }
  test::Process server(exited ? -1 : pid);  // ended by its PID when the test ends
  if (exited && WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  ASSERT_TRUE(test::accepts(port)) << test::read_file(dir / "server.out");
  // The watchdog's first STATUS goes at start: its name's lookup is under way from then on,
  // and lasts longer than the rest of the test.
  ASSERT_TRUE(silent.asked(60s)) << "the watchdog's name was never looked up";

  // Commands every 200 ms until the job has run and five were answered (or 12 s, past the
  // job's window), each within a limit the lookup outlasts: all of it is done while the
  // name server still owes its answer. A slow start can bring the job's time close: the
  // lookup still stalls after it has run, so the later commands test the same thing.
  Clock::duration slowest{};
  int answered = 0;
  const auto until = Clock::now() + 12s;
  while (Clock::now() < until && (!fs::exists(dir / "out" / "a.txt") || answered < 5)) {
    auto took = timed_get(port, answered % 2 == 0 ? "/api/snapshot" : "/api/info");
    ASSERT_TRUE(took) << "a command was not answered";
    slowest = std::max(slowest, *took);
    ++answered;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(fs::exists(dir / "out" / "a.txt")) << "the due job did not run";
  EXPECT_GE(answered, 5);
  RecordProperty("slowest_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

}  // namespace
}  // namespace qmr
