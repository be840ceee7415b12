#include "qmr-domain/local_time.hpp"

#include <ctime>

namespace qmr {

namespace {

// The zone's offset from UTC at the instant t, in seconds.
long utc_offset(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

}  // namespace

LocalDateTime local_now() {
  // localtime_r instead of std::chrono::current_zone(): libstdc++ 12 has no tzdb.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  using namespace std::chrono;
  const auto offset = seconds(tm.tm_gmtoff);
  return LocalDateTime(duration_cast<nanoseconds>(seconds(ts.tv_sec) + offset) + nanoseconds(ts.tv_nsec));
}

std::optional<SkippedTime> skipped_local_time(LocalDateTime on) {
  using namespace std::chrono;
  const local_days day = floor<days>(on);
  // The date's midnight read as if it were UTC. Offsets stay within a day of UTC, so
  // every instant whose local time lies on this date lies within a day either side.
  const std::time_t midnight = duration_cast<seconds>(day.time_since_epoch()).count();
  const std::time_t day_s = 86'400;
  // Zones change their offset on the hour or the half hour and never twice within an
  // hour, so an hourly walk finds each change and a halving search finds its second.
  long later = utc_offset(midnight - day_s);
  for (std::time_t t = midnight - day_s; t < midnight + 2 * day_s; t += 3'600) {
    const long before = later;
    later = utc_offset(t + 3'600);
    if (later <= before) continue;  // no change, or a change back (an hour that comes twice)
    std::time_t low = t;             // offset `before`
    std::time_t high = t + 3'600;    // offset `later`
    while (high - low > 1) {
      const std::time_t mid = low + (high - low) / 2;
      (utc_offset(mid) == before ? low : high) = mid;
    }
    const LocalDateTime first{seconds(high + before)};
    const LocalDateTime after{seconds(high + later)};
    if (after > LocalDateTime(day) && first < LocalDateTime(day + days(1))) return SkippedTime{first, after};
  }
  return std::nullopt;
}

}  // namespace qmr
