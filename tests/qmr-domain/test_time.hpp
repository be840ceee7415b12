// Building local date-times in tests: at(2026, 3, 30, 8, 0, 5, 999'000) is Monday
// 2026-03-30 08:00:05.000999000.
#pragma once

#include <chrono>
#include <cstdint>

#include "qmr-domain/local_time.hpp"

namespace qmr::domain::testing {

inline LocalDateTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                        std::int64_t ns = 0) {
  using namespace std::chrono;
  const local_days day{year{y} / month{mo} / d};
  return LocalDateTime(day) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

inline LocalDateTime from_ns(std::int64_t ns) { return LocalDateTime(std::chrono::nanoseconds(ns)); }

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kMinute = 60'000;

}  // namespace qmr::domain::testing
