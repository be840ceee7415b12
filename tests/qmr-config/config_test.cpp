/*
 * Tests for the configuration layer, which turns XML text into a `Config` of watchdog settings and
 * scheduled jobs and writes it back. Reading goes text → `parse_document` → `config_from_document`
 * (or `read_job` / `read_watchdog` per section), and writing goes `config_document` / `write_job`
 * → `write_document`. The round-trip tests chain both directions, so they show which values
 * survive. Most cases pin down lenient parsing: bad or out-of-range text turns into a fixed
 * fallback rather than an error.
 */
#include "qmr-config/config.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qmr-test/temp_dir.hpp"

namespace qmr::config {
namespace {

using domain::Job;
using domain::JobMode;
using domain::Transfer;

// Durations in milliseconds, the unit of `parse_time_of_day` and of the job times.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kSecond = 1'000;

// Every job section here is named Row1. `read_job` is handed the section directly, so the name
// only matters to the loaders tested further down.
XmlSection row(std::vector<XmlField> fields) { return {"Row1", std::move(fields)}; }

// A parse failure is recorded but does not stop the test. The caller gets an empty `Config`, which
// is also what loading a missing file gives.
Config load_text(std::string_view text) {
  auto doc = parse_document(text);
  EXPECT_TRUE(doc.has_value());
  return doc ? config_from_document(*doc) : Config{};
}

// Overflow gives 0 rather than clamping: INT64_MAX + 1 and INT64_MIN - 1 both read as 0. Parsing
// stops at the first non-digit, so "80x" is 80, while text with no leading number ("x80", "--1")
// is 0.
TEST(ParseIntLenient, ReadsTheLeadingSignedNumber) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"", 0},
      {"42", 42},
      {" \t42 \n", 42},
      {"\xC2\xA0"
       "12\xE3\x80\x80",
       12},  // no-break space and ideographic space are trimmed
      {"+7", 7},
      {"-5", -5},
      {"80x", 80},
      {"1 2", 1},
      {"x80", 0},
      {"-", 0},
      {"+", 0},
      {"--1", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_int_lenient(text), expected);
  }
}

// No range check: "999999" splits into 99 h, 99 min and 99 s, which is 362 439 000 ms. Only the
// first six bytes count, so "12345678" reads as 12:34:56. The same length can read two ways:
// "2400" is 24 h but "2401" is 24 min 1 s.
TEST(TimeOfDay, ParsesHhmmAndHhmmssWithoutRangeCheck) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"0830", 8 * kHour + 30 * kMinute},
      {" 830", 8 * kMinute + 30 * kSecond},  // three bytes once trimmed: HHMMSS
      {"2400", 24 * kHour},
      {"2401", 24 * kMinute + 1 * kSecond},
      {"083015", 8 * kHour + 30 * kMinute + 15 * kSecond},
      {"08:30:00", 8 * kSecond},  // the number stops at the colon
      {"", 0},
      {"-100", -kHour},
      {"-10000", -kHour},
      {"250000", 25 * kHour},
      {"999999", 362'439'000},
      {"12345678", 12 * kHour + 34 * kMinute + 56 * kSecond},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_time_of_day(text), expected);
  }
}

// Each part is formatted on its own, so signs land inside the text. For -30 min: hours "00" +
// minutes "-30" + seconds "00" gives "00-3000". Milliseconds are dropped (the 999), and 100 h
// widens the hour part to give seven bytes.
TEST(TimeOfDay, WritesHhmmssWithSignsInside) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "000000"},
      {8 * kHour + 30 * kMinute + 15 * kSecond + 999, "083015"},
      {23 * kHour + 59 * kMinute + 59 * kSecond, "235959"},
      {-kHour, "-10000"},
      {-30 * kMinute, "00-3000"},
      {100 * kHour, "1000000"},
  };
  for (const auto& [ms, expected] : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(format_time_of_day(ms), expected);
  }
}

// With no WatchDog section the interval is 2000, but an empty section gives 0, so the default
// applies only when the section is absent. A port of 70000 clamps to 65535 and -5 to 0. Enabled is
// true only for "1"; "true" is false.
TEST(Watchdog, DefaultsAndLenientFields) {
  EXPECT_EQ(load_text("").watchdog, (WatchdogSettings{false, "", 0, 2000, ""}));
  EXPECT_EQ(load_text("<Settings><WatchDog/></Settings>").watchdog.interval, 0u);

  struct Case {
    std::string_view port;
    std::uint16_t expected;
  };
  for (const Case& c : {Case{"70000", 65535}, Case{"-5", 0}, Case{"80x", 80}, Case{"514", 514}}) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(read_watchdog(XmlSection{"WatchDog", {{"Port", std::string(c.port)}}}).port, c.expected);
  }
  EXPECT_EQ(read_watchdog(XmlSection{"WatchDog", {{"Interval", "-1"}}}).interval, 0u);
  EXPECT_TRUE(read_watchdog(XmlSection{"WatchDog", {{"Enabled", "1"}}}).enabled);
  EXPECT_FALSE(read_watchdog(XmlSection{"WatchDog", {{"Enabled", "true"}}}).enabled);

  // Section names match regardless of ASCII case and the first match wins. Because a section is
  // present, the interval is 0 here, not 2000.
  const Config two = load_text(
      "<Settings><watchdog><Address>first</Address></watchdog>"
      "<WatchDog><Address>second</Address></WatchDog></Settings>");
  EXPECT_EQ(two.watchdog, (WatchdogSettings{false, "first", 0, 0, ""}));
}

// `set_enabled_field` finds the field regardless of case and rewrites it where it stands. It keeps
// the field's name as written ("ENABLED") and its position after "X".
TEST(Watchdog, WritesItsFieldsInOrderAndReadsBack) {
  const WatchdogSettings w{true, "10.0.0.9", 9000, 1500, "north"};
  XmlSection section{"WatchDog", {}};
  write_watchdog(w, section);
  EXPECT_EQ(
      section.fields,
      (std::vector<XmlField>{
          {"Enabled", "1"}, {"Address", "10.0.0.9"}, {"Port", "9000"}, {"Interval", "1500"}, {"String", "north"}}));
  EXPECT_EQ(read_watchdog(section), w);

  set_enabled_field(section, '0');
  EXPECT_EQ(section.fields.front(), (XmlField{"Enabled", "0"}));
  XmlSection other{"S", {{"X", "1"}, {"ENABLED", "1"}}};
  set_enabled_field(other, '0');
  EXPECT_EQ(other.fields, (std::vector<XmlField>{{"X", "1"}, {"ENABLED", "0"}}));
}

// 127 sets the seven low bits of days. The description comes from the start time, which defaults
// to 0 and so gives "00:00". The generated id is 36 bytes.
TEST(ReadJob, AnEmptySectionGetsEveryDefault) {
  const Job job = read_job(row({}));
  EXPECT_EQ(job.mode, JobMode::download);
  EXPECT_EQ(job.id.size(), 36u);
  EXPECT_TRUE(job.enabled);
  EXPECT_EQ(job.description, "00:00");
  EXPECT_EQ(job.time_from, 0);
  EXPECT_EQ(job.time_to, 23 * kHour + 59 * kMinute + 59 * kSecond);
  EXPECT_EQ(job.days, 127);
  EXPECT_EQ(job.max_retry, 0u);
  EXPECT_EQ(job.retry_wait, 1u);
  EXPECT_EQ(job.repeat_every, 0u);
  EXPECT_TRUE(job.transfers.empty());
  EXPECT_NE(read_job(row({})).id, job.id);  // a job without id gets a new one at every read
}

// Out-of-range modes fall back to download, while "3abc" reads as 3, which is application.
// MaxRetry keeps the low 32 bits: 4294967297 = 2^32 + 1 gives 1. Negative counts become 0. The
// description is the start time as HH:MM, or "00:00" when that time is negative.
TEST(ReadJob, LenientFields) {
  struct Case {
    const char* what;
    std::vector<XmlField> fields;
    void (*check)(const Job&);
  };
  const Case cases[] = {
      {"Mode 2", {{"Mode", "2"}}, [](const Job& j) { EXPECT_EQ(j.mode, JobMode::file_copy); }},
      {"Mode 7", {{"Mode", "7"}}, [](const Job& j) { EXPECT_EQ(j.mode, JobMode::download); }},
      {"Mode -1", {{"Mode", "-1"}}, [](const Job& j) { EXPECT_EQ(j.mode, JobMode::download); }},
      {"Mode 3abc", {{"Mode", "3abc"}}, [](const Job& j) { EXPECT_EQ(j.mode, JobMode::application); }},
      {"Enabled 0", {{"Enabled", "0"}}, [](const Job& j) { EXPECT_FALSE(j.enabled); }},
      {"Enabled yes", {{"Enabled", "yes"}}, [](const Job& j) { EXPECT_FALSE(j.enabled); }},
      {"Days 1", {{"Days", "1"}}, [](const Job& j) { EXPECT_EQ(j.days, 1); }},
      {"MaxRetry low 32 bits", {{"MaxRetry", "4294967297"}}, [](const Job& j) { EXPECT_EQ(j.max_retry, 1u); }},
      {"MaxRetry negative", {{"MaxRetry", "-3"}}, [](const Job& j) { EXPECT_EQ(j.max_retry, 0u); }},
      {"TimeoutRetry negative", {{"TimeoutRetry", "-3"}}, [](const Job& j) { EXPECT_EQ(j.retry_wait, 0u); }},
      {"RepeatScheduling",
       {{"RepeatScheduling", "1800000"}},
       [](const Job& j) { EXPECT_EQ(j.repeat_every, 1'800'000u); }},
      {"description from the start time", {{"Time", "0830"}}, [](const Job& j) { EXPECT_EQ(j.description, "08:30"); }},
      {"description of a negative start", {{"Time", "-100"}}, [](const Job& j) { EXPECT_EQ(j.description, "00:00"); }},
      {"id as it stands", {{"Id", "Abc"}}, [](const Job& j) { EXPECT_EQ(j.id, "Abc"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(read_job(row(c.fields)));
  }
}

// Transfers are read from number 1 upward and stop at the first number that lacks all of
// FileSource, Enabled, FileDest and FromFolder. Number 2 has only user, password, delete and
// passive, so number 3 is never reached. A kept transfer defaults to enabled and passive, without
// deleting the destination first.
TEST(ReadJob, TransfersEndAtTheFirstNumberWithoutItsMainFields) {
  const Job job = read_job(row({
      {"FileSource1", "ftp://h/a"},
      {"FileSource_User2", "u"},  // these alone keep no transfer
      {"FileSource_Password2", "p"},
      {"DeleteFile2", "1"},
      {"Passive2", "0"},
      {"FileSource3", "ftp://h/c"},
  }));
  ASSERT_EQ(job.transfers.size(), 1u);
  const Transfer& t = job.transfers[0];
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.source, "ftp://h/a");
  EXPECT_TRUE(t.passive);
  EXPECT_FALSE(t.delete_dest_first);

  for (const char* other : {"Enabled", "FileDest", "FromFolder"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(read_job(row({{std::string(other) + "1", "0"}})).transfers.size(), 1u);
  }
}

TEST(ReadJob, ManyTransfersReadInOrder) {
  // Enough fields for read_job to index them; lookups keep ignoring ASCII case.
  std::vector<XmlField> fields{{"mode", "2"}, {"ID", "big"}};
  for (int n = 1; n <= 100; ++n) {
    fields.push_back({"filesource" + std::to_string(n), "src" + std::to_string(n)});
    fields.push_back({"PASSIVE" + std::to_string(n), "0"});
  }
  const Job job = read_job(row(fields));
  EXPECT_EQ(job.mode, JobMode::file_copy);
  EXPECT_EQ(job.id, "big");
  ASSERT_EQ(job.transfers.size(), 100u);
  EXPECT_EQ(job.transfers[99].source, "src100");
  EXPECT_FALSE(job.transfers[99].passive);
}

// Passive is compared as text, not through the number parser. "00", which would parse as 0, still
// counts as true.
TEST(ReadJob, PassiveIsFalseOnlyForExactlyZero) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0", false}, {"00", true}, {"no", true}, {"false", true}, {"1", true}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    const Job job = read_job(row({{"Enabled1", "1"}, {"Passive1", std::string(value)}}));
    ASSERT_EQ(job.transfers.size(), 1u);
    EXPECT_EQ(job.transfers[0].passive, expected);
  }
}

// The description holds XML special characters so that escaping is exercised. A max_retry of 4 000
// 000 000 lies above the signed 32-bit range. days 0b0111110 is 62, and time_from has seconds,
// which forces the six-digit form.
Job sample_job() {
  Job job;
  job.id = "6f1d2c3e-0000-4000-8000-000000000001";
  job.mode = JobMode::application;
  job.description = "Nightly <fetch> & \"copy\"";
  job.enabled = false;
  job.days = 0b0111110;
  job.time_from = 8 * kHour + 30 * kMinute + 15 * kSecond;
  job.time_to = 18 * kHour;
  job.max_retry = 4'000'000'000u;
  job.retry_wait = 60'000;
  job.repeat_every = 1'800'000;
  job.transfers = {
      Transfer{true, "ftp://h/{yyyy}/*.txt", "user", "pw 1", "/dest/", "", true, false, "", false},
      Transfer{false, "", "", "", "", "", false, true, "", false},  // every text empty: still written and read back
      Transfer{true, "/usr/bin/prog", "", "", "--flag \"x\"", "/work", false, true, "", false},
  };
  return job;
}

// Only fields with a value are collected, so the order check passes whether or not empty fields
// are written. Days is written as seven binary digits, and a passive of false is written as "0".
TEST(WriteJob, WritesTheFieldsInOrderAndLeavesEmptyOnesOut) {
  Job job = sample_job();
  job.transfers.resize(1);
  XmlSection section{"Row1", {}};
  ASSERT_TRUE(write_job(job, section).has_value());
  std::vector<std::string> names;
  for (const auto& f : section.fields) {
    if (!f.value.empty()) names.push_back(f.name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"Mode", "Id", "Enabled", "Description", "Time", "TimeTo", "Days", "MaxRetry",
                                      "TimeoutRetry", "RepeatScheduling", "Enabled1", "FileSource1", "FileSource_User1",
                                      "FileSource_Password1", "FileDest1", "DeleteFile1", "Passive1"}));
  EXPECT_EQ(section.get_string("Mode"), "3");
  EXPECT_EQ(section.get_string("Time"), "083015");
  EXPECT_EQ(section.get_string("Days"), "0111110");
  EXPECT_EQ(section.get_string("Passive1"), "0");
}

TEST(WriteJob, RoundTripThroughTheFileForm) {
  const Job job = sample_job();
  auto doc = config_document(WatchdogSettings{}, std::vector<JobEntry>{JobEntry{job, std::nullopt, false}});
  ASSERT_TRUE(doc.has_value());
  auto back = parse_document(write_document(*doc));
  ASSERT_TRUE(back.has_value());
  const Config cfg = config_from_document(*back);
  ASSERT_EQ(cfg.jobs.size(), 1u);
  // The password also keeps the protected text it was read as, to be written back as is.
  Job read = cfg.jobs[0].job;
  ASSERT_FALSE(read.transfers.empty());
  // Section 0 is WatchDog, so the job is section 1.
  EXPECT_EQ(read.transfers[0].stored_password, *doc->sections.at(1).get("FileSource_Password1"));
  read.transfers[0].stored_password.clear();
  EXPECT_EQ(read, job);
}

// Traced through the writer and reader: 1 500 ms is written as "000001" and reads back as 1 000.
// -9 h is written as "-90000", six bytes that read back as -9 h. "00-3000" and "1000000" do not
// read back to their values. Days is masked to seven bits, so 0xFF becomes 0x7F. An empty
// description is derived again from 08:30:15 as "08:30".
TEST(WriteJob, WhatARoundTripLoses) {
  struct Case {
    const char* what;
    void (*change)(Job&);
    void (*check)(const Job&);
  };
  const Case cases[] = {
      {"milliseconds below a second", [](Job& j) { j.time_from = 1'500; },
       [](const Job& j) { EXPECT_EQ(j.time_from, 1'000); }},
      {"whole negative hours survive", [](Job& j) { j.time_to = -9 * kHour; },
       [](const Job& j) { EXPECT_EQ(j.time_to, -9 * kHour); }},
      {"other negative times do not", [](Job& j) { j.time_from = -30 * kMinute; },
       [](const Job& j) { EXPECT_NE(j.time_from, -30 * kMinute); }},
      {"100 hours do not", [](Job& j) { j.time_from = 100 * kHour; },
       [](const Job& j) { EXPECT_NE(j.time_from, 100 * kHour); }},
      {"bit 7 of days", [](Job& j) { j.days = 0xFF; }, [](const Job& j) { EXPECT_EQ(j.days, 0x7F); }},
      {"outer white space", [](Job& j) { j.transfers[0].dest = "  /d  "; },
       [](const Job& j) { EXPECT_EQ(j.transfers[0].dest, "/d"); }},
      {"empty description", [](Job& j) { j.description.clear(); },
       [](const Job& j) { EXPECT_EQ(j.description, "08:30"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Job job = sample_job();
    c.change(job);
    XmlDocument doc;
    ASSERT_TRUE(write_job(job, doc.section_or_append("Row1")).has_value());
    auto back = parse_document(write_document(doc));
    ASSERT_TRUE(back.has_value());
    c.check(read_job(back->sections.at(0)));
  }
}

// Sections whose name begins with "row" in any case are jobs ("rowing" included, "XRow" and "Ro"
// not). They are ordered by start time, with ties kept in document order: a at 8 h, then b, c, d
// at 9 h. `find_job` compares ids with case.
TEST(LoadConfig, RowSectionsSortedStablyByStartTime) {
  const Config cfg = load_text(
      "<Settings>"
      "<Row2><Id>b</Id><Time>090000</Time></Row2>"
      "<Row1><Id>a</Id><Time>080000</Time></Row1>"
      "<ROW7><Id>c</Id><Time>090000</Time></ROW7>"
      "<rowing><Id>d</Id><Time>090000</Time></rowing>"
      "<Other><Id>x</Id></Other><XRow><Id>y</Id></XRow><Ro><Id>z</Id></Ro>"
      "</Settings>");
  std::vector<std::string> ids;
  for (const auto& e : cfg.jobs) {
    ids.push_back(e.job.id);
    EXPECT_FALSE(e.last_execution.has_value());
    EXPECT_FALSE(e.last_error);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_NE(cfg.find_job("c"), nullptr);
  EXPECT_EQ(cfg.find_job("c")->job.id, "c");
  EXPECT_EQ(cfg.find_job("C"), nullptr);
}

// Enough jobs that an unstable sort would reorder equal start times (a short list is
// sorted by insertion, which keeps them by chance), given from the latest start down.
TEST(SortByStartTime, EarliestFirstAndEqualStartsKeepTheirOrder) {
  // i % 3 gives starts of 2 h, 1 h, 0 h in turn. So ids 2, 5, …, 59 (0 h) must come first, then 1,
  // 4, … (1 h), then 0, 3, … (2 h), each in input order.
  std::vector<JobEntry> jobs;
  for (int i = 0; i < 60; ++i) {
    JobEntry entry;
    entry.job.id = std::to_string(i);
    entry.job.time_from = (2 - i % 3) * kHour;
    jobs.push_back(entry);
  }
  sort_by_start_time(jobs);
  std::vector<std::string> ids;
  for (const auto& entry : jobs) ids.push_back(entry.job.id);
  std::vector<std::string> expected;
  for (int start = 2; start >= 0; --start) {
    for (int i = start; i < 60; i += 3) expected.push_back(std::to_string(i));
  }
  EXPECT_EQ(ids, expected);
}

// A missing file is not an error and gives the default `Config`. Mismatched tags fail, and the
// error reports itself as an XML error.
TEST(LoadConfig, FileErrors) {
  test::TempDir dir;
  auto missing = load_config(dir.path() / "none.xml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Config{});

  std::ofstream(dir.path() / "bad.xml") << "<Settings><Row1></Row2></Settings>";
  auto bad = load_config(dir.path() / "bad.xml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_xml());
}

// Rows are numbered from 1 by position in the vector. The default `WatchdogSettings` writes an
// interval of "2000", matching the default read from empty text.
TEST(ConfigDocument, WatchdogFirstThenNumberedRows) {
  std::vector<JobEntry> jobs(3);
  jobs[0].job.id = "x";
  jobs[1].job.id = "y";
  jobs[2].job.id = "z";
  auto doc = config_document(WatchdogSettings{}, jobs);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root, "Settings");
  std::vector<std::string> names;
  for (const auto& s : doc->sections) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"WatchDog", "Row1", "Row2", "Row3"}));
  EXPECT_EQ(doc->sections[0].get_string("Interval"), "2000");
}

}  // namespace
}  // namespace qmr::config
