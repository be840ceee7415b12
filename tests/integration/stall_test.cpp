// Servers that keep a transfer alive with a trickle, one byte every tenth of a second, so
// that no wait ever reaches the time-out: each FTP reply (the greeting, a closing reply), a
// listing, a file's data, an HTTP response's headers and its body fail as stalled once a
// window of one second brings fewer than 1,024 bytes, and the next file still comes. The
// peer is trickle_peer.py on 127.0.0.1; every transfer runs under a limit, and the peer is
// stopped (which frees a transfer stuck on it) when the limit passes.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-test/files.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/wait.hpp"
#include "qmr-transfer/stall_guard.hpp"
#include "qmr-transfer/transfer.hpp"

namespace qmr::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

constexpr StallLimit kWindow{1s, 1024};
// Far beyond a stall of one window, and short of the many minutes that a trickle takes to
// fill a bound of the client's.
constexpr auto kLimit = 20s;

class TricklePeer {
 public:
  TricklePeer(bool trickle_greeting, std::vector<std::string> names) {
    std::vector<std::string> args{"/usr/bin/python3", test::test_path(QMR_TRICKLE_PEER), (files_ / "ports").string(), "0.1",
                                  trickle_greeting ? "trickle" : "normal"};
    args.insert(args.end(), names.begin(), names.end());
    process_.emplace(args);
    if (!test::eventually([&] { return fs::exists(files_ / "ports"); }))
      throw std::runtime_error("trickle_peer.py did not start");
    std::sscanf(test::read_file(files_ / "ports").c_str(), "%hu %hu", &ftp_port_, &http_port_);
  }
  std::string ftp(const std::string& path) const { return fmt::format("ftp://127.0.0.1:{}/{}", ftp_port_, path); }
  std::string http(const std::string& path) const { return fmt::format("http://127.0.0.1:{}/{}", http_port_, path); }
  test::Process& process() { return *process_; }

 private:
  test::TempDir files_;
  std::optional<test::Process> process_;
  unsigned short ftp_port_ = 0;
  unsigned short http_port_ = 0;
};

class Stall : public ::testing::Test {
 protected:
  test::TempDir dest;

  WorkItem item(const std::string& source) const {
    WorkItem w;
    w.mode = domain::JobMode::download;
    w.source = source;
    w.dest = dest.path().string() + "/";
    w.passive = true;
    w.stall = kWindow;
    return w;
  }

  // The outcome, or nothing when the transfer did not end within the limit.
  static std::optional<TransferOutcome> run_bounded(const WorkItem& w, TricklePeer& peer) {
    auto done = std::async(std::launch::async, [w] { return run_transfer(w, {}); });
    if (done.wait_for(kLimit) == std::future_status::ready) return done.get();
    peer.process().stop();  // its sockets close, and the transfer with them
    done.wait();
    return std::nullopt;
  }
};

const std::string kStalled = stall_text(kWindow);

// The file whose data trickles fails; the control connection is still in step (the server's
// closing reply of the dropped connection is set aside), so the next file is fetched.
TEST_F(Stall, FtpFileThatTricklesFailsAndTheNextIsFetched) {
  TricklePeer peer(false, {"stall.bin", "ok.txt"});
  auto outcome = run_bounded(item(peer.ftp("*")), peer);
  ASSERT_TRUE(outcome) << "the transfer did not end within " << kLimit.count() << " s";
  EXPECT_TRUE(outcome->ok) << outcome->message;
  EXPECT_THAT(
      outcome->details,
      ElementsAre(
          fmt::format("[1 / 2] ERROR, {}. {} --> {}", kStalled, peer.ftp("stall.bin"), (dest / "stall.bin").string()),
          fmt::format("[2 / 2] File downloaded. {} --> {}", peer.ftp("ok.txt"), (dest / "ok.txt").string())));
  EXPECT_EQ(test::read_file(dest / "ok.txt"), "content of ok.txt\n");
  EXPECT_FALSE(fs::exists(dest / "stall.bin"));
}

// A reply or a response that trickles: the transfer (or the file) fails as stalled.
TEST_F(Stall, RepliesAndResponsesThatTrickleFail) {
  struct Case {
    const char* name;
    bool trickle_greeting;
    std::vector<std::string> names;
    bool ftp;
    std::string path;
    std::string message;               // {src}: the source
    std::vector<std::string> details;  // what each line starts with; {msg}: the message, {ftp}: the FTP root
  };
  const std::string control = "ERROR, Connection error: " + kStalled;
  const std::string http = "ERROR, {src}: " + kStalled;
  const Case cases[] = {
      {"greeting", true, {"a.txt"}, true, "a.txt", control, {}},
      {"listing", false, {}, true, "stall/*", control, {}},
      // The control connection that stalled is given up: the next file fails at once.
      {"closing reply",
       false,
       {"slowreply.bin", "ok.txt"},
       true,
       "*",
       control,
       {"[1 / 2] {msg}. {ftp}slowreply.bin --> ",
        "Ignoring download for {ftp}ok.txt. Unable to retrieve properties. Connection error: " + kStalled,
        "[2 / 2] {msg}. {ftp}ok.txt --> "}},
      {"http body", false, {}, false, "stall.bin", http, {"[1 / 1] {msg}. {src} --> "}},
      // The HEAD request stalls first, and the file is then asked for all the same.
      {"http headers",
       false,
       {},
       false,
       "slowhead.bin",
       http,
       {"Ignoring download for {src}. Unable to retrieve properties. {src}: " + kStalled, "[1 / 1] {msg}. {src} --> "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TricklePeer peer(c.trickle_greeting, c.names);
    const std::string source = c.ftp ? peer.ftp(c.path) : peer.http(c.path);
    auto outcome = run_bounded(item(source), peer);
    if (!outcome) {
      ADD_FAILURE() << "the transfer did not end within " << kLimit.count() << " s";
      continue;
    }
    EXPECT_FALSE(outcome->ok);
    const std::string message = fmt::format(fmt::runtime(c.message), fmt::arg("src", source));
    EXPECT_EQ(outcome->message, message);
    std::vector<::testing::Matcher<std::string>> lines;
    for (const auto& d : c.details)
      lines.push_back(StartsWith(fmt::format(fmt::runtime(d), fmt::arg("msg", message), fmt::arg("src", source),
                                             fmt::arg("ftp", peer.ftp("")))));
    EXPECT_THAT(outcome->details, ElementsAreArray(lines));
  }
}

}  // namespace
}  // namespace qmr::transfer
