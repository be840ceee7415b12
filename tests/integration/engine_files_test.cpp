// The real executable on files that someone edited or planted by hand in its folders: a job
// id or description that holds a line break, one id held by two jobs (in the configuration
// or an imported profile), a FIFO where a job log or the service log belongs, another user's
// FIFO and link where a copy writes in a shared folder, leftovers of
// killed downloads, and a download onto a full disk; on log disks that fail it: read-only,
// full, cut off by a SIGKILL mid-run, or out of descriptors; and under a clock that
// libfaketime moves to the night summer time begins, and with a password typed into a
// source URL, against real FTP and HTTP peers. The
// server listens on loopback; every request has a time limit, so a server that stalls fails
// a check instead of hanging the test, and it is ended by its PID when the test ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "qmr-config/config.hpp"
#include "qmr-config/paths.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-test/env_override.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/http_request.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/mount.hpp"
#include "qmr-test/names.hpp"
#include "qmr-test/nginx.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/qmr_server.hpp"
#include "qmr-test/sanitizers.hpp"
#include "qmr-test/server_test.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/transfer.hpp"
#include "qmr-test/wait.hpp"
#include "qmr-test/ws_client.hpp"

namespace qmr {
namespace {

using namespace test::names;
using namespace test::server;

std::optional<test::HttpAnswer> exchange(std::uint16_t port, const std::string& method, const std::string& target,
                                         const std::string& body = "") {
  return test::http_request(port, method, target, body, test::server::kAnswerLimit);
}

std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The service-log lines kept in memory that begin with `start` and end with `end`.
std::size_t log_lines(const nlohmann::json& state, const std::string& start, const std::string& end) {
  std::size_t n = 0;
  if (!state.contains("log")) return 0;
  for (const auto& line : state["log"]) {
    const std::string message = line.value("message", "");
    n += message.starts_with(start) && message.ends_with(end);
  }
  return n;
}

bool last_error_of(const nlohmann::json& state, const std::string& id) {
  const auto failed = test::server::last_error_of(state, id);
  if (!failed) ADD_FAILURE() << "no job " << id;
  return failed.value_or(false);
}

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

class EngineFiles : public test::CopyingServerTest {
 protected:
  // A copy job of dir/in/a.txt that is never due on its own: run_now starts it.
  domain::Job copy_job(const std::string& id, const std::string& out_name) const {
    return never_due_copy(id, "Copy " + out_name, dir / "in" / "a.txt", dir / "out" / out_name);
  }

  // A download job that is never due on its own.
  domain::Job download_job(const std::string& id, const std::string& url, const fs::path& dest) const {
    domain::Job job = copy_job(id, "unused");
    job.mode = domain::JobMode::download;
    job.description = "Download " + id;
    job.transfers[0].source = url;
    job.transfers[0].dest = dest.string();
    return job;
  }

  // nginx serving dir/www on a port of its own, with `extra` in its server block; the port,
  // and `nginx` empty when it did not start.
  std::uint16_t serve_www(std::optional<test::Process>& nginx, const std::string& extra = "") const {
    return test::serve_www(nginx, dir.path(), 16, extra);
  }

  // A copy job of `source` that books one retry a second after a failed run.
  domain::Job retried_copy(const std::string& id, const fs::path& source) const {
    domain::Job job = copy_job(id, id + ".txt");
    job.transfers[0].source = source.string();
    job.max_retry = 1;
    job.retry_wait = 1000;
    return job;
  }

  std::string job_log_view(const std::string& id) const {
    auto answer = command(port, fmt::format(R"({{"cmd":"job_log","id":"{}"}})", id));
    if (!answer) return "(not answered)";
    auto reply = nlohmann::json::parse(answer->body, nullptr, false);
    if (!reply.is_object() || !reply.contains("result") || !reply["result"].contains("Ok")) return "(refused)";
    return reply["result"]["Ok"].value("text", "");
  }

  // `environment`: NAME=value settings for the server alone, given through env(1).
  void start(const std::vector<std::string>& environment = {}) {
    std::vector<std::string> launcher;
    if (!environment.empty()) launcher.push_back("/usr/bin/env");
    launcher.insert(launcher.end(), environment.begin(), environment.end());
    test::ServerTest::start(launcher);
  }

  // Starts the job and waits for its END block, within the limit.
  void run_to_end(const std::string& id, const fs::path& job_log, const std::string& end = "COPY FILE END") {
    auto started = command(port, fmt::format(R"({{"cmd":"run_now","id":"{}"}})", id));
    ASSERT_TRUE(started) << "run_now was not answered";
    EXPECT_EQ(started->status, 200) << started->body;
    EXPECT_THAT(started->body, HasSubstr(R"("type":"done")"));
    EXPECT_TRUE(test::eventually([&] { return test::read_file(job_log).find(end) != std::string::npos; }))
        << test::read_file(job_log);
  }
};

// A hand-edited id with a line break (as XML character references) and a folder separator
// gets a new id; the service log says so on one line of its own, and nothing that the old id
// held can pass for a line of the log.
TEST_F(EngineFiles, IdWithLineBreakIsRenamedOnOneServiceLogLine) {
  write_config({copy_job("PLACEHOLDER", "a.txt")},
               {"PLACEHOLDER", "x/y&#13;&#10;12:00:00.000 ******** START *********&#9;&#8232;"});
  ASSERT_THAT(test::read_file(paths.config_file()), HasSubstr("x/y&#13;&#10;12:00"));
  start();

  const auto log_file = service_log_file(paths);
  ASSERT_TRUE(test::eventually([&] { return test::read_file(log_file).find("NEW ID") != std::string::npos; }))
      << test::read_file(log_file);
  const auto lines = crlf_lines(test::read_file(log_file));
  std::vector<std::string> renamed;
  std::size_t starts = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    if (line.find("JOB ID NOT VALID") != std::string::npos) renamed.push_back(line);
    if (line.ends_with(" ******** START *********")) ++starts;
  }
  EXPECT_EQ(starts, 1u);
  ASSERT_EQ(renamed.size(), 1u);
  const std::string prefix = R"(JOB ID NOT VALID (x/y\r\n12:00:00.000 ******** START *********\t\u2028): NEW ID )";
  const auto at = renamed[0].find(prefix);
  ASSERT_NE(at, std::string::npos) << renamed[0];
  const std::string new_id = renamed[0].substr(at + prefix.size());
  ASSERT_EQ(new_id.size(), 36u) << renamed[0];

  // The new id is saved (just after that line) and the job runs under it.
  EXPECT_TRUE(test::eventually([&] {
    auto saved = config::load_config(paths.config_file());
    return saved && saved->jobs.size() == 1 && saved->jobs[0].job.id == new_id;
  }));
  run_to_end(new_id, paths.job_log_file(new_id));
  EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "alpha");
}

// The "JOB ID NOT VALID ({old}): NEW ID {new}" lines of a service log, as {old, new}.
std::vector<std::pair<std::string, std::string>> new_ids(const std::string& service_log) {
  std::vector<std::pair<std::string, std::string>> found;
  const std::string mark = "JOB ID NOT VALID (";
  for (const auto& line : crlf_lines(service_log)) {
    const auto at = line.find(mark);
    const auto close = line.find("): NEW ID ", at);
    if (at == std::string::npos || close == std::string::npos) continue;
    found.emplace_back(line.substr(at + mark.size(), close - at - mark.size()), line.substr(close + 10));
  }
  return found;
}

// A section copied by hand: two jobs hold the id "twice". The second gets a new id, saved
// at once, and from then on each job has its own log and its own run.
TEST_F(EngineFiles, IdHeldByTwoJobsIsRenamedAtStart) {
  write_config({copy_job("twice", "first.txt"), copy_job("twice", "second.txt")});
  start();

  const auto log_file = service_log_file(paths);
  ASSERT_TRUE(test::eventually([&] { return !new_ids(test::read_file(log_file)).empty(); }))
      << test::read_file(log_file);
  const auto renamed = new_ids(test::read_file(log_file));
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].first, "twice");
  const std::string new_id = renamed[0].second;
  EXPECT_TRUE(domain::is_valid_job_id(new_id) && new_id.size() == 36) << new_id;

  EXPECT_TRUE(test::eventually([&] {
    auto saved = config::load_config(paths.config_file());
    return saved && saved->jobs.size() == 2 && saved->jobs[0].job.id == "twice" && saved->jobs[1].job.id == new_id;
  }));
  run_to_end("twice", paths.job_log_file("twice"));
  run_to_end(new_id, paths.job_log_file(new_id));
  EXPECT_EQ(test::read_file(dir / "out" / "first.txt"), "alpha");
  EXPECT_EQ(test::read_file(dir / "out" / "second.txt"), "alpha");
  EXPECT_THAT(test::read_file(paths.job_log_file("twice")), Not(HasSubstr("second.txt")));
  EXPECT_THAT(test::read_file(paths.job_log_file(new_id)), Not(HasSubstr("first.txt")));
}

// A hand-written section whose id is missing, empty or no plain file name gets a new id at
// start, says so in the service log and saves it at once: the job keeps that id across a
// restart, and with it its log and its statistics row.
TEST_F(EngineFiles, AJobGivenANewIdKeepsItAcrossRestarts) {
  struct Case {
    const char* what;
    std::string id;                              // the id written by the program
    std::pair<std::string, std::string> edit;    // then changed by hand
    std::string old_id;                          // as the service log names it
  };
  const std::vector<Case> cases{
      {"no Id element", "PLACEHOLDER", {"<Id>PLACEHOLDER</Id>", ""}, ""},
      {"an empty Id element", "PLACEHOLDER", {"<Id>PLACEHOLDER</Id>", "<Id></Id>"}, ""},
      {"a folder separator", "x/y", {}, "x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reset();
    fs::remove_all(dir / "root");
    write_config({copy_job(c.id, "a.txt")}, c.edit);
    start();
    const auto log_file = service_log_file(paths);
    ASSERT_TRUE(test::eventually([&] { return !new_ids(test::read_file(log_file)).empty(); }))
        << test::read_file(log_file);
    const auto renamed = new_ids(test::read_file(log_file));
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].first, c.old_id);
    const std::string new_id = renamed[0].second;
    EXPECT_TRUE(domain::is_valid_job_id(new_id) && new_id.size() == 36) << new_id;
    EXPECT_TRUE(test::eventually([&] {
      auto saved = config::load_config(paths.config_file());
      return saved && saved->jobs.size() == 1 && saved->jobs[0].job.id == new_id;
    }));
    run_to_end(new_id, paths.job_log_file(new_id));

    server.reset();
    start();
    const auto state = snapshot(port);
    ASSERT_TRUE(state.contains("jobs") && state["jobs"].size() == 1) << state.dump();
    EXPECT_EQ(state["jobs"][0].value("id", ""), new_id);
    EXPECT_THAT(job_log_view(new_id), HasSubstr("COPY FILE END"));
    EXPECT_EQ(new_ids(test::read_file(log_file)).size(), 1u) << test::read_file(log_file);
  }
}

// The same through import_profile: the profile's second "twice" gets a new id, the
// configuration holds both, and each runs as itself.
TEST_F(EngineFiles, IdHeldByTwoJobsOfAProfileIsRenamed) {
  start();
  std::vector<config::JobEntry> entries{{copy_job("twice", "first.txt"), std::nullopt, false},
                                        {copy_job("twice", "second.txt"), std::nullopt, false}};
  auto profile = config::config_document({}, entries);
  ASSERT_TRUE(profile);
  const nlohmann::json import = {{"cmd", "import_profile"}, {"content", config::write_document(*profile)}};
  auto imported = command(port, import.dump());
  ASSERT_TRUE(imported) << "import_profile was not answered";
  EXPECT_THAT(imported->body, HasSubstr(R"("type":"done")"));

  const std::string log = test::read_file(service_log_file(paths));
  const auto renamed = new_ids(log);
  ASSERT_EQ(renamed.size(), 1u) << log;
  EXPECT_EQ(renamed[0].first, "twice");
  const std::string new_id = renamed[0].second;
  EXPECT_LT(log.find("PROFILE LOADED"), log.find("JOB ID NOT VALID"));

  auto saved = config::load_config(paths.config_file());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->jobs.size(), 2u);
  EXPECT_EQ(saved->jobs[0].job.id, "twice");
  EXPECT_EQ(saved->jobs[1].job.id, new_id);
  run_to_end(new_id, paths.job_log_file(new_id));
  EXPECT_EQ(test::read_file(dir / "out" / "second.txt"), "alpha");
  EXPECT_FALSE(fs::exists(dir / "out" / "first.txt"));
}

// The night summer time begins under Europe/Rome (2027-03-28), the clock goes from 01:59:59
// to 03:00:00: there is no 02:30. A daily job at 02:30 runs once, at 03:00, as its slot of
// 02:30. libfaketime starts the server's wall clock eight seconds before the change and
// lets it run; its monotonic clock stays real.
TEST_F(EngineFiles, StartSkippedBySummerTimeRunsOnceAfterIt) {
  const std::string faketime = QMR_LIBFAKETIME;
  if (faketime.empty() || !fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed (scripts/setup)";
  if (!fs::exists("/usr/share/zoneinfo/Europe/Rome")) GTEST_SKIP() << "no time zone data for Europe/Rome (tzdata)";
  domain::Job job = copy_job("spring", "spring.txt");
  job.days = 0x7f;
  job.time_from = (2 * 60 + 30) * 60'000;
  write_config({job});
  // An ASan build refuses to start with another library preloaded before its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  start({"TZ=Europe/Rome", "FAKETIME=@2027-03-28 01:59:52", "FAKETIME_DONT_FAKE_MONOTONIC=1",
         "LD_PRELOAD=" + faketime,
         fmt::format("ASAN_OPTIONS={}{}verify_asan_link_order=0", asan ? asan : "", asan && *asan ? ":" : "")});

  const auto job_log = paths.job_log_file("spring");
  ASSERT_TRUE(test::eventually([&] { return test::read_file(job_log).find("COPY FILE END") != std::string::npos; },
                               std::chrono::seconds(40)))
      << test::read_file(job_log) << test::read_file(dir / "server.out");
  EXPECT_EQ(test::read_file(dir / "out" / "spring.txt"), "alpha");

  std::vector<std::string> starts;
  for (const auto& line : crlf_lines(test::read_file(job_log))) {
    if (line.find(" START AT ") != std::string::npos) starts.push_back(line);
  }
  ASSERT_EQ(starts.size(), 1u) << test::read_file(job_log);
  EXPECT_THAT(starts[0], StartsWith("03:00:0"));
  EXPECT_THAT(starts[0], testing::EndsWith("AUTOMATIC START AT domenica 28 marzo 2027   02:30:00"));
  const std::string service = test::read_file(paths.log_dir / "20270328.log");
  std::vector<std::string> started;
  for (const auto& line : crlf_lines(service)) {
    if (line.find("AUTOMATIC COPY FILE") != std::string::npos) started.push_back(line);
  }
  ASSERT_EQ(started.size(), 1u) << service;
  EXPECT_THAT(started[0], StartsWith("03:00:0"));
  EXPECT_THAT(started[0], testing::EndsWith(" AUTOMATIC COPY FILE [02:30:00] Copy spring.txt"));
}

// Date placeholders reach the whole calendar, years 1 to 9999, far past where a nanosecond
// clock ends (2262): the job view's preview lines of a job whose sources shift by centuries,
// on 2026-03-31 (a Tuesday) as libfaketime shows it to the server, at the job's 14:05:09.
TEST_F(EngineFiles, PreviewShiftsReachTheWholeCalendar) {
  const std::string faketime = QMR_LIBFAKETIME;
  if (faketime.empty() || !fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed (scripts/setup)";
  struct Case {
    std::string source;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"<yyyy+1000>", "3026"},
      {"<yyyy-1000>", "1026"},
      {"<yyyy+500>", "2526"},
      {"<dd+100000> <yyyy>-<MM>-<dd> <dddd> <HH>:<mm>:<ss>", "14 2300-01-14 domenica 14:05:09"},
      {"<yyyy+7973><MM+9><dd+1>", "99991231"},           // the day after 9999-12-31 is not
      {"<yyyy-2025><MM-2><dd-30><HH-15>", "0001010114"},  // nor the hours before 0001-01-01
      {"<yyyy-2026>", "2026"},                            // there is no year 0
      {"<dd+100000000000>", "31"},
  };
  domain::Job job = download_job("secoli", "http://127.0.0.1:9/x", dir / "out");
  job.time_from = (14 * 3600 + 5 * 60 + 9) * 1000LL;
  job.transfers.clear();
  for (const auto& c : cases) job.transfers.push_back(test::transfer(c.source, "d").passive());
  write_config({job});
  const char* asan = std::getenv("ASAN_OPTIONS");
  start({"TZ=UTC", "FAKETIME=@2026-03-31 10:00:00", "FAKETIME_DONT_FAKE_MONOTONIC=1", "LD_PRELOAD=" + faketime,
         fmt::format("ASAN_OPTIONS={}{}verify_asan_link_order=0", asan ? asan : "", asan && *asan ? ":" : "")});

  const auto state = snapshot(port);
  ASSERT_TRUE(state.contains("jobs") && state["jobs"].size() == 1) << state.dump();
  const auto& preview = state["jobs"][0]["preview"];
  ASSERT_EQ(preview.size(), cases.size()) << preview.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].source);
    EXPECT_EQ(preview[i].get<std::string>(), cases[i].shown + "  ---->  d");
  }
}

// A password typed into a source URL is the server's alone: the job logs, the service log
// and every progress text, log event and running status sent to the page show the URL
// without it, after downloads by FTP and HTTP from real peers and a source whose URL is not
// valid. The job and its view keep the source as typed.
TEST_F(EngineFiles, PasswordInASourceReachesNoLog) {
  fs::create_directories(dir / "ftp");
  test::write_file(dir / "ftp" / "f.txt", std::string(300'000, 'f'));
  test::Process ftp({"/usr/bin/python3", test::test_path(QMR_FTP_PEER), "serve", "plain", (dir / "ftp").string(),
                     (dir / "ftp.port").string()},
                    dir / "ftp.out");
  test::Process web({"/usr/bin/python3", test::test_path(QMR_HTTP_PEER), (dir / "http.ports").string()}, dir / "http.out");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "ftp.port") && fs::exists(dir / "http.ports"); }))
      << test::read_file(dir / "ftp.out") << test::read_file(dir / "http.out");
  const int ftp_port = std::stoi(test::read_file(dir / "ftp.port"));
  const int http_port = std::stoi(test::read_file(dir / "http.ports"));

  // The peers' user is bob with the password "right".
  const struct {
    const char* id;
    std::string source;
  } sources[] = {
      {"ftp", fmt::format("ftp://bob:right@127.0.0.1:{}/f.txt", ftp_port)},
      {"http", fmt::format("http://bob:right@127.0.0.1:{}/file/h.txt", http_port)},
      {"invalid", "ftp://bob:right@127.0.0.1:x/f.txt"},
  };
  std::vector<domain::Job> jobs;
  for (const auto& s : sources) {
    domain::Job job = copy_job(s.id, std::string(s.id) + ".txt");
    job.mode = domain::JobMode::download;
    job.transfers[0].source = s.source;
    jobs.push_back(job);
  }
  write_config(jobs);
  start();

  test::WsClient page(test::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  ASSERT_TRUE(page.open());
  const std::string snapshot = page.next_text();
  EXPECT_THAT(snapshot, HasSubstr("ftp://bob:right@127.0.0.1"));  // the view keeps the source as typed

  std::vector<std::string> shown;  // every progress text, log line and running status sent
  std::size_t ends = 0;
  for (const auto& s : sources) {
    auto started = command(port, fmt::format(R"({{"cmd":"run_now","id":"{}"}})", s.id));
    ASSERT_TRUE(started) << "run_now was not answered";
    while (ends < jobs.size()) {
      const auto message = nlohmann::json::parse(page.next_text());
      if (message.value("kind", "") != "event") continue;
      const auto& event = message["event"];
      const auto type = event.value("type", "");
      if (type == "progress") shown.push_back(event.value("status", ""));
      if (type == "job" && event["running"].is_string()) shown.push_back(event["running"]);
      if (type == "log") {
        shown.push_back(event.dump());
        if (event.dump().find(" END") != std::string::npos) {
          ++ends;
          break;
        }
      }
    }
  }
  ASSERT_EQ(ends, jobs.size());
  EXPECT_EQ(test::read_file(dir / "out" / "ftp.txt"), std::string(300'000, 'f'));
  EXPECT_TRUE(fs::exists(dir / "out" / "http.txt"));
  EXPECT_THAT(shown, testing::Contains(HasSubstr(" KB")));  // the progress texts were seen

  for (const auto& text : shown) EXPECT_THAT(text, Not(HasSubstr("right"))) << text;
  for (const auto& file : {paths.job_log_file("ftp"), paths.job_log_file("http"), paths.job_log_file("invalid"),
                           service_log_file(paths)}) {
    const std::string text = test::read_file(file);
    EXPECT_THAT(text, Not(HasSubstr("right"))) << file << ":\n" << text;
  }
  EXPECT_THAT(test::read_file(paths.job_log_file("ftp")),
              HasSubstr(fmt::format("DOWNLOADED ftp://127.0.0.1:{}/f.txt ---> ", ftp_port)));
  EXPECT_THAT(test::read_file(paths.job_log_file("invalid")), HasSubstr("ERROR, URL non valido: ftp://127.0.0.1:x/f.txt"));
  auto saved = config::load_config(paths.config_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find_job("ftp")->job.transfers[0].source, sources[0].source);
}

// A stored password goes to its own server only: a source that the page sends without a
// password keeps the stored one only when the FTP reader finds the same server and user in
// it. Two real FTP servers on loopback, G (where the password belongs) and E, both of which
// would take it; each records what it was sent.
TEST_F(EngineFiles, AStoredPasswordGoesOnlyToItsOwnServer) {
  fs::create_directories(dir / "ftp");
  test::write_file(dir / "ftp" / "a.txt", "from the server");
  std::vector<std::unique_ptr<test::Process>> peers;
  std::vector<int> ports;
  for (const char* name : {"g", "e"}) {
    const auto port_file = dir / (std::string(name) + ".port");
    peers.push_back(std::make_unique<test::Process>(
        std::vector<std::string>{"/usr/bin/python3", test::test_path(QMR_FTP_PEER), "serve", "record",
                                 (dir / "ftp").string(), port_file.string()},
        dir / (std::string(name) + ".out")));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(port_file); })) << test::read_file(dir / "g.out");
    ports.push_back(std::stoi(test::read_file(port_file)));
  }
  const auto commands_of = [&](const char* name) {
    return test::read_file(dir / (std::string(name) + ".port.commands"));
  };
  start({"HOME=" + (dir / "home").string()});
  const auto save = [&](const std::string& source, const std::string& password) {
    nlohmann::json job = nlohmann::json::parse(test::job_json("pw", "Scarico"));
    job["transfers"] = {{{"enabled", true},
                         {"source", source},
                         {"user", "bob"},
                         {"password", password},
                         {"dest", (dir / "out" / "a.txt").string()},
                         {"from_folder", ""},
                         {"delete_dest_first", false},
                         {"passive", true}}};
    auto answer = command(port, nlohmann::json{{"cmd", "save_job"}, {"job", job}}.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
  };
  const auto has_password = [&] {
    auto answer = exchange(port, "GET", "/api/snapshot");
    if (!answer) return false;
    auto snapshot = nlohmann::json::parse(answer->body);
    return snapshot["jobs"][0]["transfers"][0]["has_password"].get<bool>();
  };
  const struct {
    std::string source;
    bool kept;
  } cases[] = {
      {fmt::format("ftp://127.0.0.1:{}?@127.0.0.1:{}/a.txt", ports[0], ports[1]), false},
      {fmt::format("ftp://127.0.0.1:{}#@127.0.0.1:{}/a.txt", ports[0], ports[1]), false},
      {fmt::format("ftp://127.0.0.1:0{}/a.txt", ports[0]), true},  // G's port with a leading zero
  };
  const auto job_log = paths.job_log_file("pw");
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    fs::remove(dir / "g.port.commands");
    fs::remove(dir / "e.port.commands");
    fs::remove(dir / "out" / "a.txt");
    save(fmt::format("ftp://127.0.0.1:{}/a.txt", ports[0]), "right");
    save(c.source, "");
    EXPECT_EQ(has_password(), c.kept);
    run_to_end("pw", job_log, "DOWNLOAD END");
    ++runs;
    ASSERT_TRUE(test::eventually([&] {
      const std::string text = test::read_file(job_log);
      std::size_t n = 0;
      for (std::size_t at = 0; (at = text.find("DOWNLOAD END", at)) != std::string::npos; ++at) ++n;
      return n == runs;
    }));
    EXPECT_THAT(commands_of("e"), Not(HasSubstr("PASS right")));
    if (c.kept) {
      EXPECT_THAT(commands_of("g"), HasSubstr("PASS right"));
      EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "from the server");
    } else {
      EXPECT_THAT(commands_of("e"), HasSubstr("USER bob"));  // it went there, without the password
      EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
    }
  }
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
  auto started = command(port, R"({"cmd":"run_now","id":"texts"})");
  ASSERT_TRUE(started) << "run_now was not answered";
  const auto job_log = paths.job_log_file("texts");
  ASSERT_TRUE(test::eventually([&] { return test::read_file(job_log).find("COPY FILE END") != std::string::npos; }))
      << test::read_file(job_log);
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
  auto started = command(port, R"({"cmd":"run_now","id":"cut"})");
  ASSERT_TRUE(started) << "run_now was not answered";
  const auto job_log = paths.job_log_file("cut");
  ASSERT_TRUE(test::eventually([&] { return test::read_file(job_log).find("NOT DOWNLOADED") != std::string::npos; }));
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

// In a sticky folder that every user may write, as root: another user's FIFO as a copy's
// destination ends the run at once with what it is (the job is not held "Copying...." for
// ever, and gets its retry), another user's link is not written through, and a private file
// copied to a new name stays private.
TEST_F(EngineFiles, CopiesInASharedFolderRefuseOtherUsersFifosAndLinksAndKeepFilesPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave files as another user";
  constexpr uid_t kOther = 1234;
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkfifo((shared / "fifo.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((shared / "fifo.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chown((shared / "fifo.txt").c_str(), kOther, kOther), 0);
  test::write_file(dir / "victim.txt", "victim");
  fs::create_symlink(dir / "victim.txt", shared / "report.txt");
  ASSERT_EQ(::lchown((shared / "report.txt").c_str(), kOther, kOther), 0);
  test::write_file(dir / "in" / "private.txt", "private");
  ASSERT_EQ(::chmod((dir / "in" / "private.txt").c_str(), 0600), 0);

  domain::Job fifo = copy_job("fifo", "fifo.txt");
  fifo.transfers[0].dest = (shared / "fifo.txt").string();
  fifo.max_retry = 1;
  fifo.retry_wait = 1000;
  domain::Job link = copy_job("link", "report.txt");
  link.transfers[0].dest = (shared / "report.txt").string();
  domain::Job private_copy = copy_job("private", "copied.txt");
  private_copy.transfers[0].source = (dir / "in" / "private.txt").string();
  private_copy.transfers[0].dest = (shared / "copied.txt").string();
  write_config({fifo, link, private_copy});
  start();

  run_to_end("fifo", paths.job_log_file("fifo"));
  EXPECT_THAT(test::read_file(paths.job_log_file("fifo")),
              HasSubstr("ERROR, the destination is a FIFO, not a regular file"));
  EXPECT_TRUE(test::eventually(
      [&] { return log_lines(snapshot(port), "AUTOMATIC COPY FILE [", "] Copy fifo.txt") == 1; }))
      << snapshot(port).dump();

  run_to_end("link", paths.job_log_file("link"));
  EXPECT_THAT(test::read_file(paths.job_log_file("link")),
              HasSubstr("ERROR, Not following " + (shared / "report.txt").string() +
                        ": a symbolic link of another user in a shared folder"));
  EXPECT_EQ(test::read_file(dir / "victim.txt"), "victim");

  run_to_end("private", paths.job_log_file("private"));
  EXPECT_EQ(test::read_file(shared / "copied.txt"), "private");
  struct stat st {};
  ASSERT_EQ(::stat((shared / "copied.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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

// What downloads of a killed instance left in the temporary folder goes when the engine
// starts; what a running download holds, and whatever is not of the downloads' pattern, stays.
TEST_F(EngineFiles, StartRemovesUnheldDownloadTemporaries) {
  const fs::path temp = dir / "system-temp";
  const std::string stale = domain::new_job_id() + ".hrf";
  const std::string held = domain::new_job_id() + ".hrf";
  // The hidden form is made only beside a destination: in the temporary folder it is not ours.
  const std::string hidden = "." + domain::new_job_id() + ".hrf";
  for (const auto& name : {stale, held, hidden, std::string("other.hrf")}) test::write_file(temp / name, "partial");
  const int holder = ::open((temp / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  write_config({});
  {
    const test::EnvOverride tmpdir{"TMPDIR", temp.string()};
    start();
  }
  const auto log_file = service_log_file(paths);
  EXPECT_TRUE(test::eventually([&] { return test::read_file(log_file).find("START") != std::string::npos; }));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(temp)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(held, hidden, "other.hrf"));
  ::close(holder);
}

// A download whose destination lies on a disk without a free inode: the job log says why the
// file failed and the old file stays as it was (the hidden file cannot be made, and no
// copy that would empty the old one first is tried instead).
TEST_F(EngineFiles, DownloadOntoAFullDiskKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  if (::mount("qmr-test", disk.c_str(), "tmpfs", 0, "size=128k,nr_inodes=8") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string old_bytes(60'000, 'o');
  test::write_file(disk / "dest.bin", old_bytes);
  for (int i = 0; i < 100; ++i) {
    const int fd = ::open((disk / ("inode" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
  test::write_file(dir / "www" / "new.bin", std::string(200'000, 'n'));
  std::optional<test::Process> nginx;
  const std::uint16_t http_port = serve_www(nginx);
  ASSERT_TRUE(nginx) << test::read_file(dir / "nginx-error.log");
  write_config({download_job("full", fmt::format("http://127.0.0.1:{}/new.bin", http_port), disk / "dest.bin")});
  start();
  auto started = command(port, R"({"cmd":"run_now","id":"full"})");
  ASSERT_TRUE(started) << "run_now was not answered";
  const auto job_log = paths.job_log_file("full");
  ASSERT_TRUE(test::eventually([&] { return test::read_file(job_log).find("DOWNLOAD END") != std::string::npos; }))
      << test::read_file(job_log);
  EXPECT_THAT(test::read_file(job_log), HasSubstr("[1 / 1] ERROR, No space left on device. "));
  EXPECT_TRUE(test::read_file(disk / "dest.bin") == old_bytes) << fs::file_size(disk / "dest.bin") << " bytes";
}

// A download killed in the middle leaves its hidden temporary beside the destination; the
// next run of a job that writes there removes it, while its own download goes on.
TEST_F(EngineFiles, KilledDownloadsTemporaryGoesAtTheNextRun) {
  test::write_file(dir / "www" / "slow" / "big.bin", std::string(2'000'000, 'b'));
  std::optional<test::Process> nginx;
  const std::uint16_t http_port = serve_www(nginx, "location /slow/ { limit_rate 20k; }");
  ASSERT_TRUE(nginx) << test::read_file(dir / "nginx-error.log");
  write_config(
      {download_job("slow", fmt::format("http://127.0.0.1:{}/slow/big.bin", http_port), dir / "out" / "big.bin")});
  const auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename());
    return names;
  };

  start();
  ASSERT_TRUE(command(port, R"({"cmd":"run_now","id":"slow"})")) << "run_now was not answered";
  ASSERT_TRUE(test::eventually([&] { return temporaries().size() == 1; })) << "no temporary file appeared";
  const std::string left = temporaries()[0];
  EXPECT_TRUE(left.starts_with(".") && left.ends_with(".hrf")) << left;
  server->stop(SIGKILL);
  EXPECT_EQ(temporaries(), std::vector<std::string>{left});

  start();
  ASSERT_TRUE(command(port, R"({"cmd":"run_now","id":"slow"})")) << "run_now was not answered";
  EXPECT_TRUE(test::eventually([&] {
    const auto names = temporaries();
    return names.size() == 1 && names[0] != left;
  })) << fmt::format("{}", fmt::join(temporaries(), " "));
}

}  // namespace
}  // namespace qmr
