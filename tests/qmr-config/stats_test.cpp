/*
 * Tests the stats file that keeps each job's last execution time. save_stats and stats_document
 * write one RowN section per job, holding LastExecution and Id. apply_stats reads a file back onto
 * a list of JobEntry values, matching a section by Id and, for sections without one, by the number
 * in its RowN name. Times are kept to the second. A job that never ran is written as year 1 and
 * reads back as none, and a job that no section matches ends with none.
 */
#include "qmr-config/stats.hpp"
#include "qmr-test/local_time.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "qmr-test/temp_dir.hpp"

namespace qmr::config {
namespace {

using namespace std::chrono;

// The last field of these date-times is in milliseconds.
constexpr auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return qmr::test::local_at(y, mo, d, h, mi, s, ms);
};

JobEntry entry(std::string id, std::optional<LocalDateTime> last = std::nullopt) {
  JobEntry e;
  e.job.id = std::move(id);
  e.last_execution = last;
  return e;
}

// Writes the text to a fresh temporary file, applies it and returns the resulting times in job
// order; a failed apply fails the test here.
std::vector<std::optional<LocalDateTime>> apply_text(std::vector<JobEntry>& jobs, std::string_view text) {
  test::TempDir dir;
  const auto file = dir.path() / "stats.xml";
  std::ofstream(file, std::ios::binary) << text;
  EXPECT_TRUE(apply_stats(jobs, file).has_value());
  std::vector<std::optional<LocalDateTime>> out;
  for (const auto& j : jobs) out.push_back(j.last_execution);
  return out;
}

TEST(StatsFile, WritesRowsAndReadsThemBackToTheSecond) {
  test::TempDir dir;
  const auto file = dir.path() / "sub" / "Quillmere_Stats.xml";
  // The 750 milliseconds are dropped on writing, which is why the read-back compares with a whole
  // second.
  std::vector<JobEntry> jobs{entry("a", at(2026, 3, 31, 14, 5, 9, 750)), entry("b")};
  ASSERT_TRUE(save_stats(jobs, file).has_value());

  const XmlDocument doc = stats_document(jobs);
  ASSERT_EQ(doc.sections.size(), 2u);
  EXPECT_EQ(doc.sections[0], (XmlSection{"Row1", {{"LastExecution", "2026-03-31 14:05:09"}, {"Id", "a"}}}));
  EXPECT_EQ(doc.sections[1], (XmlSection{"Row2", {{"LastExecution", "0001-01-01 00:00:00"}, {"Id", "b"}}}));

  // The jobs are in the reverse order of the file, so the result shows matching by Id: b's earlier
  // time is replaced by none from its year-1 row.
  std::vector<JobEntry> back{entry("b", at(2020, 1, 1, 0, 0, 0)), entry("a")};  // reordered
  ASSERT_TRUE(apply_stats(back, file).has_value());
  EXPECT_EQ(back[1].last_execution, at(2026, 3, 31, 14, 5, 9));
  // Year 1 is outside what LocalDateTime can hold: the never-run job reads as none.
  EXPECT_EQ(back[0].last_execution, std::nullopt);
}

TEST(StatsFile, ChoosesSectionsByIdThenByRowWithoutId) {
  const auto t1 = at(2026, 1, 1, 1, 0, 0);
  const auto t2 = at(2026, 1, 2, 2, 0, 0);
  struct Case {
    const char* what;
    std::string_view text;
    std::vector<std::optional<LocalDateTime>> expected;  // for the jobs "a" and "b"
  };
  // In the first case Row2 goes to the second job and the lower-case row1 to the first, so section
  // names are matched ignoring case and placed by their number, not by where they stand.
  const Case cases[] = {
      {"older file without ids: by position",
       "<Settings><Row2><LastExecution>2026-01-02 02:00:00</LastExecution></Row2>"
       "<row1><LastExecution>2026-01-01 01:00:00</LastExecution></row1></Settings>",
       {t1, t2}},
      {"a Row with another job's id is not taken by position",
       "<Settings><Row1><Id>zz</Id><LastExecution>2026-01-01 01:00:00</LastExecution></Row1></Settings>",
       {std::nullopt, std::nullopt}},
      {"the first Row n counts even when it has an id",
       "<Settings><Row1><Id>zz</Id></Row1><Row1><LastExecution>2026-01-01 01:00:00</LastExecution></Row1></Settings>",
       {std::nullopt, std::nullopt}},
      {"two sections with one id: the first counts",
       "<Settings><X><Id>b</Id><LastExecution>2026-01-02 02:00:00</LastExecution></X>"
       "<Y><Id>b</Id><LastExecution>2026-01-01 01:00:00</LastExecution></Y></Settings>",
       {std::nullopt, t2}},
      {"the id is compared case-sensitively",
       "<Settings><Row9><Id>A</Id><LastExecution>2026-01-01 01:00:00</LastExecution></Row9></Settings>",
       {std::nullopt, std::nullopt}},
      {"any root, field names in any case",
       "<Other><R><id>a</id><LASTEXECUTION>2026-01-01 01:00:00</LASTEXECUTION></R></Other>",
       {t1, std::nullopt}},
      {"no LastExecution field", "<Settings><Row1><Id>a</Id></Row1></Settings>", {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with the times the reverse of what a correct match gives, so every value
    // the file sets or clears shows up.
    std::vector<JobEntry> jobs{entry("a", t2), entry("b", t1)};
    EXPECT_EQ(apply_text(jobs, c.text), c.expected);
  }
}

// Only year-month-day, a space and hour:minute:second are accepted. Single-digit fields are
// allowed, while a T separator, another order, impossible dates, hour 24, trailing text or missing
// seconds give none.
TEST(StatsFile, DateTimeTexts) {
  const std::pair<std::string_view, std::optional<LocalDateTime>> cases[] = {
      {"2026-03-31 14:05:09", at(2026, 3, 31, 14, 5, 9)},
      {"2026-3-1 4:05:09", at(2026, 3, 1, 4, 5, 9)},
      {"1970-01-01 00:00:00", at(1970, 1, 1, 0, 0, 0)},
      {"2026-03-31T14:05:09", std::nullopt},
      {"31/03/2026 14:05:09", std::nullopt},
      {"garbage", std::nullopt},
      {"2026-02-30 00:00:00", std::nullopt},
      {"2026-03-31 24:00:00", std::nullopt},
      {"2026-03-31 14:05:09 x", std::nullopt},
      {"2026-03-31 14:05", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_last_execution(text), expected);
  }
  // Formatting drops the milliseconds and handles times before 1970; no time at all is written as
  // year 1.
  EXPECT_EQ(format_last_execution(at(1969, 12, 31, 23, 59, 59, 999)), "1969-12-31 23:59:59");
  EXPECT_EQ(format_last_execution(std::nullopt), "0001-01-01 00:00:00");
}

TEST(StatsFile, MissingFileClearsErrorsChangeNothing) {
  test::TempDir dir;
  std::vector<JobEntry> jobs{entry("a", at(2026, 1, 1, 0, 0, 0))};
  ASSERT_TRUE(apply_stats(jobs, dir.path() / "none.xml").has_value());
  EXPECT_EQ(jobs[0].last_execution, std::nullopt);

  jobs[0].last_execution = at(2026, 1, 1, 0, 0, 0);
  // A malformed file is an XML error and, unlike a missing one, leaves the job's time as it was.
  std::ofstream(dir.path() / "bad.xml") << "<Settings><Row1></Row2>";
  auto bad = apply_stats(jobs, dir.path() / "bad.xml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_xml());
  EXPECT_EQ(jobs[0].last_execution, at(2026, 1, 1, 0, 0, 0));
}

}  // namespace
}  // namespace qmr::config
