// The real executable as the end-to-end tests drive it: in qmr::test::server (a test takes
// them with `using namespace test::server;`) a command and the state through its HTTP
// routes, today's service log and a copy job that is never due; and ServerTest, the fixture
// that holds one instance under a folder of the test's own, writes its configuration file
// as the program does (or as a hand edits it) and starts it on loopback. A target that
// includes this header names QMR_SERVER_EXE with qmr_test_paths.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qmr-config/config.hpp"
#include "qmr-config/paths.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/http_request.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/qmr_server.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/transfer.hpp"

namespace qmr::test {
namespace server {

// Far beyond what a command takes on an idle engine, short enough for a stalled one.
inline constexpr std::chrono::seconds kAnswerLimit{5};

inline std::optional<HttpAnswer> command(std::uint16_t port, const std::string& json) {
  return http_request(port, "POST", "/api/command", json, kAnswerLimit);
}

// The engine's state as a subscriber sees it first; an empty object when it is not given.
inline nlohmann::json snapshot(std::uint16_t port) {
  auto answer = http_request(port, "GET", "/api/snapshot", "", kAnswerLimit);
  if (!answer || answer->status != 200) return nlohmann::json::object();
  return nlohmann::json::parse(answer->body, nullptr, false);
}

// Whether the job `id` of a snapshot has its last run failed; nothing when it has no such job.
inline std::optional<bool> last_error_of(const nlohmann::json& state, const std::string& id) {
  if (state.contains("jobs")) {
    for (const auto& job : state["jobs"]) {
      if (job.value("id", "") == id) return job.value("last_error", false);
    }
  }
  return std::nullopt;
}

// Today's service log, as the engine names it.
inline std::filesystem::path service_log_file(const config::Paths& paths) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char name[16];
  std::strftime(name, sizeof name, "%Y%m%d.log", &local);
  return paths.log_dir / name;
}

// A copy job of one file that is never due on its own: run_now starts it.
inline domain::Job never_due_copy(const std::string& id, const std::string& description,
                                  const std::filesystem::path& source, const std::filesystem::path& dest) {
  domain::Job job;
  job.id = id;
  job.mode = domain::JobMode::file_copy;
  job.description = description;
  job.days = 0;
  job.transfers.push_back(transfer(source.string(), dest.string()).passive());
  return job;
}

}  // namespace server

class ServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  config::Paths paths{dir.path() / "root", ""};
  std::uint16_t port = 0;
  std::optional<Process> server;

  // The configuration file of `jobs`, with `edit` (a text and what replaces it) applied to
  // its text as a hand would.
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
    write_file(paths.config_file(), text);
  }

  // The server on a free port, its output in dir/server.out, run through `launcher` when it
  // is given (start_qmr_server).
  void start(const std::vector<std::string>& launcher = {}) {
    port = free_port();
    ASSERT_TRUE(start_qmr_server(server, test_path(QMR_SERVER_EXE), dir / "root", port, dir / "server.out", launcher))
        << read_file(dir / "server.out");
  }
};

// ServerTest with a file to copy, dir/in/a.txt ("alpha"), and dir/out to copy into.
class CopyingServerTest : public ServerTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "in");
    std::filesystem::create_directories(dir / "out");
    write_file(dir / "in" / "a.txt", "alpha");
  }
};

}  // namespace qmr::test
