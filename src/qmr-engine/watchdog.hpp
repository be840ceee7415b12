// The engine's sender of watchdog datagrams (STATUS, EXIT and queued messages such as the
// failure mail) over UDP. Lives in EngineState on the host thread: created at start-up,
// given settings by start-up and the watchdog commands, driven by the tick at most once a
// second, asked for EXIT at shutdown. Active while its settings are enabled and their
// label is not empty.
//
// This first form keeps the settings and the queue and sends nothing yet.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-config/watchdog_settings.hpp"

namespace qmr::engine {

class WatchdogClient {
 public:
  WatchdogClient(std::string instance, std::string command_line, std::string version);

  void apply(const config::WatchdogSettings& settings);
  void tick(std::chrono::steady_clock::time_point instant, std::string_view status_text);
  // A complete datagram for the next step, when active; dropped otherwise.
  void queue(std::string_view command_text);
  void send_exit();

  bool active() const { return settings_.enabled && !settings_.label.empty(); }
  const config::WatchdogSettings& settings() const { return settings_; }
  const std::vector<std::string>& queued() const { return queued_; }

 private:
  config::WatchdogSettings settings_;
  std::string instance_;
  std::string command_line_;
  std::string version_;
  std::vector<std::string> queued_;
};

}  // namespace qmr::engine
