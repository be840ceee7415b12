// Arithmetic on local date-times for the schedule rules and the date placeholders. Job
// times come from files and browsers as any signed 64-bit milliseconds, intervals as any
// unsigned 64-bit value, so nothing here is computed in 64 bits: every sum and product is
// formed in 128 bits, where the inputs (at most 2^64 in magnitude, times at most 86,400e9)
// cannot overflow, and only then tested against the range of LocalDateTime.
#pragma once

#include <cstdint>
#include <limits>

#include "qmr-domain/local_time.hpp"

namespace qmr::domain::date_math {

using Wide = __int128;

inline constexpr Wide kNsPerMs = 1'000'000;
inline constexpr Wide kNsPerSecond = 1'000'000'000;
inline constexpr Wide kNsPerDay = Wide{86'400} * kNsPerSecond;
inline constexpr Wide kI64Min = std::numeric_limits<std::int64_t>::min();
inline constexpr Wide kI64Max = std::numeric_limits<std::int64_t>::max();

inline Wide floor_div(Wide a, Wide b) {  // b > 0
  const Wide q = a / b;
  return (a % b < 0) ? q - 1 : q;
}

inline bool fits_i64(Wide v) { return v >= kI64Min && v <= kI64Max; }

// Nanoseconds since 1970-01-01 00:00 local, widened.
inline Wide ns_of(LocalDateTime t) { return t.time_since_epoch().count(); }

// Only for values that passed fits_i64.
inline LocalDateTime local_from_ns(Wide ns) {
  return LocalDateTime(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

// 00:00 of the date of `ns`; may lie below the range for the first partial day.
inline Wide midnight_of(Wide ns) { return floor_div(ns, kNsPerDay) * kNsPerDay; }

inline Wide day_number(Wide ns) { return floor_div(ns, kNsPerDay); }

// Sunday 0 .. Saturday 6 of a day counted from 1970-01-01, a Thursday.
inline int weekday_of_day(Wide day) {
  const Wide r = (day + 4) % 7;
  return static_cast<int>(r < 0 ? r + 7 : r);
}

}  // namespace qmr::domain::date_math
