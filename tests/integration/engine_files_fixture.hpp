// The fixture and the helpers of the engine_*_test.cpp files, which drive the real
// executable on files that someone edited or planted by hand in its folders, on log disks
// that fail it, under a clock that libfaketime moves and with passwords typed into sources,
// against real FTP and HTTP peers. The server listens on loopback; every request has a time
// limit, so a server that stalls fails a check instead of hanging the test, and it is ended
// by its PID when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qmr-domain/job.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/http_request.hpp"
#include "qmr-test/names.hpp"
#include "qmr-test/nginx.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/server_test.hpp"
#include "qmr-test/wait.hpp"

namespace qmr::engine_files {

using namespace test::names;
using test::server::command;
using test::server::service_log_file;
using test::server::snapshot;

inline std::optional<test::HttpAnswer> exchange(std::uint16_t port, const std::string& method,
                                                const std::string& target, const std::string& body = "") {
  return test::http_request(port, method, target, body, test::server::kAnswerLimit);
}

inline std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The service-log lines kept in memory that begin with `start` and end with `end`.
inline std::size_t log_lines(const nlohmann::json& state, const std::string& start, const std::string& end) {
  std::size_t n = 0;
  if (!state.contains("log")) return 0;
  for (const auto& line : state["log"]) {
    const std::string message = line.value("message", "");
    n += message.starts_with(start) && message.ends_with(end);
  }
  return n;
}

inline bool last_error_of(const nlohmann::json& state, const std::string& id) {
  const auto failed = test::server::last_error_of(state, id);
  if (!failed) ADD_FAILURE() << "no job " << id;
  return failed.value_or(false);
}

class EngineFiles : public test::CopyingServerTest {
 protected:
  // A copy job of dir/in/a.txt that is never due on its own: run_now starts it.
  domain::Job copy_job(const std::string& id, const std::string& out_name) const {
    return test::server::never_due_copy(id, "Copy " + out_name, dir / "in" / "a.txt", dir / "out" / out_name);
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

}  // namespace qmr::engine_files
