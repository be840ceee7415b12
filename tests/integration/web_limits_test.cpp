// The web server of the real executable as anyone who reaches its port may treat it: requests
// framed to be read two ways, more connections than the process has descriptors for, a
// message larger than the outgoing bound, a thousand idle sessions. The server listens on
// loopback and is ended by its PID; every wait is bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "qmr-posix/fd.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/http_request.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/names.hpp"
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
using json = nlohmann::json;

// A "Name: value" line of /proc/<pid>/status as a number, -1 when missing.
long proc_status_value(pid_t pid, const std::string& name) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// Sends `raw` and reads until the server closes the connection (at most `limit` per wait).
std::string exchange_raw(std::uint16_t port, const std::string& raw, std::chrono::seconds limit = 60s) {
  const int fd = test::connect_to(port);
  if (fd < 0) return "<no connection>";
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string bytes;
  char buffer[65536];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return bytes;
}

// The connection has been closed by the server (its end of stream is there to read).
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

class WebLimits : public test::ServerTest {
 protected:
  // The server on loopback; with `open_files`, under that open-file limit (soft and hard).
  void start(std::optional<int> open_files = std::nullopt) {
    std::vector<std::string> launcher;
    if (open_files) launcher = {"/usr/bin/prlimit", fmt::format("--nofile={0}:{0}", *open_files), "--"};
    test::ServerTest::start(launcher);
  }

  std::optional<test::HttpAnswer> command(const std::string& body) {
    return test::http_request(port, "POST", "/api/command", body, 60s);
  }

  test::tcp::endpoint endpoint() const { return {test::asio::ip::make_address("127.0.0.1"), port}; }

  // The configuration file of `count` jobs that never run on their own (ids of 36
  // characters, as new jobs get), each of `transfers` HTTP transfers whose paths hold date
  // placeholders, so that their views carry preview lines.
  std::vector<config::JobEntry> write_jobs(int count, int transfers) {
    std::vector<config::JobEntry> entries;
    for (int i = 0; i < count; ++i) {
      domain::Job job;
      job.id = fmt::format("{:08}-0000-4000-8000-000000000000", i);
      job.description = fmt::format("Scarico {} <yyyy><MM><dd>", i);
      job.days = 0;
      for (int t = 0; t < transfers; ++t) {
        job.transfers.push_back(
            test::transfer(fmt::format("http://127.0.0.1:9/f{}_<yyyy-1><MM+1><dd-1>.txt", t), "/tmp/<yyyy>/<MM>")
                .passive());
      }
      entries.push_back(config::JobEntry{job, std::nullopt, false});
    }
    auto document = config::config_document({}, entries);
    EXPECT_TRUE(document);
    if (document) test::write_file(paths.config_file(), config::write_document(*document));
    return entries;
  }
};

// A body whose length the server cannot know must not be read as the next request: the
// second request hidden in it (a save_job) is never carried out.
TEST_F(WebLimits, TransferEncodingOtherThanOneFinalChunkedIsRefusedAndClosed) {
  start();
  const std::string hidden_body =
      fmt::format(R"({{"cmd":"save_job","job":{}}})", test::job_json("", "nascosto dentro il corpo"));
  const std::string hidden = fmt::format(
      "POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      port, hidden_body.size(), hidden_body);
  const std::vector<std::vector<std::string>> cases = {
      {"identity"}, {"gzip"}, {"chunked, gzip"}, {"gzip, chunked"}, {"chunked", "chunked"}, {"chunked;x=1"}};
  for (const auto& codings : cases) {
    std::string headers;
    for (const auto& coding : codings) headers += fmt::format("Transfer-Encoding: {}\r\n", coding);
    SCOPED_TRACE(headers);
    const std::string answer = exchange_raw(
        port, fmt::format("POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n{}\r\n",
                          port, headers) +
                  hidden);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400 "));
    // One answer only, and the connection ended after it.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
  auto snapshot = test::http_request(port, "GET", "/api/snapshot", "", 60s);
  ASSERT_TRUE(snapshot);
  EXPECT_THAT(snapshot->body, Not(HasSubstr("nascosto")));

  // A single final "chunked" is the framing the server reads.
  const std::string chunked = fmt::format(
      "POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      port, std::string(R"({"cmd":"export_profile"})").size(), R"({"cmd":"export_profile"})");
  EXPECT_THAT(exchange_raw(port, chunked), ::testing::StartsWith("HTTP/1.1 200 "));
}

// HTTP/1.0 knows no transfer codings: a 1.0 request that names one is refused and its
// connection closed, even when it asks to be kept alive and its chunked body is whole, so
// the save_job sent behind it is never read as a request.
TEST_F(WebLimits, Http10WithTransferEncodingIsRefusedAndClosed) {
  start();
  const std::string hidden_body =
      fmt::format(R"({{"cmd":"save_job","job":{}}})", test::job_json("", "nascosto dietro HTTP/1.0"));
  const std::string body = R"({"cmd":"export_profile"})";
  const std::string answer = exchange_raw(
      port, fmt::format("POST /api/command HTTP/1.0\r\nHost: 127.0.0.1:{0}\r\nContent-Type: application/json\r\n"
                        "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n{1:x}\r\n{2}\r\n0\r\n\r\n"
                        "POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nContent-Type: application/json\r\n"
                        "Content-Length: {3}\r\n\r\n{4}",
                        port, body.size(), body, hidden_body.size(), hidden_body));
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400 "));
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  auto snapshot = test::http_request(port, "GET", "/api/snapshot", "", 60s);
  ASSERT_TRUE(snapshot);
  EXPECT_THAT(snapshot->body, Not(HasSubstr("nascosto")));
}

// A job that falls due while more connections are open than the process has descriptors
// for still copies its file and writes its job log: the connections beyond the bound are
// closed at once, leaving the engine its reserve.
TEST_F(WebLimits, ConnectionsBeyondTheBoundAreClosedAndTheEngineKeepsItsDescriptors) {
  // The job is due a few seconds from now; too near midnight the slot would fall tomorrow.
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  const std::int64_t now_ms = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000LL;
  if (now_ms > 86'400'000 - 60'000) GTEST_SKIP() << "too near midnight for a job due in a few seconds";
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "out");
  test::write_file(dir / "in" / "a.txt", "alpha");
  domain::Job job;
  job.id = "dovuto";
  job.mode = domain::JobMode::file_copy;
  job.description = "Copia dovuta";
  job.days = 0x7f;
  job.time_from = now_ms + 6'000;
  job.time_to = job.time_from;
  job.transfers.push_back(test::transfer((dir / "in" / "a.txt").string(), (dir / "out" / "a.txt").string()).passive());
  const std::vector<config::JobEntry> entries{config::JobEntry{job, std::nullopt, false}};
  auto document = config::config_document({}, entries);
  ASSERT_TRUE(document);
  test::write_file(paths.config_file(), config::write_document(*document));

  // 512 descriptors: at most 256 connections, the rest kept for the engine.
  start(512);
  const fs::path job_log = paths.log_dir / "dovuto.txt";
  // A slot is due for 5 s: one that passed before the server was up was never the engine's.
  const std::time_t started = std::time(nullptr);
  if (started - t > 9 && !fs::exists(job_log)) GTEST_SKIP() << "the server started too slowly for the job's slot";
  std::vector<int> connections;
  for (int i = 0; i < 600; ++i) {
    const int fd = test::connect_to(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    connections.push_back(fd);
  }
  std::size_t closed = 0;
  EXPECT_TRUE(test::eventually([&] {
    closed = 0;
    for (int fd : connections) closed += closed_by_peer(fd) ? 1 : 0;
    return closed >= 600 - 256;
  })) << closed << " of 600 closed";

  EXPECT_TRUE(test::eventually([&] { return test::read_file(job_log).find("COPY FILE END") != std::string::npos; }))
      << test::read_file(job_log);
  EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "alpha");
  for (int fd : connections) ::close(fd);
  // Once they are gone the server takes new connections again.
  EXPECT_TRUE(test::eventually([&] {
    auto info = test::http_request(port, "GET", "/api/info", "", 60s);
    return info && info->status == 200;
  }));
}

// A save_job whose events together pass the outgoing bound ends none of the sessions that
// read them, and the service log held for the page keeps its line short.
TEST_F(WebLimits, OneLargeMessageEndsNoSessionThatReads) {
  start();
  std::vector<std::unique_ptr<test::WsClient>> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(std::make_unique<test::WsClient>(endpoint()));
    ASSERT_TRUE(sessions.back()->open());
    sessions.back()->set_read_limit(300s);  // a 20 MB event to each, under the sanitizers on a busy machine
    ASSERT_EQ(sessions.back()->next()["event"]["type"], "snapshot");
  }
  const std::string description(20'000'000, 'd');
  sessions[0]->send(test::ws_command(1, fmt::format(R"({{"cmd":"save_job","job":{}}})", test::job_json("", description))));
  // Each session in turn reads until it has the job event: the others' messages wait for
  // them meanwhile, as they would for a slow browser.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    bool job_seen = false;
    for (int n = 0; n < 6 && !job_seen; ++n) {
      json message;
      ASSERT_NO_THROW(message = sessions[i]->next());
      if (message["kind"] != "event") continue;
      if (message["event"]["type"] == "log") {
        const std::string line = message["event"]["message"];
        EXPECT_LE(line.size(), 4096u);
      }
      if (message["event"]["type"] == "job") {
        EXPECT_EQ(message["event"]["description"], description);
        job_seen = true;
      }
    }
    EXPECT_TRUE(job_seen);
  }
  // The held service log: each line at most 4 KiB, the long one cut with "...".
  test::WsClient late(endpoint());
  json snapshot = late.next();
  bool cut_seen = false;
  for (const auto& line : snapshot["event"]["log"]) {
    const std::string message = line["message"];
    EXPECT_LE(message.size(), 4096u);
    if (message.find("USER ADDED") != std::string::npos) {
      EXPECT_TRUE(message.ends_with("...")) << message.substr(0, 100);
      cut_seen = true;
    }
  }
  EXPECT_TRUE(cut_seen);
}

// A thousand idle sessions cost the process no thread each: the engine's events still
// reach every one of them.
TEST_F(WebLimits, ThousandIdleSessionsHoldFewThreads) {
  start();
  std::vector<std::unique_ptr<test::WsClient>> sessions;
  for (int i = 0; i < 1000; ++i) {
    sessions.push_back(std::make_unique<test::WsClient>(endpoint()));
    ASSERT_TRUE(sessions.back()->open()) << "session " << i << ": " << sessions.back()->status();
    ASSERT_EQ(sessions.back()->next()["event"]["type"], "snapshot");
  }
  const long threads = proc_status_value(server->pid(), "Threads");
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, 16);
  auto saved = command(fmt::format(R"({{"cmd":"save_job","job":{}}})", test::job_json("", "per tutti")));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  for (std::size_t i = 0; i < sessions.size(); i += 99) {
    SCOPED_TRACE(i);
    bool seen = false;
    for (int n = 0; n < 4 && !seen; ++n) {
      json message = sessions[i]->next();
      seen = message["event"]["type"] == "job" && message["event"]["description"] == "per tutti";
    }
    EXPECT_TRUE(seen);
  }
  EXPECT_LE(proc_status_value(server->pid(), "Threads"), 16);
}

// Under a low open-file limit the page is still served: the engine keeps at most half the
// limit. Below 64 connections the program says so once, on standard error and in the
// service log, and serves the connections it has.
TEST_F(WebLimits, ALowOpenFileLimitStillServesThePage) {
  struct Case {
    int open_files;
    int connections;
    bool told;
  };
  const std::string told = "OPEN FILE LIMIT LOW: AT MOST 50 WEB CONNECTIONS";
  for (const Case c : {Case{256, 128, false}, Case{100, 50, true}}) {
    SCOPED_TRACE(c.open_files);
    server.reset();
    fs::remove_all(dir / "root");
    fs::remove(dir / "server.out");
    start(c.open_files);
    // All but a few of the connections the bound allows (the start's probe may still hold
    // one) stay open, and the page is served beside them.
    std::vector<posix::Fd> held;
    for (int i = 0; i < c.connections - 4; ++i) held.emplace_back(test::connect_to(port));
    std::this_thread::sleep_for(300ms);
    int closed = 0;
    for (const auto& fd : held) closed += closed_by_peer(fd.get()) ? 1 : 0;
    EXPECT_EQ(closed, 0);
    auto page = test::http_request(port, "GET", "/", "", 60s);
    ASSERT_TRUE(page) << "the page was not served";
    EXPECT_EQ(page->status, 200);

    const std::string output = test::read_file(dir / "server.out");
    const auto console = [&] {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = output.find("Limite di file aperti basso", at)) != std::string::npos; ++at) ++n;
      return n;
    }();
    EXPECT_EQ(console, c.told ? 1u : 0u) << output;
    std::string service;
    for (const auto& entry : fs::directory_iterator(paths.log_dir)) {
      if (entry.path().extension() == ".log") service += test::read_file(entry.path());
    }
    EXPECT_EQ(service.find(told) != std::string::npos, c.told) << service;
    if (c.told) {
      EXPECT_EQ(service.find(told), service.rfind(told)) << service;
    }
  }
}

// The sockets the process has open.
std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    n += fs::read_symlink(entry.path(), ec).string().starts_with("socket:") ? 1 : 0;
  }
  return n;
}

// 3,000 snapshot requests whose clients hang up as soon as they are sent: none of them keeps
// the engine busy or a descriptor held, and a WebSocket session opened just after them starts
// at once. The configuration is large enough that making its snapshot 3,000 times would take
// the engine seconds.
// A large configuration (20,000 jobs, a snapshot of about 40 MB) and a page that has not yet
// taken its snapshot while another page imports a profile and then saves 25 times (each save
// queues the list of all 20,000 ids): the first page is not closed, gets everything in
// order, with no gap after each snapshot, and its session still answers. A page that stops
// reading is still closed once what waits behind its snapshot passes the bound.
TEST_F(WebLimits, ASlowReaderOfALargeSnapshotIsNotClosedByOthersWork) {
#if defined(QMR_TEST_THREAD_SANITIZER) || defined(QMR_TEST_ADDRESS_SANITIZER)
  // Exports, imports and 40 MB snapshots of 20,000 jobs take a sanitizer's engine longer
  // than a client's bounded read waits; the outbox's rules are held in its unit tests.
  GTEST_SKIP() << "too slow under the sanitizers";
#endif
  const auto entries = write_jobs(20'000, 7);
  start();
  // Each save writes the whole configuration of 20,000 jobs again and each snapshot is 40 MB:
  // on a machine whose cores are all busy one message can take the server minutes.
  constexpr auto kReadLimit = 300s;
  test::WsClient other(endpoint());
  ASSERT_TRUE(other.open());
  other.set_read_limit(kReadLimit);
  const std::string first = other.next_text();
  ASSERT_GT(first.size(), 30'000'000u);
  test::WsClient slow(endpoint());     // reads nothing until the others are done
  test::WsClient stopped(endpoint());  // never reads until the end
  ASSERT_TRUE(slow.open());
  ASSERT_TRUE(stopped.open());
  slow.set_read_limit(kReadLimit);
  stopped.set_read_limit(kReadLimit);

  // The other page's commands, each waited for (its events read on the way).
  std::uint64_t request = 0;
  const auto command_of_other = [&](const std::string& body) {
    other.send(test::ws_command(++request, body));
    for (int n = 0; n < 200; ++n) {
      json message = other.next();
      if (message["kind"] == "reply" && message["request_id"] == request) return message["result"];
    }
    return json();
  };
  json exported = command_of_other(R"({"cmd":"export_profile"})");
  ASSERT_TRUE(exported.contains("Ok")) << exported.dump().substr(0, 200);
  json imported = command_of_other(json{{"cmd", "import_profile"}, {"content", exported["Ok"]["text"]}}.dump());
  ASSERT_TRUE(imported.contains("Ok")) << imported.dump().substr(0, 200);
  json job = json::parse(test::job_json(entries[0].job.id, ""));
  for (int save = 0; save < 25; ++save) {
    job["description"] = fmt::format("salvataggio {}", save);
    json saved = command_of_other(json{{"cmd", "save_job"}, {"job", job}}.dump());
    ASSERT_TRUE(saved.contains("Ok")) << save << saved.dump();
  }

  // The slow page now reads: the snapshots, the events after each without a gap, the last
  // save's job; then it still answers.
  std::optional<std::uint64_t> seq;
  int snapshots = 0;
  bool last_save_seen = false;
  while (!last_save_seen) {
    json message;
    ASSERT_NO_THROW(message = slow.next()) << "the slow page's session ended";
    if (message["kind"] != "event") continue;
    const std::uint64_t number = message["seq"];
    if (message["event"]["type"] == "snapshot") {
      ++snapshots;
    } else {
      ASSERT_TRUE(seq);
      ASSERT_EQ(number, *seq + 1);
    }
    seq = number;
    last_save_seen = message["event"]["type"] == "job" && message["event"]["description"] == "salvataggio 24";
  }
  // Its first snapshot may have been voided by the import's before it went out.
  EXPECT_GE(snapshots, 1);
  slow.send(test::ws_command(1, R"({"cmd":"job_log","id":"nessuno"})"));
  json answer;
  for (int n = 0; n < 10 && answer.is_null(); ++n) {
    json message = slow.next();
    if (message["kind"] == "reply") answer = message;
  }
  EXPECT_EQ(answer["request_id"], 1);

  // The page that stopped: large job views behind its snapshot pass the bound.
  const std::string description(3'000'000, 'd');
  for (int save = 0; save < 8; ++save) {
    job["description"] = description + std::to_string(save);
    ASSERT_TRUE(command_of_other(json{{"cmd", "save_job"}, {"job", job}}.dump()).contains("Ok"));
  }
  std::vector<std::string> texts;
  stopped.read_to_end(&texts);
  std::size_t large_views = 0;
  for (const auto& text : texts)
    large_views += text.find(R"("type":"job")") != std::string::npos && text.size() > 3'000'000;
  EXPECT_LT(large_views, 8u);
}

TEST_F(WebLimits, SnapshotsOfClientsThatHungUpAreNotMade) {
  write_jobs(1000, 4);
  start();
  ASSERT_TRUE(test::eventually([&] {
    auto snapshot = test::http_request(port, "GET", "/api/snapshot", "", 60s);
    return snapshot && snapshot->status == 200;
  }));
  const std::size_t before = open_sockets(server->pid());

  const std::string request = fmt::format("GET /api/snapshot HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  for (int i = 0; i < 3000; ++i) {
    posix::Fd fd(test::connect_to(port));
    ASSERT_GE(fd.get(), 0) << "connection " << i;
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::size_t open = 0;
  EXPECT_TRUE(test::eventually(
      [&] {
        open = open_sockets(server->pid());
        return open <= before + 16;
      },
      2s))
      << open << " sockets open, " << before << " before";
  test::WsClient session(endpoint());
  ASSERT_TRUE(session.open()) << session.status();
  EXPECT_EQ(session.next()["event"]["type"], "snapshot");
}

}  // namespace
}  // namespace qmr
