// The real executable's logs where they are hard to keep: a job's texts with line breaks, a
// FIFO where a job log or the service log belongs, log disks that are read-only or full, a
// run cut off by a SIGKILL, and a run out of descriptors.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "qmr-domain/job.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/mount.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/sanitizers.hpp"
#include "qmr-test/wait.hpp"

#include "engine_files_fixture.hpp"

namespace qmr {
namespace {

using namespace engine_files;

// The process's open descriptors: number and target ("socket:[123]", a path, ...).
std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> open;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    open[std::atoi(entry.path().filename().c_str())] = fs::read_symlink(entry.path(), ec).string();
  }
  return open;
}

// The lowest number not open: with its open-file limit set to it, the process can open
// nothing more.
int lowest_free(const std::map<int, std::string>& open) {
  int lowest = 0;
  while (open.contains(lowest)) ++lowest;
  return lowest;
}

// The highest descriptor open on /dev/null, -1 when there is none. The logs' spare is one of
// those (standard input and a library's descriptor are others): a limit above this one
// leaves the spare room to be lent.
int last_dev_null(const std::map<int, std::string>& open) {
  int last = -1;
  for (const auto& [number, target] : open) {
    if (target == "/dev/null") last = number;
  }
  return last;
}

// Waits until the process's descriptors hold still (the connections of the start-up's
// probe gone, those just made accepted).
bool holds_still(pid_t pid) {
  return test::eventually([&] {
    const auto held = open_descriptors(pid);
    std::this_thread::sleep_for(200ms);
    return held == open_descriptors(pid);
  });
}

// Brings the server to where a process that has run out of descriptors is: every number
// below its open-file limit taken. The limit alone is not enough: the server's threads start
// side by side, so its spare may have been taken while numbers below it were in use that
// are free again, and a limit at the lowest free number would then lie below the spare,
// which could never be lent. Those numbers are filled with connections that the web server
// accepts and holds (a request may take 30 s to arrive). Returns the connections, to be
// closed once the limit is back; the limit is then the lowest free number.
std::vector<posix::Fd> fill_free_descriptors(pid_t pid, std::uint16_t port) {
  std::vector<posix::Fd> held;
  for (int round = 0; round < 5 && holds_still(pid); ++round) {
    const auto open = open_descriptors(pid);
    const int spare = last_dev_null(open);
    if (spare < lowest_free(open)) break;
    for (int n = lowest_free(open); n < spare; ++n) {
      if (!open.contains(n)) held.emplace_back(test::connect_to(port));
    }
  }
  return held;
}

// A description and a source typed with line breaks, one of them before a run separator:
// each stays on the line it belongs to, in the job log and in the service log, so neither a
// forged line nor a forged run can appear, and the log still holds exactly one run.
TEST_F(EngineFiles, LineBreaksInAJobsTextsForgeNoLines) {
  const std::string forged = "12:00:00.000 FORGED";
  domain::Job job = copy_job("texts", "t.txt");
  job.description = "Copy\r\n" + forged + "\r\n" + std::string(60, '=') + "\r\n\r\n" + forged;
  domain::Transfer missing = job.transfers[0];
  missing.source = (dir / "in" / "none\r\n").string() + forged;
  job.transfers.push_back(missing);
  write_config({job});
  start();
  const auto job_log = paths.job_log_file("texts");
  ASSERT_NO_FATAL_FAILURE(run_to_end("texts", job_log));
  EXPECT_EQ(test::read_file(dir / "out" / "t.txt"), "alpha");

  for (const auto& file : {job_log, service_log_file(paths)}) {
    const std::string text = test::read_file(file);
    for (const auto& line : crlf_lines(text)) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << file << ": " << line;
      EXPECT_FALSE(line.starts_with(forged)) << file << ": " << line;
    }
    EXPECT_THAT(text, HasSubstr(R"(Copy\r\n12:00:00.000 FORGED\r\n====)")) << file;
  }
  const std::string text = test::read_file(job_log);
  const std::string separator = std::string(60, '=') + "\r\n\r\n";
  EXPECT_EQ(text.find(separator), text.size() - separator.size()) << text;
  EXPECT_THAT(text, HasSubstr(R"(none\r\n12:00:00.000 FORGED)"));
}

// A FIFO at a job log's name and at today's service log: no reader or writer comes, yet the
// engine neither waits in open nor writes into them. job_log answers as for an unreadable
// log, a run still copies its file (its log lines are lost), and the other job keeps its log.
TEST_F(EngineFiles, FifoAtALogsNameStopsNothing) {
  write_config({copy_job("fifo", "f.txt"), copy_job("plain", "p.txt")});
  fs::create_directories(paths.log_dir);
  ASSERT_EQ(::mkfifo(paths.job_log_file("fifo").c_str(), 0644), 0);
  const auto service_log = service_log_file(paths);
  ASSERT_EQ(::mkfifo(service_log.c_str(), 0644), 0);
  start();

  auto snapshot = exchange(port, "GET", "/api/snapshot");
  ASSERT_TRUE(snapshot) << "the engine did not answer a subscription";
  EXPECT_EQ(snapshot->status, 200);
  EXPECT_THAT(snapshot->body, HasSubstr(R"("******** START *********")"));

  auto log = command(port, R"({"cmd":"job_log","id":"fifo"})");
  ASSERT_TRUE(log) << "job_log was not answered";
  EXPECT_EQ(log->status, 200);
  EXPECT_THAT(log->body, HasSubstr(R"("type":"text","text":"")")) << log->body;

  auto started = command(port, R"({"cmd":"run_now","id":"fifo"})");
  ASSERT_TRUE(started) << "run_now was not answered";
  EXPECT_THAT(started->body, HasSubstr(R"("type":"done")"));
  EXPECT_TRUE(test::eventually([&] { return test::read_file(dir / "out" / "f.txt") == "alpha"; }));

  // The run's end went through as well: the engine takes the next run and writes its log.
  run_to_end("plain", paths.job_log_file("plain"));
  auto again = command(port, R"({"cmd":"job_log","id":"fifo"})");
  ASSERT_TRUE(again) << "job_log was not answered after the run";
  EXPECT_THAT(again->body, HasSubstr(R"("type":"text","text":"")"));

  struct stat st {};
  ASSERT_EQ(::lstat(paths.job_log_file("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(service_log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// What a run did is its outcome, on a log disk that takes no line: a failed copy ends WITH
// ERRORS, sets last_error and books its retry; a good copy ends well although the last run
// in its (unwritable) log failed.
class EngineLogDisk : public EngineFiles {
 protected:
  const std::string failed_run =
      "08:00:00.000 MANUAL START AT lunedì 5 gennaio 2026   08:00:00\r\n"
      "08:00:00.000          Copy good.txt\r\n\r\n"
      "08:00:00.000 NOT COPIED x y\r\n" +
      std::string(28, ' ') +
      "ERROR, No such file or directory\r\n\r\n\r\n"
      "08:00:00.030 COPY FILE END\r\n" +
      std::string(60, '=') + "\r\n\r\n";

  // What the log of the good job holds before its run.
  std::string good_log = failed_run;

  void runs_end_as_they_did() {
    write_config({retried_copy("bad", dir / "in" / "missing.txt"), retried_copy("good", dir / "in" / "a.txt")});
    start();
    for (const char* id : {"bad", "good"}) {
      auto started = command(port, fmt::format(R"({{"cmd":"run_now","id":"{}"}})", id));
      ASSERT_TRUE(started) << "run_now was not answered";
      EXPECT_THAT(started->body, HasSubstr(R"("type":"done")"));
    }
    // The failed run and its retry, a second later.
    EXPECT_TRUE(test::eventually([&] {
      return log_lines(snapshot(port), "COPY FILE END WITH ERRORS [", "] Copy bad.txt") == 2;
    })) << snapshot(port).dump();
    const auto state = snapshot(port);
    EXPECT_EQ(log_lines(state, "AUTOMATIC COPY FILE [", "] Copy bad.txt"), 1u);
    EXPECT_TRUE(last_error_of(state, "bad"));
    EXPECT_EQ(log_lines(state, "COPY FILE END [", "] Copy good.txt"), 1u) << state.dump();
    EXPECT_EQ(log_lines(state, "COPY FILE END WITH ERRORS [", "] Copy good.txt"), 0u);
    EXPECT_EQ(log_lines(state, "AUTOMATIC COPY FILE [", "] Copy good.txt"), 0u);  // no retry
    EXPECT_FALSE(last_error_of(state, "good"));
    EXPECT_EQ(test::read_file(dir / "out" / "good.txt"), "alpha");
    EXPECT_EQ(test::read_file(paths.job_log_file("good")), good_log);
  }
};

TEST_F(EngineLogDisk, ReadOnly) {
  test::write_file(paths.job_log_file("good"), failed_run);
  auto read_only = test::Mount::read_only(paths.log_dir);
  if (!read_only) GTEST_SKIP() << "cannot bind-mount a folder read-only here";
  runs_end_as_they_did();
}

TEST_F(EngineLogDisk, Full) {
  auto disk = test::Mount::tmpfs(paths.log_dir, 64 * 1024);
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";
  // An older run before the failed one fills the log's block to 6 bytes short of its end.
  const std::string separator = std::string(60, '=') + "\r\n\r\n";
  good_log = "07:00:00.000 " + std::string(4090 - 13 - 2 - separator.size() - failed_run.size(), 'o') + "\r\n" +
             separator + failed_run;
  ASSERT_EQ(good_log.size(), 4090u);
  test::write_file(paths.job_log_file("good"), good_log);
  ASSERT_GT(test::fill_up(paths.log_dir / "filler"), 0u);
  runs_end_as_they_did();
}

// A run killed mid-way (on a file that comes slowly) leaves a block without END. The next
// run is a run of its own: its good downloads end well, with no retry, and the job log shows
// the two runs apart.
TEST_F(EngineFiles, ARunCutShortByAKillIsNotHeldAgainstTheNext) {
  // The second file comes at 20 KB a second: the run is still on it when it is killed.
  test::write_file(dir / "www" / "slow" / "held.bin", std::string(2'000'000, 'h'));
  std::optional<test::Process> nginx;
  const std::uint16_t http_port = serve_www(nginx, "location /slow/ { limit_rate 20k; }");
  ASSERT_TRUE(nginx) << test::read_file(dir / "nginx-error.log");
  const std::string www = fmt::format("http://127.0.0.1:{}/", http_port);
  domain::Job job = download_job("cut", www + "late.txt", dir / "out" / "cut.txt");
  job.max_retry = 1;
  // The restart books a retry for the cut run this long after the engine starts; the wait
  // leaves the run_now below room to come first however slowly the machine starts it.
  job.retry_wait = 3000;
  domain::Transfer held = job.transfers[0];
  held.source = www + "slow/held.bin";
  held.dest = (dir / "out" / "held.txt").string();
  job.transfers.push_back(held);
  write_config({job});
  start();
  const auto job_log = paths.job_log_file("cut");
  ASSERT_NO_FATAL_FAILURE(run_to_end("cut", job_log, "NOT DOWNLOADED"));
  server->stop(SIGKILL);
  const std::string cut = test::read_file(job_log);
  ASSERT_EQ(cut.find("DOWNLOAD END"), std::string::npos) << cut;

  test::write_file(dir / "www" / "late.txt", "late");
  test::write_file(dir / "www" / "slow" / "held.bin", "held");
  start();
  run_to_end("cut", job_log, "DOWNLOAD END");
  EXPECT_EQ(test::read_file(dir / "out" / "held.txt"), "held");
  auto state = snapshot(port);
  EXPECT_EQ(log_lines(state, "DOWNLOAD END [", "] Download cut"), 1u) << state.dump();
  EXPECT_FALSE(last_error_of(state, "cut"));
  // A retry would have started three seconds after the run's end.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(log_lines(snapshot(port), "AUTOMATIC DOWNLOAD [", "] Download cut"), 0u);

  const std::string separator = std::string(60, '=') + "\r\n\r\n";
  const std::string whole = test::read_file(job_log);
  ASSERT_TRUE(whole.starts_with(cut));
  EXPECT_EQ(job_log_view("cut"), whole.substr(cut.size()) + cut + separator);
}

// Out of descriptors (the limit lowered to what the idle server holds, before its job falls
// due): a copy cannot open its file, a download its socket; each says so in its job log,
// the logs still get their lines, and the run counts as failed.
TEST_F(EngineFiles, ARunOutOfDescriptorsSaysSoAndCountsAsFailed) {
#if defined(QMR_TEST_ADDRESS_SANITIZER)
  // Their check of a new thread's vptr reads memory through a pipe, and with no descriptor
  // left they report a fault that is none and stop the server.
  GTEST_SKIP() << "the address and undefined-behaviour sanitizers need descriptors of their own";
#endif
  const auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  const std::int64_t now_ms = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL;
  if (now_ms + 30'000 >= 86'400'000) GTEST_SKIP() << "too close to midnight for a job due today";
  domain::Job download = copy_job("unreached", "u.txt");
  download.mode = domain::JobMode::download;
  download.description = "Download u.txt";
  download.transfers[0].source = "ftp://127.0.0.1:9/u.txt";
  const struct Case {
    domain::Job job;
    const char* failed;  // the result word of its failure
    const char* end;     // its END line
  } cases[] = {
      {copy_job("starved", "s.txt"), " NOT COPIED ", "COPY FILE END WITH ERRORS ["},
      {download, " NOT DOWNLOADED ", "DOWNLOAD END WITH ERRORS ["},
  };
  int round = 0;
  for (Case c : cases) {
    SCOPED_TRACE(c.job.id);
    // Due a few seconds after the server has started, within a window of ten.
    c.job.days = 0x7F;
    c.job.time_from = now_ms + 4'000 + 8'000 * round++;
    c.job.time_to = c.job.time_from + 10'000;
    write_config({c.job});
    start();
    const pid_t pid = server->pid();
    auto fillers = fill_free_descriptors(pid, port);
    ASSERT_TRUE(holds_still(pid));
    const auto open = open_descriptors(pid);
    ASSERT_LT(last_dev_null(open), lowest_free(open)) << fmt::format("{}", open);
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    const rlimit lowered{static_cast<rlim_t>(lowest_free(open)), old.rlim_max};
    if (::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) != 0)
      GTEST_SKIP() << "cannot lower the server's open-file limit";
    const auto job_log = paths.job_log_file(c.job.id);
    if (fs::exists(job_log)) {
      ::prlimit(pid, RLIMIT_NOFILE, &old, nullptr);
      GTEST_SKIP() << "the server started too slowly: its job ran before the limit was lowered";
    }
    const bool ended =
        test::eventually([&] { return test::read_file(job_log).find(" END\r\n") != std::string::npos; }, 60s);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    fillers.clear();

    EXPECT_TRUE(ended) << "the run's end is not in its job log; the server said: "
                       << test::read_file(dir / "server.out");
    const std::string log = test::read_file(job_log);
    EXPECT_THAT(log, HasSubstr(" AUTOMATIC START AT "));
    EXPECT_THAT(log, HasSubstr(c.failed));
    EXPECT_THAT(log, HasSubstr(std::string(28, ' ') + "ERROR, "));
    EXPECT_THAT(log, HasSubstr("Too many open files"));
    EXPECT_FALSE(fs::exists(c.job.transfers[0].dest));
    const auto state = snapshot(port);
    EXPECT_EQ(log_lines(state, c.end, "] " + c.job.description), 1u) << state.dump();
    EXPECT_TRUE(last_error_of(state, c.job.id));
    const std::string service = test::read_file(service_log_file(paths));
    EXPECT_THAT(service, HasSubstr(" AUTOMATIC "));
    EXPECT_THAT(service, HasSubstr(std::string(" ") + c.end));
    server->stop();
    fs::remove_all(dir / "root");
  }
}

// A full log disk with ten bytes left in the last block of each log: every record that does
// not fit is lost whole, so once there is room again the next one starts a line of its own.
TEST_F(EngineFiles, ALogLineThatDoesNotFitIsLostWhole) {
  write_config({copy_job("full", "f.txt")});
  auto disk = test::Mount::tmpfs(paths.log_dir, 64 * 1024);
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string old_line = "07:00:00.000 " + std::string(4096 - 10 - 15, 'o') + "\r\n";
  ASSERT_EQ(old_line.size(), 4086u);
  const auto job_log = paths.job_log_file("full");
  const auto service = service_log_file(paths);
  test::write_file(job_log, old_line);
  test::write_file(service, old_line);
  ASSERT_GT(test::fill_up(paths.log_dir / "filler"), 0u);
  start();
  auto started = command(port, R"({"cmd":"run_now","id":"full"})");
  ASSERT_TRUE(started) << "run_now was not answered";
  ASSERT_TRUE(test::eventually([&] { return log_lines(snapshot(port), "COPY FILE END [", "] Copy f.txt") == 1; }));
  EXPECT_EQ(test::read_file(job_log), old_line);
  EXPECT_EQ(test::read_file(service), old_line);

  fs::remove(paths.log_dir / "filler");
  run_to_end("full", job_log);
  const std::regex timed(R"(\d\d:\d\d:\d\d\.\d\d\d .*)");
  const std::string text = test::read_file(job_log);
  ASSERT_TRUE(text.starts_with(old_line));
  EXPECT_TRUE(std::regex_match(crlf_lines(text.substr(old_line.size())).at(0),
                               std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d MANUAL START AT .*)")))
      << text;
  const std::string lines = test::read_file(service);
  ASSERT_TRUE(lines.starts_with(old_line));
  for (const auto& line : crlf_lines(lines.substr(old_line.size()))) EXPECT_TRUE(std::regex_match(line, timed)) << line;
}

}  // namespace
}  // namespace qmr
