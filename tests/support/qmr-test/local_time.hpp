// Local date-times for tests: at(2026, 3, 30, 8, 0, 5, 999'000) is Monday
// 2026-03-30 08:00:05.000999000, and local_at(2026, 1, 5, 14, 30, 0, 12) is
// 2026-01-05 14:30:00.012 (the same builder, its last field in milliseconds).
#pragma once

#include <chrono>
#include <cstdint>

#include "qmr-domain/local_time.hpp"

namespace qmr::test {

inline LocalDateTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t ns = 0) {
  using namespace std::chrono;
  return LocalDateTime(local_days{year{y} / month{mo} / day{d}}) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

inline LocalDateTime local_at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t ms = 0) {
  return at(y, mo, d, h, mi, s, ms * 1'000'000);
}

}  // namespace qmr::test
