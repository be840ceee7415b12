// The engine's sender of watchdog datagrams over UDP: STATUS at the settings' interval,
// EXIT when the engine stops or the watchdog is switched off, and queued messages such as
// the failure mail. Nothing is ever received from the watchdog, and no failure of the
// client is reported, logged or retried: a watchdog that cannot be reached must never
// disturb the engine.
//
// Threads: lives in EngineState on the host thread only. Created inactive at start-up and
// given the loaded settings at once; driven by the tick at most once a second; given new
// settings by set_watchdog and import_profile; asked for EXIT at shutdown.
//
// Active while the settings are enabled and their label is not empty (the address plays no
// part in that test); a datagram leaves only when, in addition, the address is not empty
// and the port is not 0. The socket is bound to 0.0.0.0:0 by the first datagram that
// leaves and closed when the address or the port changes; the address is resolved at every
// send, so a changed name is picked up.
//
// Datagrams, parts joined by single blanks, quoted parts between double quotes with nothing
// escaped (instance "north", machine PC1, label L):
//   /COMMAND:STATUS "/FROM_APPLICATION:QUILLMERE" "/MACHINEFROM:PC1" ["/CMDLINE:..."]
//     "/CH:QUILLMERE-north-PC1" "/CHN:Quillmere (north)" "/LABEL:L"
//     "/VALUE:"/VRN:0.1.0" /PID:4242 /STATUS:PLAY /POS:52200000 /POSDAYS:0"
//   /COMMAND:EXIT "/FROM_APPLICATION:QUILLMERE" "/MACHINEFROM:PC1" "/CHN:Quillmere (north)" "/LABEL:L"
//   "/FROM_APPLICATION:QUILLMERE" "/MACHINEFROM:PC1" "/CH:..." "/CHN:..." "/LABEL:L" <command text>
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-config/watchdog_settings.hpp"

namespace qmr::engine {

// COMPUTERNAME when set and valid UTF-8 (also when empty), else HOSTNAME on the same
// terms, else "".
std::string machine_name();

class WatchdogClient {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Inactive, with the default settings (interval 2000); the machine name is read here, once.
  WatchdogClient(std::string instance, std::string command_line, std::string version);
  ~WatchdogClient();
  WatchdogClient(WatchdogClient&& other) noexcept;
  WatchdogClient& operator=(WatchdogClient&& other) noexcept;
  WatchdogClient(const WatchdogClient&) = delete;
  WatchdogClient& operator=(const WatchdogClient&) = delete;

  // EXIT with the old settings when an active client becomes inactive; the socket is
  // dropped when the address or the port changes. last_status and the queue stay.
  void apply(const config::WatchdogSettings& settings);
  // Active with a non-zero interval: STATUS when the interval has passed since the last
  // one (or there was none), then every queued datagram in order. Otherwise the queue is
  // emptied without sending.
  void tick(Instant instant, std::string_view status_text);
  // A complete datagram for the next tick, when active; dropped otherwise.
  void queue(std::string_view command_text);
  // EXIT at once, when active; the interval plays no part.
  void send_exit();

  // The STATUS datagram; the process id is read at each call.
  std::string status_message(std::string_view status_text) const;
  // One datagram to the settings' address and port; never reports a failure.
  void send(std::string_view datagram);

  bool active() const { return settings_.enabled && !settings_.label.empty(); }
  const config::WatchdogSettings& settings() const { return settings_; }
  const std::vector<std::string>& queued() const { return queued_; }
  const std::optional<Instant>& last_status() const { return last_status_; }
  const std::string& machine() const { return machine_; }
  bool has_socket() const { return socket_ >= 0; }

 private:
  std::string quoted(std::string_view key, std::string_view value) const;
  std::string channel() const;
  std::string channel_name() const;
  void close_socket();

  config::WatchdogSettings settings_;
  std::string instance_;
  std::string command_line_;
  std::string version_;
  std::string machine_;
  std::vector<std::string> queued_;
  std::optional<Instant> last_status_;
  int socket_ = -1;  // UDP, bound on first use
};

}  // namespace qmr::engine
