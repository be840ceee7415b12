/*
 * Tests the schedule rules: is_due decides whether a job runs at a local date-time, current_slot
 * and slot_date_time give the slot that time belongs to, and skipped_local_time finds the stretch
 * a summer-time change skips on a day. A job is due for 5000 ms from its start, or from each slot
 * every repeat_every ms up to time_to, on a day whose bit is set, unless the last run lies within
 * 5 s of now on either side. walked_slot restates the slot search step by step in 128-bit
 * arithmetic, and random and extreme inputs must agree with it. InZone sets TZ for one test, and
 * runs_through_the_night drives is_due tick by tick through real summer-time changes.
 */
#include "qmr-domain/schedule.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "qmr-test/env_override.hpp"
#include "test_time.hpp"

namespace qmr::domain {
namespace {

using namespace testing;
using std::chrono::nanoseconds;

constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

// Monday 2026-03-30, and the day before and after.
LocalDateTime mon(int h, int mi = 0, int s = 0, std::int64_t ns = 0) { return at(2026, 3, 30, h, mi, s, ns); }

// Days 0x7f sets all seven day bits; the cases below use bit 0 for Sunday and bit 1 for Monday.
// Times are milliseconds from local midnight.
Job job_at_eight(std::uint64_t repeat_every = 0, std::int64_t time_to = 0) {
  Job job;
  job.days = 0x7f;
  job.time_from = 8 * kHour;
  job.time_to = time_to;
  job.repeat_every = repeat_every;
  return job;
}

// An empty `last` means the job has never run.
struct DueCase {
  const char* what;
  Job job;
  std::optional<LocalDateTime> last;
  LocalDateTime now;
  bool due;
};

void run_due_cases(const std::vector<DueCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_due(c.job, c.last, c.now), c.due);
  }
}

TEST(IsDue, OnceADay) {
  Job disabled = job_at_eight();
  disabled.enabled = false;
  Job no_monday = job_at_eight();
  // Clears bit 1, Monday.
  no_monday.days = 0x7f & ~2;
  Job only_monday = job_at_eight();
  // Bit 7 is set together with Monday and has no effect.
  only_monday.days = 2 | 0x80;
  // Elapsed time is truncated to whole milliseconds toward zero: 5.000999 s is 5000 ms and due,
  // 5.001 s is 5001 ms and not, and 0.5 ms early is 0 ms and due.
  run_due_cases({
      {"at the start", job_at_eight(), {}, mon(8), true},
      {"5 s after", job_at_eight(), {}, mon(8, 0, 5), true},
      {"5.000999 s counts as 5000 ms", job_at_eight(), {}, mon(8, 0, 5, 999'000), true},
      {"5.001 s after", job_at_eight(), {}, mon(8, 0, 5, 1'000'000), false},
      {"1 ms before", job_at_eight(), {}, mon(7, 59, 59, 999'000'000), false},
      {"0.5 ms before counts as 0", job_at_eight(), {}, mon(7, 59, 59, 999'500'000), true},
      {"disabled", disabled, {}, mon(8), false},
      {"Monday bit clear", no_monday, {}, mon(8), false},
      {"only Monday, bit 7 ignored", only_monday, {}, mon(8), true},
      {"only Monday, on Tuesday", only_monday, {}, at(2026, 3, 31, 8), false},
      {"time_to ignored without repetition", job_at_eight(0, 23 * kHour), {}, mon(9), false},
  });
}

// Slots fall at 08:00, 08:30 and so on up to 10:00 inclusive, each due for 5 s. Beyond the start,
// now itself must not pass time_to: 10:00 exactly is due, but 1 ns later is not. With the end
// before the start, only the start slot exists.
TEST(IsDue, Repeating) {
  const Job half_hourly = job_at_eight(30 * kMinute, 10 * kHour);
  const Job ends_before_start = job_at_eight(30 * kMinute, 7 * kHour);
  run_due_cases({
      {"slot 08:30 +2 s", half_hourly, {}, mon(8, 30, 2), true},
      {"slot 09:30 +5 s", half_hourly, {}, mon(9, 30, 5), true},
      {"slot 08:30 +6 s", half_hourly, {}, mon(8, 30, 6), false},
      {"between slots", half_hourly, {}, mon(9, 15), false},
      {"end slot exactly", half_hourly, {}, mon(10), true},
      {"1 ns after the end", half_hourly, {}, mon(10, 0, 0, 1), false},
      {"end slot +1 s", half_hourly, {}, mon(10, 0, 1), false},
      {"slot after the end", half_hourly, {}, mon(10, 30), false},
      {"end before start: start slot", ends_before_start, {}, mon(8, 0, 3), true},
      {"end before start: later slot", ends_before_start, {}, mon(8, 30), false},
  });
}

// Slots are 5001 ms apart and each is due for 5000 ms. At slot + 5000.5 ms the elapsed time
// truncates to 5000, so every instant of the hour is due. The guard still refuses a run 5 s after
// the last one and allows one 5001 ms after.
TEST(IsDue, ShortIntervalMakesTheWholeWindowCandidate) {
  const Job job = job_at_eight(5'001, 9 * kHour);
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> within(0, kHour * 1'000'000);
  for (int i = 0; i < 1000; ++i) {
    const LocalDateTime now = mon(8) + nanoseconds(within(rng));
    ASSERT_TRUE(is_due(job, std::nullopt, now));
    ASSERT_FALSE(is_due(job, now - std::chrono::seconds(5), now));
    ASSERT_TRUE(is_due(job, now - std::chrono::milliseconds(5'001), now));
  }
}

// The guard compares truncated milliseconds in both directions: a last run 3 s ahead of now
// blocks, one 6 s ahead does not, and 5.0009 s back counts as 5000 ms and blocks.
TEST(IsDue, LastRunGuard) {
  run_due_cases({
      {"ran 4 s ago", job_at_eight(), mon(8), mon(8, 0, 4), false},
      {"ran yesterday at the same time", job_at_eight(), at(2026, 3, 29, 8), mon(8), true},
      {"5.0009 s counts as 5000 ms", job_at_eight(), mon(8), mon(8, 0, 5, 900'000), false},
      {"last run in the future, same day", job_at_eight(), mon(8, 0, 3), mon(8), false},
      {"last run 6 s in the future", job_at_eight(30 * kMinute, 10 * kHour), mon(8, 30, 6), mon(8, 30), true},
      {"ran at the previous slot", job_at_eight(30 * kMinute, 10 * kHour), mon(8), mon(8, 30), true},
  });
}

// Slots are measured from now's own midnight, so a start at 25:00 lies on the next date and is
// never reached today.
TEST(IsDue, StartOnAnotherDate) {
  Job tomorrow = job_at_eight();
  tomorrow.time_from = 25 * kHour;
  Job yesterday = job_at_eight();
  yesterday.time_from = -kHour;  // 23:00 of the day before
  Job yesterday_only_sunday = yesterday;
  yesterday_only_sunday.days = 1;
  // Hourly from 22:00 to 30:00. At 01:00 the slot would belong to the previous date's window,
  // which is not looked at.
  Job past_midnight = job_at_eight(kHour, 30 * kHour);
  past_midnight.time_from = 22 * kHour;
  run_due_cases({
      {"25:00:00 at 01:00", tomorrow, {}, mon(1), false},
      {"25:00:00 at 01:00 the day before", tomorrow, {}, at(2026, 3, 29, 1), false},
      {"-1 h at 23:00", yesterday, {}, mon(23), false},
      {"-1 h, Sunday bit, at 23:00 Sunday-evening start",
       yesterday_only_sunday,
       {},
       mon(0) - std::chrono::hours(1),
       false},
      {"window does not reach past midnight", past_midnight, {}, mon(1), false},
      {"window on its own day", past_midnight, {}, mon(23), true},
  });
  // The start of a job at -1 h lies on yesterday's date at 23:00; "now" is always on today's
  // date, so the start is always more than 5 s in the past: only repetition can make it due.
  Job repeating_from_yesterday = job_at_eight(kHour, 2 * kHour);
  repeating_from_yesterday.time_from = -kHour;
  repeating_from_yesterday.days = 1;  // Sunday only: the start's weekday counts, not today's
  // Slots run 23:00 on Sunday, then 00:00 and 01:00 on Monday; 00:00 matches at once, and 01:00:05
  // is still inside the 01:00 slot.
  EXPECT_TRUE(is_due(repeating_from_yesterday, std::nullopt, mon(0)));
  EXPECT_TRUE(is_due(repeating_from_yesterday, std::nullopt, mon(1, 0, 5)));
  // With only Monday set, the Sunday start makes the whole window inactive even though now is on
  // Monday.
  repeating_from_yesterday.days = 2;  // Monday only
  EXPECT_FALSE(is_due(repeating_from_yesterday, std::nullopt, mon(0)));
}

// A slot is milliseconds from midnight; when now lies in no slot's 5 s window, the result falls
// back to time_from. The 5 s bound is exact to the nanosecond here: 08:30:05 keeps the 30'600'000
// slot (08:30), and 1 ns later falls back. With 2 s slots at 08:10:03, the windows of 08:09:58,
// 08:10:00 and 08:10:02 all contain now, and the earliest, 28'800'000 + 598'000, is returned.
TEST(CurrentSlot, Cases) {
  const Job half_hourly = job_at_eight(30 * kMinute, 10 * kHour);
  const struct {
    const char* what;
    Job job;
    LocalDateTime now;
    std::int64_t slot;
  } cases[] = {
      {"once a day", job_at_eight(), mon(12), 8 * kHour},
      {"08:30:03", half_hourly, mon(8, 30, 3), 30'600'000},
      {"08:30:05 inclusive", half_hourly, mon(8, 30, 5), 30'600'000},
      {"08:30:05 + 1 ns", half_hourly, mon(8, 30, 5, 1), 28'800'000},
      {"08:30:06", half_hourly, mon(8, 30, 6), 28'800'000},
      {"07:00", half_hourly, mon(7), 28'800'000},
      {"08:29:59 before the slot", half_hourly, mon(8, 29, 59), 28'800'000},
      {"10:00:04 at the end", half_hourly, mon(10, 0, 4), 36'000'000},
      {"10:30:02 after the end", half_hourly, mon(10, 30, 2), 28'800'000},
      {"earliest slot wins", job_at_eight(2'000, 9 * kHour), mon(8, 0, 3), 28'800'000},
      {"earliest of several", job_at_eight(2'000, 9 * kHour), mon(8, 10, 3), 28'800'000 + 598'000},
      {"end before start", job_at_eight(30 * kMinute, 7 * kHour), mon(8, 30, 1), 28'800'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(current_slot(c.job, c.now), c.slot);
    // All cases are on Monday, so the slot's date-time is Monday's midnight plus the slot.
    EXPECT_EQ(slot_date_time(c.job, c.now), mon(0) + std::chrono::milliseconds(c.slot));
  }
}

// The slot walk as it is defined, slot by slot, in 128 bits; the generated inputs keep the
// number of slots in a window small enough to walk.
std::int64_t walked_slot(const Job& job, LocalDateTime now) {
  using Wide = __int128;
  // True when a value fits in int64, the range of LocalDateTime nanoseconds and of the job's
  // times.
  const auto fits = [](Wide v) { return v >= kI64Min && v <= kI64Max; };
  const Wide ms = 1'000'000, day = Wide{86'400'000} * ms;
  const Wide now_ns = now.time_since_epoch().count();
  // Division truncates toward zero, so a negative instant rounds up to the next midnight and needs
  // one day taken off: now_ns = -1 gives 0, then -day.
  Wide today = now_ns / day * day;
  if (today > now_ns) today -= day;
  // Without repetition the slot is always the start.
  if (job.repeat_every == 0) return job.time_from;
  const Wide start = today + job.time_from * ms, end = today + job.time_to * ms;
  // A start or end outside the nanosecond range means no slot can be placed, so the walk falls
  // back to the start.
  if (!fits(start) || !fits(end)) return job.time_from;
  // Intervals above the int64 maximum walk as that maximum, since any larger step also leaves the
  // range after the first slot.
  const Wide every = std::min<std::uint64_t>(job.repeat_every, kI64Max);
  for (Wide k = 0; k < 10'000'000; ++k) {
    const Wide tod = job.time_from + k * every;
    const Wide slot = today + tod * ms;
    // The first slot (k = 0) is exempt, so the start stays a candidate even when time_to lies
    // before it. Each later slot ends the walk with the fallback once it overflows or passes the
    // end.
    if (k >= 1 && (!fits(tod) || !fits(slot) || slot > end)) return job.time_from;
    // Continue rather than stop: later slots can only be further past now, but the walk must still
    // reach the end check to return the fallback.
    if (slot > now_ns) continue;
    // Slots rise with k, so the first window that holds now is the earliest one.
    if (now_ns <= slot + 5'000 * ms) return static_cast<std::int64_t>(tod);
  }
  // Reached only if the generated inputs allow more than ten million slots.
  ADD_FAILURE() << "walk too long";
  return 0;
}

// Three in four inputs are everyday values with now placed within 7 s of a slot, from two slots
// before the window to two past its end; the rest cover the whole int64 range.
TEST(CurrentSlot, AgreesWithTheWalk) {
  std::mt19937_64 rng(20260330);
  const auto uniform = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  const std::int64_t day = 24 * kHour;
  for (int i = 0; i < 20'000; ++i) {
    Job job;
    job.days = 0x7f;
    std::int64_t now_ns = 0;
    if (i % 4 != 3) {
      // Everyday values, with "now" placed a few seconds around a slot.
      const std::int64_t scale[] = {1, 5'000, 5'001, 60'000, kHour, day};
      const std::int64_t every = uniform(1, scale[uniform(0, 5)]);
      // Every 50th job has no repetition.
      job.repeat_every = static_cast<std::uint64_t>(i % 50 == 0 ? 0 : every);
      job.time_from = uniform(-day, 2 * day);
      // time_to ranges from one day before the start to at most 3000 intervals after it, which
      // keeps the walk short.
      job.time_to = job.time_from + uniform(-day, std::min(2 * day, every * 3'000));
      // Midnight is moved up to three days either way around 2026-03-30.
      const std::int64_t midnight = at(2026, 3, 30).time_since_epoch().count() + uniform(-3, 3) * day * 1'000'000;
      const std::int64_t slot =
          job.time_from + uniform(-2, std::max<std::int64_t>(0, (job.time_to - job.time_from) / every) + 2) * every;
      now_ns = midnight + slot * 1'000'000 + uniform(-7'000'000'000, 7'000'000'000);
    } else {
      // Anything at all, with intervals long enough that the walk stays short.
      // Representable start times lie within about 9.2e12 ms (292 years) of 1970.
      const std::int64_t span = 18'000'000'000'000;
      job.time_from = i % 8 == 3 ? uniform(-span, span) : uniform(kI64Min, kI64Max);
      job.time_to = job.time_from < kI64Max - span ? job.time_from + uniform(0, span) : uniform(kI64Min, kI64Max);
      // Intervals of at least 2^36 ms (about 6.9e10) allow only a few hundred slots in any window
      // of representable times.
      job.repeat_every = std::uniform_int_distribution<std::uint64_t>(std::uint64_t{1} << 36, kU64Max)(rng);
      now_ns = uniform(kI64Min, kI64Max);
    }
    const LocalDateTime now = from_ns(now_ns);
    ASSERT_EQ(current_slot(job, now), walked_slot(job, now))
        << "time_from " << job.time_from << " time_to " << job.time_to << " every " << job.repeat_every << " now "
        << now_ns;
  }
}

// 8 × 8 × 7 × 7 combinations, each with three last-run values, must give an answer without
// failing. current_slot is checked against the walk only where the walk stays short, with no
// repetition or an interval of at least 2^36 ms.
TEST(Schedule, ExtremeValuesGiveAnAnswer) {
  const std::int64_t times[] = {kI64Min, kI64Min + 1, -86'400'000, -1, 0, 86'400'000, kI64Max - 1, kI64Max};
  const std::uint64_t intervals[] = {0, 1, 5'000, 5'001, std::uint64_t{kI64Max}, std::uint64_t{kI64Max} + 1, kU64Max};
  const LocalDateTime moments[] = {from_ns(kI64Min), from_ns(kI64Min + 1), from_ns(-1),     from_ns(0),
                                   mon(8),           from_ns(kI64Max - 1), from_ns(kI64Max)};
  for (auto from : times) {
    for (auto to : times) {
      for (auto every : intervals) {
        Job job;
        job.days = 0x7f;
        job.time_from = from;
        job.time_to = to;
        job.repeat_every = every;
        for (auto now : moments) {
          for (const auto& last :
               {std::optional<LocalDateTime>{}, std::optional{from_ns(kI64Min)}, std::optional{from_ns(kI64Max)}}) {
            (void)is_due(job, last, now);
          }
          const std::int64_t slot = current_slot(job, now);
          if (every == 0 || every >= std::uint64_t{1} << 36) {
            EXPECT_EQ(slot, walked_slot(job, now));
          }
          (void)slot_date_time(job, now);
        }
      }
    }
  }
}

// time_to of kI64Max milliseconds cannot be turned into nanoseconds.
TEST(Schedule, UnrepresentableStartOrEnd) {
  Job job = job_at_eight(1'000, kI64Max);
  EXPECT_FALSE(is_due(job, std::nullopt, mon(9)));  // the end is needed and cannot be had
  // With no usable end, the slot falls back to the start, 8 h.
  EXPECT_EQ(current_slot(job, mon(9)), 8 * kHour);
  EXPECT_TRUE(is_due(job, std::nullopt, mon(8)));  // the end is not needed at the start
  job.time_from = kI64Max;
  EXPECT_FALSE(is_due(job, std::nullopt, mon(8)));
  // A start beyond the range clamps to the largest or smallest date-time.
  EXPECT_EQ(current_slot(job, mon(8)), kI64Max);
  EXPECT_EQ(slot_date_time(job, mon(8)), LocalDateTime::max());
  job.time_from = kI64Min;
  EXPECT_EQ(slot_date_time(job, mon(8)), LocalDateTime::min());
  // The end of the range: the slot after 23:59:55 on the last representable day overflows.
  const LocalDateTime last = from_ns(kI64Max);
  // Slots every second from midnight on the last representable day: the slot after now overflows,
  // and the walk decides what that gives.
  Job late = job_at_eight(1'000, 24 * kHour);
  late.time_from = 0;
  EXPECT_EQ(current_slot(late, last), walked_slot(late, last));
}

// The machine's zone for one test, put back afterwards.
class InZone {
 public:
  // TZ is set before tzset, so the C library's local-time functions read the new zone.
  explicit InZone(const char* zone) : tz_(std::in_place, "TZ", zone) { ::tzset(); }
  ~InZone() {
    // The override must be gone before tzset runs again; otherwise the test's zone would stay in
    // effect.
    tz_.reset();  // TZ as it was before the zone is read again
    ::tzset();
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;

 private:
  // Held in an optional so that the destructor can end the override before calling tzset.
  std::optional<test::EnvOverride> tz_;
};

// 2027-03-28 in Europe/Rome: the clock goes from 01:59:59 to 03:00:00.
LocalDateTime spring(int h, int mi = 0, int s = 0, std::int64_t ns = 0) { return at(2027, 3, 28, h, mi, s, ns); }
// 02:00 is the first skipped local time and 03:00 the first that exists again.
const SkippedTime kSpringGap{spring(2), spring(3)};

// Every day, with the start set directly; repeat_every and time_to as in job_at_eight.
Job daily_at(std::int64_t time_from, std::uint64_t repeat_every = 0, std::int64_t time_to = 0) {
  Job job = job_at_eight(repeat_every, time_to);
  job.time_from = time_from;
  return job;
}

// Any time on the changing day gives the same gap, other days give none, and the autumn day skips
// nothing. The nested UTC zone is undone before Rome's, restoring the zones in reverse order.
TEST(SkippedLocalTime, SummerTimeInRome) {
  InZone rome("Europe/Rome");
  EXPECT_EQ(skipped_local_time(spring(12)), kSpringGap);
  EXPECT_EQ(skipped_local_time(spring(0)), kSpringGap);
  EXPECT_EQ(skipped_local_time(at(2027, 3, 27, 12)), std::nullopt);
  EXPECT_EQ(skipped_local_time(at(2027, 3, 29, 0)), std::nullopt);
  EXPECT_EQ(skipped_local_time(at(2026, 10, 25, 2, 30)), std::nullopt);  // the hour that comes twice
  InZone utc("UTC");
  EXPECT_EQ(skipped_local_time(spring(12)), std::nullopt);
}

// With the gap passed in, a start inside it is moved to 03:00 and is due there for 5 s. 02:59:59
// never occurs on the clock that day.
TEST(IsDue, StartSkippedBySummerTime) {
  const Job at_0230 = daily_at(2 * kHour + 30 * kMinute);
  const Job at_0200 = daily_at(2 * kHour);
  const Job at_0300 = daily_at(3 * kHour);
  // Slots every 10 minutes from 02:10 to 02:50 all lie in the gap: the moved start runs once at
  // 03:00, and 03:10 is past time_to.
  const Job window_in_gap = daily_at(2 * kHour + 10 * kMinute, 10 * kMinute, 2 * kHour + 50 * kMinute);
  for (const auto& c : std::vector<DueCase>{
           {"02:30 at 03:00", at_0230, {}, spring(3), true},
           {"02:30 at 03:00:05", at_0230, {}, spring(3, 0, 5), true},
           {"02:30 at 03:00:05.001", at_0230, {}, spring(3, 0, 5, 1'000'000), false},
           {"02:30 at 02:59:59 (never shown)", at_0230, {}, spring(2, 59, 59), false},
           {"02:30 once: ran at 03:00", at_0230, spring(3), spring(3, 0, 4), false},
           {"02:00, the first skipped time", at_0200, {}, spring(3, 0, 1), true},
           {"03:00 is no skipped time", at_0300, {}, spring(3), true},
           {"a window inside the gap runs once", window_in_gap, {}, spring(3), true},
           {"and not again", window_in_gap, {}, spring(3, 10), false},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_due(c.job, c.last, c.now, kSpringGap), c.due);
  }
  // Without the skipped stretch (any other day, or a zone without summer time) nothing moves.
  EXPECT_FALSE(is_due(at_0230, std::nullopt, spring(3)));
}

TEST(CurrentSlot, SummerTimeDay) {
  // The moved start keeps its own slot; a window crossing the gap gives the slots that exist.
  EXPECT_EQ(current_slot(daily_at(2 * kHour + 30 * kMinute), spring(3, 0, 2)), 2 * kHour + 30 * kMinute);
  // The moved start keeps its own slot, 02:30, at 03:00:02.
  EXPECT_EQ(current_slot(daily_at(2 * kHour + 30 * kMinute, kHour, 5 * kHour), spring(3, 0, 2)),
            2 * kHour + 30 * kMinute);
  // From 01:00 every 30 minutes, 03:00 is a real slot, so it is returned as itself.
  EXPECT_EQ(current_slot(daily_at(kHour, 30 * kMinute, 5 * kHour), spring(3, 0, 2)), 3 * kHour);
}

// Seconds since the epoch of the given UTC date and hour.
std::time_t utc(int y, unsigned mo, unsigned d, int h) {
  using namespace std::chrono;
  return (sys_days{year{y} / month{mo} / day{d}} + hours(h)).time_since_epoch() / seconds(1);
}

// A night of the clock as it runs in Europe/Rome, ticked every 250 ms of real time from
// `first_utc` for `hours`: the local times at which each job starts, running at once
// whenever is_due says so, as the engine's tick does.
std::vector<std::vector<std::string>> runs_through_the_night(const std::vector<Job>& jobs, std::time_t first_utc,
                                                             int hours) {
  // One list of run times per job, in the order they occurred.
  std::vector<std::vector<std::string>> runs(jobs.size());
  std::vector<std::optional<LocalDateTime>> last(jobs.size());
  // The skipped stretch, cached with the local date it belongs to.
  std::optional<std::pair<std::chrono::local_days, std::optional<SkippedTime>>> skipped_day;
  for (std::int64_t tick = 0; tick < std::int64_t{hours} * 3'600 * 4; ++tick) {
    // Four ticks per real second.
    const std::time_t t = first_utc + tick / 4;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // UTC seconds plus the zone's offset at that moment give the local clock; each tick adds 250
    // ms.
    const LocalDateTime now = LocalDateTime(std::chrono::seconds(t + tm.tm_gmtoff)) +
                              std::chrono::milliseconds(250 * (tick % 4));
    // skipped_local_time is called again only when the local date changes.
    if (!skipped_day || skipped_day->first != std::chrono::floor<std::chrono::days>(now)) {
      skipped_day.emplace(std::chrono::floor<std::chrono::days>(now), skipped_local_time(now));
    }
    const auto& skipped = skipped_day->second;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (!is_due(jobs[j], last[j], now, skipped)) continue;
      // Recording the run makes the 5 s guard stop the following ticks from running the job again.
      last[j] = now;
      // Printed from tm, so the sub-second ticks of one second show the same time.
      runs[j].push_back(fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec));
    }
  }
  return runs;
}

using Runs = std::vector<std::string>;

// 01:30 runs once, 02:30 moves to 03:00, and 03:00 runs once. The half-hourly job loses 02:00 and
// 02:30, which do not exist. The hourly job from 02:30 runs at the moved start and then at 03:30
// and 04:30.
TEST(IsDue, NightSummerTimeBegins) {
  InZone rome("Europe/Rome");
  const auto runs = runs_through_the_night(
      {
          daily_at(kHour + 30 * kMinute),
          daily_at(2 * kHour + 30 * kMinute),
          daily_at(3 * kHour),
          daily_at(kHour, 30 * kMinute, 5 * kHour),
          daily_at(2 * kHour + 30 * kMinute, kHour, 5 * kHour),
      },
      utc(2027, 3, 27, 22) /* 23:00 local */, 7);
  EXPECT_EQ(runs[0], (Runs{"01:30:00"}));
  EXPECT_EQ(runs[1], (Runs{"03:00:00"}));
  EXPECT_EQ(runs[2], (Runs{"03:00:00"}));
  EXPECT_EQ(runs[3], (Runs{"01:00:00", "01:30:00", "03:00:00", "03:30:00", "04:00:00", "04:30:00", "05:00:00"}));
  EXPECT_EQ(runs[4], (Runs{"03:00:00", "03:30:00", "04:30:00"}));
}

// The second 02:30 lands on the same local time as the recorded last run, a difference of 0 ms, so
// the daily job does not run twice. The half-hourly job ran last at 02:30 when the clock returns
// to 02:00: that run is 30 minutes ahead of now, outside the guard, so 02:00 and 02:30 run again.
TEST(IsDue, NightSummerTimeEnds) {
  // 2026-10-25: at 03:00 the clock goes back to 02:00, so 02:00 to 03:00 comes twice.
  InZone rome("Europe/Rome");
  const auto runs = runs_through_the_night(
      {
          daily_at(kHour + 30 * kMinute),
          daily_at(2 * kHour + 30 * kMinute),
          daily_at(kHour, 30 * kMinute, 4 * kHour),
      },
      utc(2026, 10, 24, 21) /* 23:00 local */, 8);
  EXPECT_EQ(runs[0], (Runs{"01:30:00"}));
  EXPECT_EQ(runs[1], (Runs{"02:30:00"}));
  EXPECT_EQ(runs[2], (Runs{"01:00:00", "01:30:00", "02:00:00", "02:30:00", "02:00:00", "02:30:00", "03:00:00",
                           "03:30:00", "04:00:00"}));
}

}  // namespace
}  // namespace qmr::domain
