// The engine tests' one fixture: an engine state on a fresh instance folder with its own
// HOME (so the password key is the test's) and its own temporary folder (so the profile
// files can be looked for, and start-up clears only the test's), a monotonic clock the
// test drives, commands carried out by hand, a run that stays in progress until the test
// lets it end, and a UDP listener on 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qmr-config/config.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-engine/engine_state.hpp"
#include "test_support.hpp"

namespace qmr::engine::test {

// The runs that a fixture's engine starts with `HeldRuns::runner` stay in progress (after one
// progress report, "working") until release() or about 10 s. The engine takes a plain
// function, so the fixture's switch is lent to the runs it starts while it lives; a run keeps
// its switch alive even when it outlasts a failed test, and finds it released.
class HeldRuns {
 public:
  using Switch = std::shared_ptr<std::atomic<bool>>;

  HeldRuns() {
    std::lock_guard lock(mutex());
    lent() = switch_;
  }
  ~HeldRuns() {
    release();
    std::lock_guard lock(mutex());
    if (lent() == switch_) lent().reset();
  }
  HeldRuns(const HeldRuns&) = delete;
  HeldRuns& operator=(const HeldRuns&) = delete;

  void hold() { *switch_ = false; }
  void release() { *switch_ = true; }

  // The switch of the fixture that lives now; a released one when none does.
  static Switch current() {
    std::lock_guard lock(mutex());
    return lent() ? lent() : std::make_shared<std::atomic<bool>>(true);
  }

  static transfer::TransferOutcome runner(const transfer::WorkItem&, const transfer::ProgressCallback& progress,
                                          const transfer::DetailCallback&) {
    const Switch released = current();
    progress(transfer::progress::Text{"working"});
    for (int i = 0; i < 1000 && !*released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {"", {}, true};
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static Switch& lent() {
    static Switch s;
    return s;
  }

  Switch switch_ = std::make_shared<std::atomic<bool>>(false);
};

// A job of the given mode with the given transfers, every day from time_from.
inline domain::Job make_job(std::string id, std::string description, std::int64_t time_from,
                            std::vector<domain::Transfer> transfers = {},
                            domain::JobMode mode = domain::JobMode::file_copy) {
  domain::Job job;
  job.id = std::move(id);
  job.mode = mode;
  job.description = std::move(description);
  job.days = 0x7F;
  job.time_from = time_from;
  job.time_to = 86'399'000;
  job.transfers = std::move(transfers);
  return job;
}

inline domain::Transfer make_transfer(std::string source, std::string user, std::string password,
                                      std::string dest = "/tmp/dest") {
  return domain::Transfer{
      true, std::move(source), std::move(user), std::move(password), std::move(dest), "", false, true, "", false};
}

class EngineFixture : public ::testing::Test {
 protected:
  TempDir dir;
  config::Paths paths;
  std::string command_line;
  std::filesystem::path tmp = dir.path() / "tmp";
  EnvOverride home{"HOME", (dir.path() / "home").string()};
  EnvOverride tmpdir{"TMPDIR", tmp.string()};
  Clock::time_point base = Clock::now();
  // Where the driven monotonic clock stands: at the instant of the last tick made through
  // tick(). Only a state built from driven_config() books its retries by it.
  Clock::time_point virtual_now = base;

  HeldRuns held;

  // The named instance "north" unless a test needs another one (or the unnamed one, "").
  explicit EngineFixture(const std::string& instance = "north", std::string command = "--name north")
      : paths(dir.path(), instance), command_line(std::move(command)) {
    std::filesystem::create_directories(tmp);
  }

  EngineConfig engine_config(TransferRunner runner = nullptr) const {
    return {paths, command_line, domain::italian_date_names(), runner};
  }
  // engine_config() with the monotonic clock that the fixture's tick() drives.
  EngineConfig driven_config(TransferRunner runner = nullptr) {
    auto config = engine_config(runner);
    config.monotonic_clock = [this] { return virtual_now; };
    return config;
  }

  void write_config(const std::vector<config::JobEntry>& entries, const config::WatchdogSettings& watchdog = {}) {
    auto document = config::config_document(watchdog, entries);
    ASSERT_TRUE(document);
    ASSERT_TRUE(config::save_document(*document, paths.config_file()));
  }
  void write_config(const std::vector<domain::Job>& jobs, const config::WatchdogSettings& watchdog = {}) {
    std::vector<config::JobEntry> entries;
    for (const auto& job : jobs) entries.push_back({job, std::nullopt, false});
    write_config(entries, watchdog);
  }

  struct Outcome {
    std::expected<Reply, Rejection> result;
    NumberedEvents events;
  };

  static Outcome run(EngineState& state, Command command, LocalDateTime now = local_at(2026, 1, 5, 14)) {
    auto [reply, events] = state.handle_command(ClientMessage{7, std::move(command)}, now);
    EXPECT_EQ(reply.request_id, 7u);
    return {std::move(reply.result), std::move(events)};
  }

  // A tick at `now` and `instant`, with the driven clock moved to `instant` first.
  NumberedEvents tick(EngineState& state, LocalDateTime now, Clock::time_point instant) {
    virtual_now = instant;
    return state.tick(now, instant);
  }

  // Ticks until no run is in progress (about 10 s at most).
  NumberedEvents finish_runs(EngineState& state, LocalDateTime now, Clock::time_point instant) {
    NumberedEvents all;
    for (int i = 0; i < 1000; ++i) {
      auto events = tick(state, now, instant);
      all.insert(all.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
      if (state.running().empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(state.running().empty()) << "a run did not end";
    return all;
  }

  std::string config_text() const { return read_file(paths.config_file()); }

  // The next configuration save fails with "Is a directory": a folder stands where the
  // save writes its temporary sibling (root is not stopped by file modes).
  void block_config_save() const { std::filesystem::create_directories(config::temporary_path(paths.config_file())); }

  std::vector<std::string> temp_entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) names.push_back(e.path().filename().string());
    return names;
  }
};

// A UDP socket on 127.0.0.1 with a port chosen by the system.
class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;
  ~UdpListener() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

  struct Datagram {
    std::string text;
    std::uint16_t from_port = 0;
  };

  // The next datagram, waiting up to `wait`; none when nothing came.
  std::optional<Datagram> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::string buffer(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return Datagram{std::move(buffer), ntohs(from.sin_port)};
  }

  // Every datagram that has come, until none has come for `quiet`.
  std::vector<Datagram> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) const {
    std::vector<Datagram> all;
    while (auto d = receive(quiet)) all.push_back(std::move(*d));
    return all;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qmr::engine::test
