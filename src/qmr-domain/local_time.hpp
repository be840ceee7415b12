// Local wall-clock date-times without a zone, as the whole program uses them: schedules,
// placeholders, logs and the statistics file all speak local time.
//
// The machine's zone is consulted in two places only: for the current time, and for the
// stretch of local time that a change of the clock skips on a date (summer time begins).
//   TZ=Europe/Rome: skipped_local_time(2027-03-28 any time)  // [02:00:00, 03:00:00)
//   TZ=Europe/Rome: skipped_local_time(2026-10-25 any time)  // none: that night 02:00 to
//                                                             // 03:00 comes twice instead
#pragma once

#include <chrono>
#include <optional>

namespace qmr {

using LocalDateTime = std::chrono::local_time<std::chrono::nanoseconds>;

// The current wall-clock time in the machine's time zone, without the zone.
LocalDateTime local_now();

// Local times that the clock never shows: from `first` (included) to `after` (excluded),
// where the clock jumps from just before `first` straight to `after`.
struct SkippedTime {
  LocalDateTime first;
  LocalDateTime after;
  bool operator==(const SkippedTime&) const = default;
};

// The local times that the machine's zone skips on the date of `on`, if any (the first such
// stretch, should a zone ever skip twice in a day).
std::optional<SkippedTime> skipped_local_time(LocalDateTime on);

}  // namespace qmr
