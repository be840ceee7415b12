#include "qmr-domain/schedule.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include <gtest/gtest.h>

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

Job job_at_eight(std::uint64_t repeat_every = 0, std::int64_t time_to = 0) {
  Job job;
  job.days = 0x7f;
  job.time_from = 8 * kHour;
  job.time_to = time_to;
  job.repeat_every = repeat_every;
  return job;
}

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
  no_monday.days = 0x7f & ~2;
  Job only_monday = job_at_eight();
  only_monday.days = 2 | 0x80;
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

TEST(IsDue, StartOnAnotherDate) {
  Job tomorrow = job_at_eight();
  tomorrow.time_from = 25 * kHour;
  Job yesterday = job_at_eight();
  yesterday.time_from = -kHour;  // 23:00 of the day before
  Job yesterday_only_sunday = yesterday;
  yesterday_only_sunday.days = 1;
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
  EXPECT_TRUE(is_due(repeating_from_yesterday, std::nullopt, mon(0)));
  EXPECT_TRUE(is_due(repeating_from_yesterday, std::nullopt, mon(1, 0, 5)));
  repeating_from_yesterday.days = 2;  // Monday only
  EXPECT_FALSE(is_due(repeating_from_yesterday, std::nullopt, mon(0)));
}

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
    EXPECT_EQ(slot_date_time(c.job, c.now), mon(0) + std::chrono::milliseconds(c.slot));
  }
}

// The slot walk as it is defined, slot by slot, in 128 bits; the generated inputs keep the
// number of slots in a window small enough to walk.
std::int64_t walked_slot(const Job& job, LocalDateTime now) {
  using Wide = __int128;
  const auto fits = [](Wide v) { return v >= kI64Min && v <= kI64Max; };
  const Wide ms = 1'000'000, day = Wide{86'400'000} * ms;
  const Wide now_ns = now.time_since_epoch().count();
  Wide today = now_ns / day * day;
  if (today > now_ns) today -= day;
  if (job.repeat_every == 0) return job.time_from;
  const Wide start = today + job.time_from * ms, end = today + job.time_to * ms;
  if (!fits(start) || !fits(end)) return job.time_from;
  const Wide every = std::min<std::uint64_t>(job.repeat_every, kI64Max);
  for (Wide k = 0; k < 10'000'000; ++k) {
    const Wide tod = job.time_from + k * every;
    const Wide slot = today + tod * ms;
    if (k >= 1 && (!fits(tod) || !fits(slot) || slot > end)) return job.time_from;
    if (slot > now_ns) continue;
    if (now_ns <= slot + 5'000 * ms) return static_cast<std::int64_t>(tod);
  }
  ADD_FAILURE() << "walk too long";
  return 0;
}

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
      job.repeat_every = static_cast<std::uint64_t>(i % 50 == 0 ? 0 : every);
      job.time_from = uniform(-day, 2 * day);
      job.time_to = job.time_from + uniform(-day, std::min(2 * day, every * 3'000));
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
      job.repeat_every = std::uniform_int_distribution<std::uint64_t>(std::uint64_t{1} << 36, kU64Max)(rng);
      now_ns = uniform(kI64Min, kI64Max);
    }
    const LocalDateTime now = from_ns(now_ns);
    ASSERT_EQ(current_slot(job, now), walked_slot(job, now))
        << "time_from " << job.time_from << " time_to " << job.time_to << " every " << job.repeat_every << " now "
        << now_ns;
  }
}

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

TEST(Schedule, UnrepresentableStartOrEnd) {
  Job job = job_at_eight(1'000, kI64Max);
  EXPECT_FALSE(is_due(job, std::nullopt, mon(9)));  // the end is needed and cannot be had
  EXPECT_EQ(current_slot(job, mon(9)), 8 * kHour);
  EXPECT_TRUE(is_due(job, std::nullopt, mon(8)));  // the end is not needed at the start
  job.time_from = kI64Max;
  EXPECT_FALSE(is_due(job, std::nullopt, mon(8)));
  EXPECT_EQ(current_slot(job, mon(8)), kI64Max);
  EXPECT_EQ(slot_date_time(job, mon(8)), LocalDateTime::max());
  job.time_from = kI64Min;
  EXPECT_EQ(slot_date_time(job, mon(8)), LocalDateTime::min());
  // The end of the range: the slot after 23:59:55 on the last representable day overflows.
  const LocalDateTime last = from_ns(kI64Max);
  Job late = job_at_eight(1'000, 24 * kHour);
  late.time_from = 0;
  EXPECT_EQ(current_slot(late, last), walked_slot(late, last));
}

}  // namespace
}  // namespace qmr::domain
