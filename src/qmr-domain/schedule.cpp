#include "qmr-domain/schedule.hpp"

#include <algorithm>

#include "qmr-domain/date_math.hpp"

namespace qmr::domain {

namespace {

using namespace date_math;

constexpr Wide kToleranceMs = 5'000;
constexpr Wide kToleranceNs = kToleranceMs * kNsPerMs;

// An interval above the largest signed 64-bit value counts as that value.
Wide repeat_ms(const Job& job) {
  return static_cast<Wide>(std::min<std::uint64_t>(job.repeat_every, static_cast<std::uint64_t>(kI64Max)));
}

Wide at_time_of_day(Wide today, std::int64_t ms) { return today + Wide{ms} * kNsPerMs; }

}  // namespace

bool is_due(const Job& job, const std::optional<LocalDateTime>& last_execution, LocalDateTime now,
            const std::optional<SkippedTime>& skipped) {
  if (!job.enabled) return false;
  const Wide now_ns = ns_of(now);
  const Wide today = midnight_of(now_ns);
  const Wide start = at_time_of_day(today, job.time_from);
  if (!fits_i64(start)) return false;
  // The start may lie on another date (negative or day-long start times): its weekday counts.
  if (((job.days >> weekday_of_day(day_number(start))) & 1u) == 0) return false;

  // A start that the clock skips comes due when the clock shows again.
  Wide first = start;
  if (skipped && start >= ns_of(skipped->first) && start < ns_of(skipped->after)) first = ns_of(skipped->after);
  const Wide elapsed_ms = (now_ns - start) / kNsPerMs;  // truncated toward zero
  const Wide since_first_ms = (now_ns - first) / kNsPerMs;
  if (since_first_ms < 0 || since_first_ms > kToleranceMs) {
    if (elapsed_ms <= kToleranceMs) return false;  // before the start (or its skipped moment)
    if (job.repeat_every == 0) return false;
    const Wide end = at_time_of_day(today, job.time_to);
    if (!fits_i64(end) || now_ns > end) return false;
    if (elapsed_ms % repeat_ms(job) > kToleranceMs) return false;
  }

  if (!last_execution) return true;
  const Wide last_ns = ns_of(*last_execution);
  if (day_number(last_ns) != day_number(now_ns)) return true;
  Wide since_ms = (now_ns - last_ns) / kNsPerMs;
  if (since_ms < 0) since_ms = -since_ms;
  return since_ms > kToleranceMs;
}

std::int64_t current_slot(const Job& job, LocalDateTime now) {
  const std::int64_t from = job.time_from;
  if (job.repeat_every == 0) return from;
  const Wide now_ns = ns_of(now);
  const Wide today = midnight_of(now_ns);
  const Wide start = at_time_of_day(today, from);
  const Wide end = at_time_of_day(today, job.time_to);
  if (!fits_i64(start) || !fits_i64(end)) return from;

  // The earliest slot k with slot(k) >= now - 5 s. Every slot before it is too early, and
  // slots only grow, so the walk over the slots would reach k unless one of them already
  // lay after the end; then k lies after the end too. Slots after k are all later than k,
  // so when k is later than now, no slot fits.
  const Wide every_ms = repeat_ms(job);
  const Wide every_ns = every_ms * kNsPerMs;
  const Wide earliest = now_ns - kToleranceNs;
  const Wide k = earliest > start ? (earliest - start + every_ns - 1) / every_ns : 0;
  if (k == 0) return from;  // slot 0 either fits (and is time_from) or nothing does

  const Wide slot_ms = Wide{from} + k * every_ms;
  if (!fits_i64(slot_ms)) return from;
  const Wide slot = today + slot_ms * kNsPerMs;
  if (!fits_i64(slot) || slot > end || slot > now_ns) return from;
  return static_cast<std::int64_t>(slot_ms);
}

LocalDateTime slot_date_time(const Job& job, LocalDateTime now) {
  // A date-time beyond the representable range stands at the nearest end of it.
  const Wide at = at_time_of_day(midnight_of(ns_of(now)), current_slot(job, now));
  return local_from_ns(std::clamp(at, kI64Min, kI64Max));
}

}  // namespace qmr::domain
