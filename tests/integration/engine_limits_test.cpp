// The real executable under the limits a service has and the ends it can meet: no thread
// left for a run (a pids cgroup made for the test, or RLIMIT_NPROC for a user of its own),
// no descriptor left in a burst of downloads (the open-file limit lowered with prlimit), and
// a SIGKILL in the middle of a run. The server listens on loopback, every wait has a
// time limit, and each process is ended by its PID when the test ends. Tests that need
// root skip without it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qmr-config/config.hpp"
#include "qmr-config/paths.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/http_request.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/names.hpp"
#include "qmr-test/nginx.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/qmr_server.hpp"
#include "qmr-test/readable_temp_dir.hpp"
#include "qmr-test/sanitizers.hpp"
#include "qmr-test/server_test.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/transfer.hpp"
#include "qmr-test/vsftpd.hpp"
#include "qmr-test/wait.hpp"

namespace qmr {
namespace {

using namespace test::names;
using namespace test::server;

// A user that owns nothing on this machine, for RLIMIT_NPROC: the limit counts every
// thread of the user, so it must have none but the server's.
constexpr int kUnusedUid = 54'331;

// Milliseconds after local midnight, now.
std::int64_t now_ms() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL;
}

// The number of threads of the process.
int threads_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A pids cgroup (version 1 or 2) of the test's own, removed again when it goes.
class PidsCgroup {
 public:
  static std::optional<PidsCgroup> make() {
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      const fs::path parent(root);
      if (!fs::exists(parent / "cgroup.procs")) continue;
      const auto dir = parent / fmt::format("qmr-test-{}", ::getpid());
      std::error_code ec;
      if (!fs::create_directory(dir, ec) || !fs::exists(dir / "pids.max")) {
        fs::remove(dir, ec);
        continue;
      }
      return PidsCgroup(parent, dir);
    }
    return std::nullopt;
  }
  PidsCgroup(PidsCgroup&& other) noexcept : parent_(std::move(other.parent_)), dir_(std::exchange(other.dir_, {})) {}
  PidsCgroup& operator=(PidsCgroup&&) = delete;
  ~PidsCgroup() {
    if (dir_.empty()) return;
    std::ifstream procs(dir_ / "cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) write_text(parent_ / "cgroup.procs", pid);
    std::error_code ec;
    for (int i = 0; i < 50 && !fs::remove(dir_, ec); ++i) std::this_thread::sleep_for(20ms);
  }

  bool add(pid_t pid) const { return write_text(dir_ / "cgroup.procs", std::to_string(pid)); }
  int current() const { return std::stoi(test::read_file(dir_ / "pids.current")); }
  bool set_max(const std::string& max) const { return write_text(dir_ / "pids.max", max); }

 private:
  PidsCgroup(fs::path parent, fs::path dir) : parent_(std::move(parent)), dir_(std::move(dir)) {}
  fs::path parent_;
  fs::path dir_;
};

class EngineLimits : public test::CopyingServerTest {
 protected:
  // A copy job into dir/out/<id>.txt that is never due on its own: run_now starts it.
  domain::Job copy_job(const std::string& id, const fs::path& source) const {
    return never_due_copy(id, "Copy " + id, source, dir / "out" / (id + ".txt"));
  }

  // nginx serving dir/www at `rate` a connection, so that a download holds its run for as
  // long as the test needs (a local copy cannot be held: a FIFO is refused at once); its
  // port, and `nginx` empty when it did not start.
  std::uint16_t serve_slowly(std::optional<test::Process>& nginx, const char* rate) const {
    return test::serve_www(nginx, dir.path(), 256, fmt::format("limit_rate {};", rate));
  }

  // A download job that is never due on its own, of `url` into dir/out/<id>.txt.
  domain::Job download_job(const std::string& id, const std::string& url) const {
    domain::Job job = copy_job(id, dir / "in" / "a.txt");
    job.mode = domain::JobMode::download;
    job.description = "Download " + id;
    job.transfers[0].source = url;
    return job;
  }

  bool log_has(const std::string& id, const std::string& text, std::chrono::milliseconds limit = 60s) const {
    return test::eventually([&] { return test::read_file(paths.job_log_file(id)).find(text) != std::string::npos; },
                            limit);
  }
};

// No thread left for a run (the limit reached while one run holds its thread): the run
// that cannot get one ends as a failed run with the system's text in both logs and books
// its retry; the server goes on, the run under way ends well, and the retry runs once
// threads are there again.
TEST_F(EngineLimits, ARunRefusedItsThreadFailsAndTheEngineGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pids cgroup or a user of its own";
#if defined(QMR_TEST_ADDRESS_SANITIZER) || defined(QMR_TEST_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizers start threads of their own, which the limit would count";
#endif
  const std::int64_t now = now_ms();
  if (now + 40'000 >= 86'400'000) GTEST_SKIP() << "too close to midnight for a job due today";
  // The held run takes some 20 s, past the refused job's slot and its retry.
  const std::string held_data(800'000, 'h');
  test::write_file(dir / "www" / "held.bin", held_data);
  std::optional<test::Process> nginx;
  const std::uint16_t http_port = serve_slowly(nginx, "40k");
  if (!nginx) GTEST_SKIP() << "nginx did not start: " << test::read_file(dir / "nginx-error.log");
  const domain::Job held = download_job("held", fmt::format("http://127.0.0.1:{}/held.bin", http_port));
  domain::Job refused = copy_job("refused", dir / "in" / "a.txt");
  refused.days = 0x7F;
  refused.time_from = now + 8'000;
  refused.time_to = refused.time_from + 20'000;
  refused.max_retry = 1;
  refused.retry_wait = 1000;
  write_config({held, refused});

  auto cgroup = PidsCgroup::make();
  std::vector<std::string> launcher;
  if (!cgroup) {
    // RLIMIT_NPROC counts the threads of the user, and root is above it: the server runs as
    // a user that has nothing else running.
    launcher = {"/usr/bin/setpriv", "--reuid", std::to_string(kUnusedUid), "--regid", std::to_string(kUnusedUid),
                "--clear-groups"};
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      ::lchown(entry.path().c_str(), kUnusedUid, kUnusedUid);
    ::chown(dir.path().c_str(), kUnusedUid, kUnusedUid);
  }
  start(launcher);
  const pid_t pid = server->pid();
  if (cgroup) {
    ASSERT_TRUE(cgroup->add(pid));
  }

  ASSERT_TRUE(command(port, R"({"cmd":"run_now","id":"held"})"));
  ASSERT_TRUE(log_has("held", " MANUAL START AT "));
  // The server's threads hold still: none but the held run's is being made or ended.
  ASSERT_TRUE(test::eventually([&] {
    const int before = threads_of(pid);
    std::this_thread::sleep_for(300ms);
    return before == threads_of(pid);
  }));
  if (fs::exists(paths.job_log_file("refused"))) GTEST_SKIP() << "the server started too slowly";
  rlimit old_nproc{};
  if (cgroup) {
    ASSERT_TRUE(cgroup->set_max(std::to_string(cgroup->current())));
  } else {
    ASSERT_EQ(::prlimit(pid, RLIMIT_NPROC, nullptr, &old_nproc), 0);
    const rlimit lowered{static_cast<rlim_t>(threads_of(pid)), old_nproc.rlim_max};
    if (::prlimit(pid, RLIMIT_NPROC, &lowered, nullptr) != 0) GTEST_SKIP() << "cannot lower RLIMIT_NPROC";
  }

  const bool ended = log_has("refused", "COPY FILE END");
  if (cgroup) {
    cgroup->set_max("max");
  } else {
    ::prlimit(pid, RLIMIT_NPROC, &old_nproc, nullptr);
  }
  ASSERT_TRUE(ended) << test::read_file(paths.job_log_file("refused")) << test::read_file(dir / "server.out");
  ASSERT_TRUE(server->running()) << test::read_file(dir / "server.out");
  const std::string log = test::read_file(paths.job_log_file("refused"));
  EXPECT_THAT(log, HasSubstr(" AUTOMATIC START AT "));
  EXPECT_THAT(log, HasSubstr(" NOT COPIED "));
  EXPECT_THAT(log, HasSubstr(std::string(28, ' ') + "ERROR, job thread: Resource temporarily unavailable"));
  const std::string service = test::read_file(service_log_file(paths));
  EXPECT_THAT(service, HasSubstr("COPY FILE END WITH ERRORS ["));
  EXPECT_THAT(service, HasSubstr("] Copy refused"));

  // Its retry, a second later, has a thread again.
  EXPECT_TRUE(log_has("refused", "(Retry 1 / 1)"));
  EXPECT_TRUE(test::eventually([&] { return fs::exists(dir / "out" / "refused.txt"); }));
  // The run under way was never cut: it ends well with all its data.
  EXPECT_TRUE(log_has("held", "DOWNLOAD END\r\n", 60s)) << test::read_file(paths.job_log_file("held"));
  EXPECT_EQ(test::read_file(dir / "out" / "held.txt"), held_data);
  const auto state = snapshot(port);
  EXPECT_EQ(last_error_of(state, "held"), false) << state.dump();
  EXPECT_TRUE(server->running());
  server->stop();
}

// Runs killed in the middle (SIGKILL while their downloads come slowly) count as failed at
// the next start: each job reads as failed at once, one with retries has its retry run
// from that start, and one without keeps its flag until it runs again.
TEST_F(EngineLimits, RunsCutShortByAKillCountAsFailedAndAreRetried) {
  std::optional<test::Process> nginx;
  const std::uint16_t http_port = serve_slowly(nginx, "20k");
  if (!nginx) GTEST_SKIP() << "nginx did not start: " << test::read_file(dir / "nginx-error.log");
  std::vector<domain::Job> jobs;
  for (const char* id : {"r1", "r2", "r3", "plain"}) {
    // Some 100 s at the server's rate: the run is still on it when it is killed.
    test::write_file(dir / "www" / id, std::string(2'000'000, 'x'));
    domain::Job job = download_job(id, fmt::format("http://127.0.0.1:{}/{}", http_port, id));
    if (std::string(id) != "plain") {
      job.max_retry = 2;
      job.retry_wait = 3000;
    }
    jobs.push_back(job);
  }
  write_config(jobs);
  start();
  for (const auto& job : jobs) {
    ASSERT_TRUE(command(port, fmt::format(R"({{"cmd":"run_now","id":"{}"}})", job.id)));
    ASSERT_TRUE(log_has(job.id, " MANUAL START AT "));
  }
  server->stop(SIGKILL);
  for (const auto& job : jobs) {
    ASSERT_THAT(test::read_file(paths.job_log_file(job.id)), Not(HasSubstr(" END")));
    test::write_file(dir / "www" / job.id, "data of " + job.id);
  }

  start();
  const auto state = snapshot(port);
  for (const auto& job : jobs) EXPECT_EQ(last_error_of(state, job.id), true) << job.id << state.dump();
  for (const char* id : {"r1", "r2", "r3"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(log_has(id, "DOWNLOAD END\r\n"));
    const std::string log = test::read_file(paths.job_log_file(id));
    EXPECT_THAT(log, HasSubstr(" AUTOMATIC START AT "));
    EXPECT_THAT(log, HasSubstr("(Retry 1 / 2)"));
    EXPECT_EQ(test::read_file(dir / "out" / (std::string(id) + ".txt")), std::string("data of ") + id);
  }
  const auto after = snapshot(port);
  for (const char* id : {"r1", "r2", "r3"}) EXPECT_EQ(last_error_of(after, id), false) << id;
  EXPECT_EQ(last_error_of(after, "plain"), true);
  EXPECT_FALSE(fs::exists(dir / "out" / "plain.txt"));
  server->stop();
}

// The process's open descriptors.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Forty downloads due at one slot, from nginx sending slowly, under an open-file limit that
// leaves room for a part of them: the runs that find no descriptor fail with the system's
// text, and no run loses a record: each job log has its START block and its END, and the
// service log both lines of every run.
TEST_F(EngineLimits, ABurstOutOfDescriptorsLosesNoLogRecord) {
#if defined(QMR_TEST_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the address and undefined-behaviour sanitizers need descriptors of their own";
#endif
  const std::int64_t now = now_ms();
  if (now + 60'000 >= 86'400'000) GTEST_SKIP() << "too close to midnight for a job due today";
  constexpr int kRuns = 40;
  test::write_file(dir / "www" / "slow.bin", std::string(300'000, 's'));
  std::optional<test::Process> nginx;
  const std::uint16_t http_port = serve_slowly(nginx, "100k");
  if (!nginx) GTEST_SKIP() << "nginx did not start: " << test::read_file(dir / "nginx-error.log");
  std::vector<domain::Job> jobs;
  for (int i = 0; i < kRuns; ++i) {
    domain::Job job = download_job(fmt::format("d{:02}", i), fmt::format("http://127.0.0.1:{}/slow.bin", http_port));
    job.days = 0x7F;
    job.time_from = now + 6'000;
    job.time_to = job.time_from + 30'000;
    jobs.push_back(job);
  }
  write_config(jobs);
  start();
  const pid_t pid = server->pid();
  ASSERT_TRUE(test::eventually([&] {
    const auto before = open_descriptors(pid);
    std::this_thread::sleep_for(300ms);
    return before == open_descriptors(pid);
  }));
  if (fs::exists(paths.job_log_file("d00"))) GTEST_SKIP() << "the server started too slowly";
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  // Twenty descriptors more for forty runs, each of which needs a socket and its file.
  const rlimit lowered{static_cast<rlim_t>(open_descriptors(pid) + kRuns / 2), old.rlim_max};
  if (::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) != 0) GTEST_SKIP() << "cannot lower the open-file limit";
  const auto service_file = service_log_file(paths);
  const bool ended = test::eventually(
      [&] { return count_of(test::read_file(service_file), "DOWNLOAD END") >= kRuns; }, 60s);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  // Records that waited for a descriptor are written at a tick soon after.
  test::eventually(
      [&] {
        return std::ranges::all_of(jobs, [&](const domain::Job& job) {
          return test::read_file(paths.job_log_file(job.id)).find(" DOWNLOAD END\r\n") != std::string::npos;
        });
      },
      60s);

  const std::string service = test::read_file(service_file);
  EXPECT_TRUE(ended) << service;
  EXPECT_EQ(count_of(service, " AUTOMATIC DOWNLOAD ["), static_cast<std::size_t>(kRuns)) << service;
  EXPECT_EQ(count_of(service, " DOWNLOAD END"), static_cast<std::size_t>(kRuns)) << service;
  int refused = 0;
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.id);
    const std::string log = test::read_file(paths.job_log_file(job.id));
    EXPECT_THAT(log, HasSubstr(" AUTOMATIC START AT "));
    EXPECT_THAT(log, HasSubstr(" DOWNLOAD END\r\n"));
    EXPECT_THAT(log, Not(HasSubstr("Couldn't connect")));
    refused += log.find("Too many open files") != std::string::npos;
  }
  EXPECT_GT(refused, 0) << "no run was short of descriptors: the limit did not bite";
  server->stop();
}

// Two hundred FTP runs due in one slot at one vsftpd with its stock settings, whose listen
// backlog (32) is far below them: connects beyond it would lose their SYNs and the kernel's
// retries pass the 10 s time-out. Every run gets its file whole, with no error and no retry
// (the jobs have none), and its START block still names the slot. Debian's vsftpd refuses
// a client address's 51st session with 421, whatever its manual says of max_per_ip, so the
// test lifts that one setting: on a busy machine more than 50 of the sessions overlap, and
// what is tested here is the listen backlog, not that count.
TEST_F(EngineLimits, TwoHundredFtpRunsDueAtOnceAtOneStockServerAllEndWhole) {
#if defined(QMR_TEST_ADDRESS_SANITIZER)
  GTEST_SKIP() << "under the address sanitizer two hundred runs take longer than the test may last";
#endif
  const std::int64_t now = now_ms();
  if (now + 120'000 >= 86'400'000) GTEST_SKIP() << "too close to midnight for a job due today";
  constexpr int kRuns = 200;
  test::ReadableTempDir files;
  std::vector<std::string> contents;
  for (int i = 0; i < kRuns; ++i) {
    contents.push_back(fmt::format("{:03}", i) + std::string(20'000 + i, static_cast<char>('a' + i % 26)));
    test::write_file(files / fmt::format("f{:03}.bin", i), contents.back());
  }
  const test::Vsftpd vsftpd(files.path(), AF_INET, "max_per_ip=0\n");
  ASSERT_TRUE(vsftpd.running()) << "vsftpd did not start";
  const std::int64_t slot = now + 10'000;
  std::vector<domain::Job> jobs;
  for (int i = 0; i < kRuns; ++i) {
    domain::Job job =
        download_job(fmt::format("f{:03}", i), fmt::format("ftp://127.0.0.1:{}/f{:03}.bin", vsftpd.port(), i));
    job.days = 0x7F;
    job.time_from = slot;
    job.time_to = slot + 30'000;
    job.max_retry = 0;
    jobs.push_back(job);
  }
  write_config(jobs);
  start();
  if (now_ms() >= slot) GTEST_SKIP() << "the server started after the slot";
  const auto service_file = service_log_file(paths);
  // Each run's own log, not a count of the service log's lines: the runs of a slot this large
  // start over several ticks, and under the sanitizers the last of them start late.
  const bool ended = test::eventually(
      [&] {
        return std::all_of(jobs.begin(), jobs.end(), [&](const domain::Job& job) {
          return test::read_file(paths.job_log_file(job.id)).find(" DOWNLOAD END\r\n") != std::string::npos;
        });
      },
      180s);
  const std::string service = test::read_file(service_file);
  ASSERT_TRUE(ended) << service;
  // The START line ends with the slot's time of day, however long the run waited to connect.
  const std::string slot_text =
      fmt::format("   {:02}:{:02}:{:02}\r\n", slot / 3'600'000, slot / 60'000 % 60, slot / 1000 % 60);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(jobs[i].id);
    const std::string log = test::read_file(paths.job_log_file(jobs[i].id));
    // Once: the slot's starts spread over several ticks, each judging the slot again.
    EXPECT_EQ(count_of(log, " AUTOMATIC START AT "), 1u) << log;
    EXPECT_THAT(log, HasSubstr(slot_text));
    EXPECT_THAT(log, Not(HasSubstr("ERROR"))) << log;
    EXPECT_THAT(log, HasSubstr(" DOWNLOAD END\r\n"));
    EXPECT_EQ(test::read_file(dir / "out" / (jobs[i].id + ".txt")), contents[i]);
  }
  EXPECT_THAT(service, Not(HasSubstr("Connection timed out")));
  server->stop();
}

// The moment that a job log's first START line begins with, as the snapshot writes a
// last execution: today's date, "T", the time, and its milliseconds unless they are 0.
std::string start_moment(const std::string& log) {
  const std::string time = log.substr(0, 12);  // "hh:mm:ss.mmm"
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return fmt::format("{}T{}", date, time.ends_with(".000") ? time.substr(0, 8) : time);
}

std::optional<std::string> last_execution_of(const nlohmann::json& state, const std::string& id) {
  if (state.contains("jobs")) {
    for (const auto& job : state["jobs"]) {
      if (job.value("id", "") == id && job.contains("last_execution") && job["last_execution"].is_string())
        return job["last_execution"].get<std::string>();
    }
  }
  return std::nullopt;
}

// A run that ended is never run again after a stop: a copy job due at one slot, the server
// ended by SIGTERM or SIGKILL at once, 10 ms and a tick after the run's END, and started
// again within the slot's window. The restarted server shows the run's start as the job's
// last execution and never starts a second run. The six instances run side by side.
TEST_F(EngineLimits, ARunThatEndedIsNeverRunAgainAfterAStop) {
  const std::int64_t now = now_ms();
  if (now + 60'000 >= 86'400'000) GTEST_SKIP() << "too close to midnight for a job due today";
  struct Case {
    int signal;
    std::chrono::milliseconds after;
    std::string name;
  };
  const std::vector<Case> cases = {{SIGTERM, 0ms, "term-0"}, {SIGTERM, 10ms, "term-10"}, {SIGTERM, 300ms, "term-tick"},
                                   {SIGKILL, 0ms, "kill-0"}, {SIGKILL, 10ms, "kill-10"}, {SIGKILL, 300ms, "kill-tick"}};
  struct Instance {
    explicit Instance(config::Paths at) : paths(std::move(at)) {}
    config::Paths paths;
    std::uint16_t port = 0;
    std::optional<test::Process> server;
    bool stopped = false;
  };
  std::deque<Instance> instances;
  const std::int64_t slot = (now / 1000 + 4) * 1000;
  for (const auto& c : cases) {
    Instance& instance = instances.emplace_back(config::Paths(dir / c.name, ""));
    domain::Job job = copy_job("once", dir / "in" / "a.txt");
    job.transfers[0].dest = (dir / "out" / (c.name + ".txt")).string();
    job.days = 0x7F;
    job.time_from = slot;
    job.time_to = slot;
    const std::vector<config::JobEntry> entries = {{job, std::nullopt, false}};
    auto document = config::config_document({}, entries);
    ASSERT_TRUE(document);
    test::write_file(instance.paths.config_file(), config::write_document(*document));
    instance.port = test::free_port();
    ASSERT_TRUE(test::start_qmr_server(instance.server, test::test_path(QMR_SERVER_EXE), dir / c.name, instance.port,
                                       dir / (c.name + ".out")));
  }
  if (now_ms() >= slot) GTEST_SKIP() << "the servers started too slowly for their slot";

  // Each instance stopped its own delay after its END, and started again at once.
  std::mutex starting;
  std::vector<std::thread> stoppers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    stoppers.emplace_back([&, i] {
      Instance& instance = instances[i];
      const auto log = instance.paths.job_log_file("once");
      const auto ended = [&] { return test::read_file(log).find("COPY FILE END") != std::string::npos; };
      for (int n = 0; n < 20'000 && !ended(); ++n) std::this_thread::sleep_for(1ms);
      if (!ended()) return;
      std::this_thread::sleep_for(cases[i].after);
      instance.server->stop(cases[i].signal);
      const std::lock_guard lock(starting);  // the start sets and restores an environment variable
      instance.stopped = test::start_qmr_server(instance.server, test::test_path(QMR_SERVER_EXE), dir / cases[i].name,
                                                instance.port, dir / (cases[i].name + ".out"));
    });
  }
  for (auto& stopper : stoppers) stopper.join();
  // Past the slot's window of 5 s, and a tick more.
  while (now_ms() < slot + 6'000) std::this_thread::sleep_for(50ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Instance& instance = instances[i];
    ASSERT_TRUE(instance.stopped) << test::read_file(dir / (cases[i].name + ".out"));
    const std::string log = test::read_file(instance.paths.job_log_file("once"));
    EXPECT_EQ(count_of(log, " AUTOMATIC START AT "), 1u) << log;
    EXPECT_EQ(count_of(log, "COPY FILE END\r\n"), 1u) << log;
    EXPECT_EQ(last_execution_of(snapshot(instance.port), "once"), start_moment(log));
    instance.server->stop();
  }
}

// GET /api/snapshot under a task limit with no room for a thread: the engine runs, so the
// route answers the snapshot every time, never "motore fermo".
TEST_F(EngineLimits, TheSnapshotRouteAnswersWithNoRoomForAThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pids cgroup";
#if defined(QMR_TEST_ADDRESS_SANITIZER) || defined(QMR_TEST_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizers start threads of their own, which the limit would count";
#endif
  auto cgroup = PidsCgroup::make();
  if (!cgroup) GTEST_SKIP() << "no pids cgroup can be made here";
  write_config({copy_job("j", dir / "in" / "a.txt")});
  start();
  const pid_t pid = server->pid();
  ASSERT_TRUE(cgroup->add(pid));
  ASSERT_TRUE(test::eventually([&] {
    const int before = threads_of(pid);
    std::this_thread::sleep_for(300ms);
    return before == threads_of(pid);
  }));
  ASSERT_TRUE(cgroup->set_max(std::to_string(cgroup->current())));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const auto answer = test::http_request(port, "GET", "/api/snapshot", "", kAnswerLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_THAT(answer->body, HasSubstr(R"("id":"j")"));
  }
  cgroup->set_max("max");
  EXPECT_TRUE(server->running());
  server->stop();
}

}  // namespace
}  // namespace qmr
