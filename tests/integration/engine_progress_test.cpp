// The engine's progress events during a real download: nginx on loopback serves a 1 GiB
// file, the real engine runs the job with a subscriber attached, and the subscriber counts
// what reaches it. The transfer reports every chunk (about ten thousand of them); the
// engine hands on at most one progress event per tick, and the stream stays whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "qmr-config/config.hpp"
#include "qmr-config/paths.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/date_names.hpp"
#include "qmr-engine/engine_state.hpp"
#include "qmr-engine/runtime.hpp"
#include "qmr-test/env_override.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/nginx.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/transfer.hpp"

namespace qmr::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uintmax_t kSize = std::uintmax_t{1} << 30;

class EngineProgress : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::optional<test::Process> nginx;
  int port = 0;
  std::optional<test::EnvOverride> tmpdir;

  void SetUp() override {
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "tmp");
    std::ofstream(dir / "www" / "big.bin").close();
    fs::resize_file(dir / "www" / "big.bin", kSize);  // sparse: nothing to write
    for (int attempt = 0; attempt < 5 && !nginx; ++attempt) {
      port = test::free_port();
      const std::string server = fmt::format(R"(  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
  }}
)",
                                             dir.str(), port);
      test::start_nginx(nginx, dir.path(), 64, server,
                        {static_cast<std::uint16_t>(port)});  // on false the port was taken meanwhile
    }
    ASSERT_TRUE(nginx) << test::read_file(dir / "nginx-error.log");
    tmpdir.emplace("TMPDIR", (dir / "tmp").string());
  }
};

TEST_F(EngineProgress, AGigabyteDownloadSendsAtMostOneProgressEventPerTickAndNoneIsLost) {
  const config::Paths paths(dir.path() / "root", "");
  domain::Job job;
  job.id = "big";
  job.mode = domain::JobMode::download;
  job.description = "Big";
  job.days = 0;  // never due: run_now starts it
  job.transfers.push_back(
      test::transfer(fmt::format("http://127.0.0.1:{}/big.bin", port), (dir / "out" / "big.bin").string()).passive());
  const std::vector<config::JobEntry> entries{{job, std::nullopt, false}};
  auto document = config::config_document({}, entries);
  ASSERT_TRUE(document);
  fs::create_directories(paths.config_file().parent_path());
  ASSERT_TRUE(config::save_document(*document, paths.config_file()));

  // The real engine's host loop on a clock of the test's own, moved on one interval each
  // time the stream has been quiet a moment: there are never more ticks than moves (and
  // the one at the start), however the machine's load spaces them.
  const auto moves = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = make_channel<HostCommand>();
  struct Host {
    EngineSender sender;
    std::thread thread;
    ~Host() {
      sender.stop();
      if (thread.joinable()) thread.join();
    }
  } engine{EngineSender(std::move(tx)), {}};
  engine.thread = std::thread([config = EngineConfig{paths, "", domain::italian_date_names()}, rx = std::move(rx),
                               moves]() mutable {
    EngineState state(std::move(config));
    run_host_loop(state, rx, HostLoopTiming{250ms, [moves] { return Clock::time_point{} + moves->load() * 250ms; }});
    state.shutdown();
  });
  auto sub = engine.sender.subscribe();
  ASSERT_TRUE(sub);
  auto reply = engine.sender.send_command({1, command::RunNow{"big"}}).recv_for(60s);
  ASSERT_EQ(reply.status, RecvStatus::message);
  ASSERT_TRUE(reply.value->result.has_value());
  const auto started = Clock::now();

  std::uint64_t expected_seq = sub->seq + 1;
  std::size_t progress_events = 0;
  std::string last_status;
  bool ended = false;
  while (!ended) {
    auto got = sub->events.recv_for(20ms);
    if (got.status == RecvStatus::timeout) {
      ASSERT_TRUE(Clock::now() < started + 300s) << "the run did not end";
      ++*moves;
      continue;
    }
    ASSERT_EQ(got.status, RecvStatus::message);
    EXPECT_EQ(got.value->first, expected_seq);
    expected_seq = got.value->first + 1;
    if (const auto* progress = std::get_if<event::Progress>(&got.value->second)) {
      EXPECT_EQ(progress->id, "big");
      ++progress_events;
      last_status = progress->status;
    } else if (const auto* view = std::get_if<event::Job>(&got.value->second)) {
      ended = view->view->id == "big" && !view->view->running && progress_events > 0;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  engine.sender.stop();
  engine.thread.join();

  EXPECT_EQ(fs::file_size(dir / "out" / "big.bin"), kSize);
  EXPECT_EQ(last_status, "1048576 KB [1 / 1]");  // the run's very last report
  // One tick at the start and one a move, and the run's last report with its end.
  EXPECT_LE(progress_events, static_cast<std::size_t>(moves->load()) + 2)
      << progress_events << " progress events in " << moves->load() << " ticks";
  RecordProperty("progress_events", static_cast<int>(progress_events));
  RecordProperty("ticks", moves->load() + 1);
  RecordProperty("seconds", fmt::format("{:.2f}", seconds));
}

}  // namespace
}  // namespace qmr::engine
