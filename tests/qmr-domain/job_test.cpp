/*
 * Checks the job helpers: JobMode numbers and names in both directions, the seven-character day
 * mask, the hour texts and the version 4 UUIDs used as job ids. The UUID tests give new_uuid fixed
 * random sources with getrandom's signature, so that the version and variant bits, the retry on
 * EINTR and short reads, and the Fatal thrown on failure or on zero bytes can be checked against
 * known bytes. The counter `calls` is shared by the whole file and must be reset before
 * interrupted_then_short is used.
 */
#include "qmr-domain/job.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "qmr-domain/fatal.hpp"
#include "qmr-domain/ids.hpp"

namespace qmr::domain {
namespace {

// Each mode must map to the same number and name in both directions; only the exact lower-case
// names with underscores are accepted.
TEST(JobMode, NumbersAndNamesRoundTrip) {
  const struct {
    JobMode mode;
    std::int64_t number;
    std::string_view name;
  } cases[] = {
      {JobMode::download, 0, "download"},
      {JobMode::upload, 1, "upload"},
      {JobMode::file_copy, 2, "file_copy"},
      {JobMode::application, 3, "application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(job_mode_name(c.mode), c.name);
    EXPECT_EQ(job_mode_from_name(c.name), c.mode);
    EXPECT_EQ(job_mode_from_number(c.number), c.mode);
  }
  // -1, 4 and the minimum int64 cover just below, just past and far below the valid range 0 to 3.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{4}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(job_mode_from_number(bad), std::nullopt) << bad;
  }
  for (std::string_view bad : {"Download", "", "file-copy", "download "}) {
    EXPECT_EQ(job_mode_from_name(bad), std::nullopt) << bad;
  }
}

// Character i sets bit i when it is '1': "1000001" sets bits 0 and 6, giving 1 + 64 = 65, and "x1"
// sets only bit 1, giving 2. Positions count UTF-8 characters, not bytes, so "€€11" sets bits 2
// and 3, giving 12.
TEST(Days, ParseReadsSevenCharacters) {
  const struct {
    std::string_view text;
    std::uint8_t mask;
  } cases[] = {
      {"1000001", 65},
      {"0111110", 62},
      {"11", 3},
      {"1111111111", 127},
      {"x1", 2},
      {"", 0},
      {"\xc3\xac"
       "1",
       2},  // "ì" is one position
      {"\xe2\x82\xac\xe2\x82\xac"
       "11",
       12},
      {"\xff"
       "1",
       2},  // a stray byte is one position
      {"\xe2\x82"
       "1",
       2},  // a truncated sequence is one position
      {"0000000"
       "1",
       0},  // the eighth character is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_days(c.text), c.mask);
  }
}

// 255 prints as seven '1's because bit 7 has no character, so only the 128 seven-bit masks are
// checked for a round trip.
TEST(Days, FormatWritesSevenCharactersAndRoundTrips) {
  EXPECT_EQ(format_days(255), "1111111");
  EXPECT_EQ(format_days(0), "0000000");
  EXPECT_EQ(format_days(65), "1000001");
  for (int mask = 0; mask < 128; ++mask) {
    EXPECT_EQ(parse_days(format_days(static_cast<std::uint8_t>(mask))), mask);
  }
}

// Milliseconds are truncated (999 gives zeros), negative values give zeros, and hours do not wrap
// at 24: 3'723'999 ms is 1 h 2 min 3.999 s, which prints as 01:02:03.
TEST(TimeTexts, FormatHms) {
  const struct {
    std::int64_t ms;
    std::string_view text;
  } cases[] = {
      {-5, "00:00:00"},
      {0, "00:00:00"},
      {std::numeric_limits<std::int64_t>::min(), "00:00:00"},
      {999, "00:00:00"},
      {3'723'999, "01:02:03"},
      {90'000'000, "25:00:00"},
      {360'000'000, "100:00:00"},
      {std::numeric_limits<std::int64_t>::max(), "2562047788015:12:55"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_hms(c.ms), c.text);
  }
}

// With no repetition only the start is printed; otherwise the interval is printed as h:mm and
// truncated to whole minutes, so 45'000 ms gives 0:00. It is read as unsigned, so the uint64
// maximum gives a positive hour count.
TEST(TimeTexts, HourText) {
  constexpr std::int64_t h = 3'600'000, m = 60'000;
  const struct {
    std::uint64_t repeat_every;
    std::string_view text;
  } cases[] = {
      {0, "08:00:00"},
      {30 * m, "08:00:00 - 18:00:00 (0:30)"},
      {90 * m, "08:00:00 - 18:00:00 (1:30)"},
      {45'000, "08:00:00 - 18:00:00 (0:00)"},
      {25 * h, "08:00:00 - 18:00:00 (25:00)"},
      {std::numeric_limits<std::uint64_t>::max(), "08:00:00 - 18:00:00 (5124095576030:25)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeat_every);
    Job job;
    job.time_from = 8 * h;
    job.time_to = 18 * h;
    job.repeat_every = c.repeat_every;
    EXPECT_EQ(hour_text(job), c.text);
  }
}

// Checks the 8-4-4-4-12 layout: hyphens at 8, 13, 18 and 23, lower-case hex digits elsewhere,
// version digit 4 at 14, and a variant digit from 8 to b at 19. ASSERT on the size stops the
// indexing below from running on a short string.
void expect_uuid_v4(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
}

// The set keeps only distinct ids, so 100 entries means none of the 100 ids repeated.
TEST(JobId, IsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_job_id();
    expect_uuid_v4(id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The random sources below stand in for getrandom.
ssize_t all_ones(void* buffer, std::size_t length, unsigned) {
  std::memset(buffer, 0xff, length);
  return static_cast<ssize_t>(length);
}

ssize_t all_zeros(void* buffer, std::size_t length, unsigned) {
  std::memset(buffer, 0, length);
  return static_cast<ssize_t>(length);
}

// Counts calls into interrupted_then_short; a test that uses that source resets it first.
int calls = 0;

// Interrupted first, then three bytes at a time.
ssize_t interrupted_then_short(void* buffer, std::size_t length, unsigned) {
  // Only the first call fails with EINTR; later calls fill at most 3 bytes each.
  if (calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  const std::size_t n = length < 3 ? length : 3;
  std::memset(buffer, 0x11, n);
  return static_cast<ssize_t>(n);
}

ssize_t failing(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

// Reports zero bytes without setting errno; the test below expects new_uuid to treat this like a
// failure.
ssize_t empty(void*, std::size_t, unsigned) { return 0; }

// All ones gives version nibble 4 and a variant byte of binary 10 followed by ones, which is b.
// All zeros gives 4 and 8.
TEST(JobId, SetsVersionAndVariantBits) {
  EXPECT_EQ(new_uuid(&all_ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(new_uuid(&all_zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(JobId, RetriesInterruptedAndShortReads) {
  calls = 0;
  // 0x11 bytes give version digit 4 and variant byte 0x91, shown as the digit 9.
  EXPECT_EQ(new_uuid(&interrupted_then_short), "11111111-1111-4111-9111-111111111111");
  // 16 bytes at 3 per read take 5 full reads and one 1-byte read, which makes 6 reads plus the
  // interrupted call, 7 in all.
  EXPECT_EQ(calls, 7);  // one interruption, then 6 reads of at most 3 bytes
}

TEST(JobId, NoRandomBytesIsFatal) {
  // Each source must throw qmr::Fatal carrying the message; if new_uuid returns normally,
  // ADD_FAILURE records it.
  for (RandomFill source : {&failing, &empty}) {
    try {
      new_uuid(source);
      ADD_FAILURE() << "no exception";
    } catch (const qmr::Fatal& e) {
      EXPECT_NE(std::string(e.what()).find("no random bytes for the job id UUID"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace qmr::domain
