// When a job is due: the weekday mask, the start time and the repetition slots up to the
// end time. Pure functions over local date-times; the engine's tick calls them.
#pragma once

#include <cstdint>
#include <optional>

#include "qmr-domain/job.hpp"
#include "qmr-domain/local_time.hpp"

namespace qmr::domain {

bool is_due(const Job& job, const std::optional<LocalDateTime>& last_execution, LocalDateTime now);
// The time of day (ms after midnight) of the slot that `now` belongs to; time_from when none.
std::int64_t current_slot(const Job& job, LocalDateTime now);
// Today's date plus current_slot.
LocalDateTime slot_date_time(const Job& job, LocalDateTime now);

}  // namespace qmr::domain
