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
// leaves and closed when the address or the port changes.
//
// Resolving: a numeric address is read on the spot. A host name is looked up on a thread
// of the client's own (`qmr-watchdog`), again every 2 s while it is wanted, so that a
// changed address is followed; each send uses the newest address found. A name server
// that never answers therefore never holds up the host thread: a send waits for the
// lookup only while the first one of a new name is under way, and then at most 50 ms.
// While a name has no address (it does not resolve, or not yet), datagrams are dropped.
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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-config/watchdog_settings.hpp"
#include "qmr-posix/fd.hpp"

namespace qmr::engine {

// The IPv4 address of a host name (in network byte order), or none; may block as long as
// the system's resolver takes. getaddrinfo unless a test puts its own in place.
using WatchdogLookup = std::function<std::optional<std::uint32_t>(const std::string& name)>;
std::optional<std::uint32_t> lookup_ipv4(const std::string& name);

namespace detail {
struct WatchdogResolver;
}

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
  bool has_socket() const { return socket_.is_open(); }

  // Puts another lookup in place of getaddrinfo, and another period between lookups.
  void set_lookup(WatchdogLookup lookup, std::chrono::milliseconds refresh);

 private:
  std::string quoted(std::string_view key, std::string_view value) const;
  std::string channel() const;
  std::string channel_name() const;
  void close_socket();
  // The address to send to now: the numeric address, or the resolver's newest.
  std::optional<std::uint32_t> target_address();

  config::WatchdogSettings settings_;
  std::string instance_;
  std::string command_line_;
  std::string version_;
  std::string machine_;
  std::vector<std::string> queued_;
  std::optional<Instant> last_status_;
  posix::Fd socket_;  // UDP, bound on first use
  // Shared with the resolver thread, which outlives the client when it is inside a lookup.
  std::shared_ptr<detail::WatchdogResolver> resolver_;
};

}  // namespace qmr::engine
