// Date and clock arithmetic on values that come from outside. Times of day and waits
// arrive from the configuration file and from the page as 64-bit numbers of milliseconds,
// far beyond one day if someone types them so; adding them to a date-time or a monotonic
// instant must neither overflow (undefined in C++) nor stop the engine. Everything the
// engine adds to a date or an instant goes through here.
//
//   add_ms(day_start(now), job.time_from);       // none when it leaves the calendar
//   instant_after_ms(instant, job.retry_wait);   // the wait capped at kMaxWaitMs
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "qmr-domain/local_time.hpp"

namespace qmr::engine {

// The longest wait the engine puts on its monotonic clock: 366 days. A retry_wait above it
// is taken as this much (the job's stored value is left as it is).
inline constexpr std::uint64_t kMaxWaitMs = 366ULL * 24 * 60 * 60 * 1000;

// The date of `at` at 00:00:00.
inline LocalDateTime day_start(LocalDateTime at) { return LocalDateTime(std::chrono::floor<std::chrono::days>(at)); }

// The time of day of `at` in whole milliseconds after midnight, in [0, 86'400'000).
inline std::int64_t time_of_day_ms(LocalDateTime at) {
  return std::chrono::floor<std::chrono::milliseconds>(at - day_start(at)).count();
}

// at + ms, or none when the sum leaves the range of LocalDateTime less two days at either
// end (so that the date of any result still has a representable midnight).
inline std::optional<LocalDateTime> add_ms(LocalDateTime at, std::int64_t ms) {
  constexpr std::int64_t kMargin = 2LL * 86'400 * 1'000'000'000;
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min() + kMargin;
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max() - kMargin;
  std::int64_t ns = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns)) return std::nullopt;
  if (__builtin_add_overflow(at.time_since_epoch().count(), ns, &sum)) return std::nullopt;
  if (sum < kLow || sum > kHigh) return std::nullopt;
  return LocalDateTime(std::chrono::nanoseconds(sum));
}

// instant + min(ms, kMaxWaitMs), saturating at the clock's largest instant.
inline std::chrono::steady_clock::time_point instant_after_ms(std::chrono::steady_clock::time_point instant,
                                                              std::uint64_t ms) {
  using namespace std::chrono;
  const auto wait =
      duration_cast<steady_clock::duration>(milliseconds(static_cast<std::int64_t>(ms < kMaxWaitMs ? ms : kMaxWaitMs)));
  if (instant > steady_clock::time_point::max() - wait) return steady_clock::time_point::max();
  return instant + wait;
}

}  // namespace qmr::engine
