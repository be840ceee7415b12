// The watch over a trickling server that both downloads keep: the bytes that came since a
// window began, and whether the window ended before `StallLimit::min_bytes` came. Each time
// the minimum is reached a new window begins, so every `min_bytes` must follow the previous
// ones within `window`. The FTP client counts what its socket reads return; the HTTP client
// counts what libcurl hands over and asks at every progress call.
//
//   StallGuard guard(item.stall);
//   if (!guard.received(n, Clock::now())) return std::unexpected(stall_text(item.stall));
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer {

// The one text of a stalled transfer, after the client's "Connection error: " or the URL.
inline std::string stall_text(const StallLimit& limit) {
  const auto ms = limit.window.count();
  const std::string window = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
  return fmt::format("the server stalled: fewer than {} bytes received in {}", limit.min_bytes, window);
}

class StallGuard {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StallGuard(StallLimit limit = {}, Clock::time_point now = Clock::now()) : limit_(limit), start_(now) {}

  const StallLimit& limit() const { return limit_; }
  // A window of no length watches nothing.
  bool enabled() const { return limit_.window.count() > 0; }

  // A new window from `now`, with nothing received in it yet (a new reply, a new data
  // connection: the time between them is nobody's stall).
  void restart(Clock::time_point now) {
    start_ = now;
    count_ = 0;
  }

  // Counts `bytes` received by `now`; false when the window ended without the minimum. Bytes
  // that complete the minimum count whenever they are read: a reader busy elsewhere (a slow
  // disk) finds them waiting, and that is no stall of the server.
  bool received(std::uint64_t bytes, Clock::time_point now) {
    count_ += bytes;
    if (count_ >= limit_.min_bytes) {
      restart(now);
      return true;
    }
    return !stalled(now);
  }

  // The window ended before the minimum came.
  bool stalled(Clock::time_point now) const { return enabled() && now - start_ >= limit_.window; }

  // When the window ends; a wait for bytes need not last beyond it.
  Clock::time_point window_end() const { return start_ + limit_.window; }

 private:
  StallLimit limit_;
  Clock::time_point start_;
  std::uint64_t count_ = 0;
};

}  // namespace qmr::transfer
