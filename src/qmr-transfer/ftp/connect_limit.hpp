// How many connection attempts the process has in flight to one server (one address and
// port) at once. A stock server takes only so many connections it has not yet accepted (its
// listen backlog, 32 for some); a slot of a few hundred runs that all connect at the same
// instant overflows it, the SYNs beyond it are dropped, and the kernel's retries (1 s, 3 s,
// 7 s later) pass the item's time-out: those runs fail with "Connection timed out" although
// the server was there all along. So the attempts beyond kMaxConnectsPerServer wait, in the
// order they came, for one of those in flight to end; an attempt's own time-outs begin when
// it is made, never while it waits.
//
// An attempt lasts from the TCP connect until the server has spoken (its greeting read, or
// the attempt failed): only then has the server taken the connection off its queue. The
// implicit-TLS connect, which has no time-out of its own, gives its place back once it has
// waited the item's time-out.
//
//   auto slot = connect_limiter().acquire(server_key(address));   // waits its turn
//   auto stream = tcp_connect(address, timeout);                    // the time-out starts here
//   ... read the greeting ...
//   // the slot goes with `slot`
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "qmr-transfer/ftp/tls_stream.hpp"

namespace qmr::transfer::ftp {

inline constexpr std::size_t kMaxConnectsPerServer = 16;

// Bounds the attempts in flight per key; the waiting ones go first come, first served.
class ConnectLimiter {
 public:
  explicit ConnectLimiter(std::size_t per_key) : per_key_(per_key < 1 ? 1 : per_key) {}
  ConnectLimiter(const ConnectLimiter&) = delete;
  ConnectLimiter& operator=(const ConnectLimiter&) = delete;

  // One attempt in flight; its end frees the place for the next one waiting.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    // Ends the attempt now.
    void release();

   private:
    friend class ConnectLimiter;
    Slot(ConnectLimiter* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    ConnectLimiter* owner_ = nullptr;
    std::string key_;
  };

  // Waits until fewer than the bound are in flight for `key` and every attempt that came
  // earlier has gone ahead.
  [[nodiscard]] Slot acquire(const std::string& key);
  // The slot at once, or nothing when the attempt would have to wait.
  [[nodiscard]] std::optional<Slot> try_acquire(const std::string& key);
  // Attempts in flight for `key`, and those waiting behind them.
  std::size_t in_flight(const std::string& key) const;
  std::size_t waiting(const std::string& key) const;

 private:
  // Tickets are handed out in arrival order; ticket t goes once t is the next to be admitted
  // and fewer than per_key_ of those admitted are still in flight.
  struct Queue {
    std::uint64_t issued = 0;
    std::uint64_t admitted = 0;
    std::uint64_t released = 0;
  };
  void release(const std::string& key);

  const std::size_t per_key_;
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::map<std::string, Queue> queues_;  // only keys with attempts in flight or waiting
};

// The process's one limiter, kMaxConnectsPerServer per server.
ConnectLimiter& connect_limiter();

// The key of a server: its numeric address and port ("127.0.0.1:21", "[::1]:21"), so that
// names that resolve to one address share it.
std::string server_key(const SocketAddress& address);

}  // namespace qmr::transfer::ftp
