// The real executable on files that someone edited or planted by hand in its folders: a job
// id or description that holds a line break, a FIFO where a job log or the service log
// belongs, leftovers of killed downloads, and a download onto a full disk. The
// server listens on loopback; every request has a time limit, so a server that stalls fails
// a check instead of hanging the test, and it is ended by its PID when the test ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qmr-config/config.hpp"
#include "qmr-config/paths.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/http_request.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/nginx.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/wait.hpp"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Far beyond what a command takes on an idle engine, short enough for a stalled one.
constexpr std::chrono::seconds kAnswerLimit{5};

std::optional<test::HttpAnswer> exchange(std::uint16_t port, const std::string& method, const std::string& target,
                                         const std::string& body = "") {
  return test::http_request(port, method, target, body, kAnswerLimit);
}

std::optional<test::HttpAnswer> command(std::uint16_t port, const std::string& json) {
  return exchange(port, "POST", "/api/command", json);
}

// Today's service log, as the engine names it.
fs::path service_log_file(const config::Paths& paths) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char name[16];
  std::strftime(name, sizeof name, "%Y%m%d.log", &local);
  return paths.log_dir / name;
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

class EngineFiles : public ::testing::Test {
 protected:
  test::TempDir dir;
  config::Paths paths{dir.path() / "root", ""};
  std::uint16_t port = 0;
  std::optional<test::Process> server;

  void SetUp() override {
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    test::write_file(dir / "in" / "a.txt", "alpha");
  }

  // A copy job that is never due on its own: run_now starts it.
  domain::Job copy_job(const std::string& id, const std::string& out_name) const {
    domain::Job job;
    job.id = id;
    job.mode = domain::JobMode::file_copy;
    job.description = "Copy " + out_name;
    job.days = 0;
    job.transfers.push_back(domain::Transfer{true, (dir / "in" / "a.txt").string(), "", "",
                                             (dir / "out" / out_name).string(), "", false, true, "", false});
    return job;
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
    std::uint16_t http_port = 0;
    for (int attempt = 0; attempt < 5 && !nginx; ++attempt) {
      http_port = test::free_port();
      (void)test::start_nginx(
          nginx, dir.path(), 16,
          fmt::format("  server {{ listen 127.0.0.1:{}; root {}/www; {} }}\n", http_port, dir.str(), extra),
          {http_port});
    }
    return http_port;
  }

  // The configuration file of `jobs`, with `edit` applied to its text as a hand would.
  void write_config(const std::vector<domain::Job>& jobs, const std::pair<std::string, std::string>& edit = {}) {
    std::vector<config::JobEntry> entries;
    for (const auto& job : jobs) entries.push_back({job, std::nullopt, false});
    auto document = config::config_document({}, entries);
    ASSERT_TRUE(document);
    std::string text = config::write_document(*document);
    if (!edit.first.empty()) {
      const auto at = text.find(edit.first);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, edit.first.size(), edit.second);
    }
    test::write_file(paths.config_file(), text);
  }

  void start() {
    ::unsetenv("QMR_TOKEN");
    port = test::free_port();
    server.emplace(std::vector<std::string>{QMR_SERVER_EXE, "--root", (dir / "root").string(), "--web",
                                            fmt::format("127.0.0.1:{}", port)},
                   dir / "server.out");
    ASSERT_TRUE(test::eventually([&] { return test::accepts(port); })) << test::read_file(dir / "server.out");
  }

  // Starts the job and waits for its END block, within the limit.
  void run_to_end(const std::string& id, const fs::path& job_log) {
    auto started = command(port, fmt::format(R"({{"cmd":"run_now","id":"{}"}})", id));
    ASSERT_TRUE(started) << "run_now was not answered";
    EXPECT_EQ(started->status, 200) << started->body;
    EXPECT_THAT(started->body, HasSubstr(R"("type":"done")"));
    EXPECT_TRUE(test::eventually([&] { return test::read_file(job_log).find("COPY FILE END") != std::string::npos; }))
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

// What downloads of a killed instance left in the temporary folder goes when the engine
// starts; what a running download holds, and whatever is not of the downloads' pattern, stays.
TEST_F(EngineFiles, StartRemovesUnheldDownloadTemporaries) {
  const fs::path temp = dir / "system-temp";
  const std::string stale = domain::new_job_id() + ".hrf";
  const std::string held = domain::new_job_id() + ".hrf";
  for (const auto& name : {stale, held, std::string("other.hrf")}) test::write_file(temp / name, "partial");
  const int holder = ::open((temp / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  write_config({});
  ::setenv("TMPDIR", temp.c_str(), 1);
  start();
  ::unsetenv("TMPDIR");
  const auto log_file = service_log_file(paths);
  EXPECT_TRUE(test::eventually([&] { return test::read_file(log_file).find("START") != std::string::npos; }));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(temp)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(held, "other.hrf"));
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
  write_config({download_job("slow", fmt::format("http://127.0.0.1:{}/slow/big.bin", http_port), dir / "out" / "big.bin")});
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
