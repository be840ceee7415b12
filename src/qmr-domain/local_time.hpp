// Local wall-clock date-times without a zone, as the whole program uses them: schedules,
// placeholders, logs and the statistics file all speak local time.
#pragma once

#include <chrono>

namespace qmr {

using LocalDateTime = std::chrono::local_time<std::chrono::nanoseconds>;

// The current wall-clock time in the machine's time zone, without the zone.
LocalDateTime local_now();

}  // namespace qmr
