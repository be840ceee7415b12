// The real executable against a server that trickles one byte of a file every 5 s, each
// well within the 10 s time-out: after the 120 s stall window that file fails as stalled,
// the next file of the listing and the next transfer are fetched, the run ends and the job
// can be deleted again. The run waits out the whole window, so this test is an executable
// of its own that runs beside the others. The peer is trickle_peer.py on 127.0.0.1; the
// server listens on loopback and both are ended by their PIDs.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-config/config.hpp"
#include "qmr-config/paths.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/http_request.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/qmr_server.hpp"
#include "qmr-test/server_test.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/transfer.hpp"
#include "qmr-test/wait.hpp"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The stall window and the time the rest of the run takes, with room to spare; a run that a
// trickle holds for ever fails here.
constexpr std::chrono::seconds kRunLimit{200};

using test::server::command;

TEST(EngineStall, ATricklingServerFailsItsFileAndTheRunGoesOnToItsEnd) {
  test::TempDir dir;
  const config::Paths paths{dir.path() / "root", ""};

  test::TempDir peer_files;
  test::Process peer(
      {"/usr/bin/python3", test::test_path(QMR_TRICKLE_PEER), (peer_files / "ports").string(), "5", "normal", "stall.bin", "ok.txt"});
  ASSERT_TRUE(test::eventually([&] { return fs::exists(peer_files / "ports"); })) << "trickle_peer.py did not start";
  unsigned short ftp_port = 0, http_port = 0;
  std::sscanf(test::read_file(peer_files / "ports").c_str(), "%hu %hu", &ftp_port, &http_port);
  const std::string ftp = fmt::format("ftp://127.0.0.1:{}/", ftp_port);
  const std::string next = fmt::format("http://127.0.0.1:{}/next.txt", http_port);
  const fs::path out = dir / "out";

  domain::Job job;
  job.id = "stall";
  job.mode = domain::JobMode::download;
  job.description = "Trickle";
  job.days = 0;  // never due on its own: run_now starts it
  job.transfers.push_back(test::transfer(ftp + "*", out.string() + "/").passive());
  job.transfers.push_back(test::transfer(next, (out / "next.txt").string()).passive());
  const std::vector<config::JobEntry> entries{config::JobEntry{job, std::nullopt, false}};
  auto document = config::config_document({}, entries);
  ASSERT_TRUE(document);
  test::write_file(paths.config_file(), config::write_document(*document));

  const std::uint16_t port = test::free_port();
  std::optional<test::Process> server;
  ASSERT_TRUE(test::start_qmr_server(server, test::test_path(QMR_SERVER_EXE), dir / "root", port, dir / "server.out"))
      << test::read_file(dir / "server.out");

  auto started = command(port, R"({"cmd":"run_now","id":"stall"})");
  ASSERT_TRUE(started) << "run_now was not answered";
  EXPECT_THAT(started->body, HasSubstr(R"("type":"done")"));
  const auto job_log = paths.job_log_file("stall");
  // While the trickle lasts the run holds the job.
  auto held = command(port, R"({"cmd":"delete_job","id":"stall"})");
  ASSERT_TRUE(held) << "delete_job was not answered";
  EXPECT_THAT(held->body, HasSubstr(R"("running")"));

  ASSERT_TRUE(
      test::eventually([&] { return test::read_file(job_log).find("DOWNLOAD END") != std::string::npos; }, kRunLimit))
      << test::read_file(job_log);
  const std::string log = test::read_file(job_log);
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       "[1 / 2] ERROR, the server stalled: fewer than 1024 bytes received in 120 s. {}stall.bin --> {}",
                       ftp, (out / "stall.bin").string())));
  EXPECT_THAT(log, HasSubstr(fmt::format("[2 / 2] File downloaded. {}ok.txt --> {}", ftp, (out / "ok.txt").string())));
  EXPECT_THAT(log, HasSubstr(fmt::format("DOWNLOADED {} ---> {}", next, (out / "next.txt").string())));
  EXPECT_EQ(test::read_file(out / "ok.txt"), "content of ok.txt\n");
  EXPECT_EQ(test::read_file(out / "next.txt"), "content of next.txt\n");
  EXPECT_FALSE(fs::exists(out / "stall.bin"));

  auto deleted = command(port, R"({"cmd":"delete_job","id":"stall"})");
  ASSERT_TRUE(deleted) << "delete_job was not answered";
  EXPECT_THAT(deleted->body, HasSubstr(R"("type":"done")"));
}

}  // namespace
}  // namespace qmr
