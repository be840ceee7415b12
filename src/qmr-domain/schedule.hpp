// When a job is due: the weekday mask, the start time and the repetition slots up to the
// end time. Pure functions over local date-times; the engine's tick calls them.
//
// Times of day are any signed 64-bit milliseconds and intervals any unsigned 64-bit value;
// none of them can overflow here. A start (or, where it is needed, an end) outside the
// range of LocalDateTime (years 1677 to 2262) makes the job not due and its current slot
// time_from; an interval above the largest signed 64-bit value counts as that value.
//
//   job: 08:00:00 to 10:00:00 every 30 minutes
//   is_due(job, nullopt, Monday 08:30:05.000)   // true: within 5 s of the slot 08:30
//   current_slot(job, Monday 08:30:03)          // 30'600'000, the slot 08:30
//   current_slot(job, Monday 10:30:02)          // 28'800'000: 10:30 lies after the end
//
// On the day summer time begins the clock skips a stretch of local time (`skipped`, from
// skipped_local_time). A start inside it falls due once at the first local time after it,
// as cron has it; a later slot inside it does not exist and is not run, and the slots after
// it run as on any day. The run's slot is still time_from (current_slot needs no zone).
//   job: 02:30:00 daily; skipped 02:00:00 to 03:00:00 (TZ=Europe/Rome, 2027-03-28)
//   is_due(job, nullopt, 03:00:02, skipped)     // true: the start moved to 03:00
//   job: 01:00:00 to 05:00:00 every 30 minutes, the same day
//   ... due at 01:00, 01:30, 03:00, 03:30, 04:00, 04:30, 05:00: 02:00 and 02:30 never come
// The day the clock goes back needs nothing: a start in the hour that comes twice runs at
// its first coming (the last-run guard holds off the second), and repetitions follow the
// clock through both comings.
#pragma once

#include <cstdint>
#include <optional>

#include "qmr-domain/job.hpp"
#include "qmr-domain/local_time.hpp"

namespace qmr::domain {

bool is_due(const Job& job, const std::optional<LocalDateTime>& last_execution, LocalDateTime now,
            const std::optional<SkippedTime>& skipped = std::nullopt);
// The time of day (ms after midnight) of the slot that `now` belongs to; time_from when none.
std::int64_t current_slot(const Job& job, LocalDateTime now);
// Today's date plus current_slot; beyond the range of LocalDateTime it stands at the
// nearest end of the range.
LocalDateTime slot_date_time(const Job& job, LocalDateTime now);

}  // namespace qmr::domain
