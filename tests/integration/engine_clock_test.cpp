// The real executable under a clock that libfaketime moves: to the night summer time
// begins, and to a day from which date placeholders reach the whole calendar. Without
// libfaketime (scripts/setup) the tests are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qmr-domain/job.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/transfer.hpp"
#include "qmr-test/wait.hpp"

#include "engine_files_fixture.hpp"

namespace qmr {
namespace {

using namespace engine_files;

// The night summer time begins under Europe/Rome (2027-03-28), the clock goes from 01:59:59
// to 03:00:00: there is no 02:30. A daily job at 02:30 runs once, at 03:00, as its slot of
// 02:30. libfaketime starts the server's wall clock eight seconds before the change and
// lets it run; its monotonic clock stays real.
TEST_F(EngineFiles, StartSkippedBySummerTimeRunsOnceAfterIt) {
  const std::string faketime = QMR_LIBFAKETIME;
  if (faketime.empty() || !fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed (scripts/setup)";
  if (!fs::exists("/usr/share/zoneinfo/Europe/Rome")) GTEST_SKIP() << "no time zone data for Europe/Rome (tzdata)";
  domain::Job job = copy_job("spring", "spring.txt");
  job.days = 0x7f;
  job.time_from = (2 * 60 + 30) * 60'000;
  write_config({job});
  // An ASan build refuses to start with another library preloaded before its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  start({"TZ=Europe/Rome", "FAKETIME=@2027-03-28 01:59:52", "FAKETIME_DONT_FAKE_MONOTONIC=1",
         "LD_PRELOAD=" + faketime,
         fmt::format("ASAN_OPTIONS={}{}verify_asan_link_order=0", asan ? asan : "", asan && *asan ? ":" : "")});

  const auto job_log = paths.job_log_file("spring");
  ASSERT_TRUE(test::eventually([&] { return test::read_file(job_log).find("COPY FILE END") != std::string::npos; },
                               std::chrono::seconds(40)))
      << test::read_file(job_log) << test::read_file(dir / "server.out");
  EXPECT_EQ(test::read_file(dir / "out" / "spring.txt"), "alpha");

  std::vector<std::string> starts;
  for (const auto& line : crlf_lines(test::read_file(job_log))) {
    if (line.find(" START AT ") != std::string::npos) starts.push_back(line);
  }
  ASSERT_EQ(starts.size(), 1u) << test::read_file(job_log);
  EXPECT_THAT(starts[0], StartsWith("03:00:0"));
  EXPECT_THAT(starts[0], testing::EndsWith("AUTOMATIC START AT domenica 28 marzo 2027   02:30:00"));
  const std::string service = test::read_file(paths.log_dir / "20270328.log");
  std::vector<std::string> started;
  for (const auto& line : crlf_lines(service)) {
    if (line.find("AUTOMATIC COPY FILE") != std::string::npos) started.push_back(line);
  }
  ASSERT_EQ(started.size(), 1u) << service;
  EXPECT_THAT(started[0], StartsWith("03:00:0"));
  EXPECT_THAT(started[0], testing::EndsWith(" AUTOMATIC COPY FILE [02:30:00] Copy spring.txt"));
}

// Date placeholders reach the whole calendar, years 1 to 9999, far past where a nanosecond
// clock ends (2262): the job view's preview lines of a job whose sources shift by centuries,
// on 2026-03-31 (a Tuesday) as libfaketime shows it to the server, at the job's 14:05:09.
TEST_F(EngineFiles, PreviewShiftsReachTheWholeCalendar) {
  const std::string faketime = QMR_LIBFAKETIME;
  if (faketime.empty() || !fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed (scripts/setup)";
  struct Case {
    std::string source;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"<yyyy+1000>", "3026"},
      {"<yyyy-1000>", "1026"},
      {"<yyyy+500>", "2526"},
      {"<dd+100000> <yyyy>-<MM>-<dd> <dddd> <HH>:<mm>:<ss>", "14 2300-01-14 domenica 14:05:09"},
      {"<yyyy+7973><MM+9><dd+1>", "99991231"},           // the day after 9999-12-31 is not
      {"<yyyy-2025><MM-2><dd-30><HH-15>", "0001010114"},  // nor the hours before 0001-01-01
      {"<yyyy-2026>", "2026"},                            // there is no year 0
      {"<dd+100000000000>", "31"},
  };
  domain::Job job = download_job("secoli", "http://127.0.0.1:9/x", dir / "out");
  job.time_from = (14 * 3600 + 5 * 60 + 9) * 1000LL;
  job.transfers.clear();
  for (const auto& c : cases) job.transfers.push_back(test::transfer(c.source, "d").passive());
  write_config({job});
  const char* asan = std::getenv("ASAN_OPTIONS");
  start({"TZ=UTC", "FAKETIME=@2026-03-31 10:00:00", "FAKETIME_DONT_FAKE_MONOTONIC=1", "LD_PRELOAD=" + faketime,
         fmt::format("ASAN_OPTIONS={}{}verify_asan_link_order=0", asan ? asan : "", asan && *asan ? ":" : "")});

  const auto state = snapshot(port);
  ASSERT_TRUE(state.contains("jobs") && state["jobs"].size() == 1) << state.dump();
  const auto& preview = state["jobs"][0]["preview"];
  ASSERT_EQ(preview.size(), cases.size()) << preview.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].source);
    EXPECT_EQ(preview[i].get<std::string>(), cases[i].shown + "  ---->  d");
  }
}

}  // namespace
}  // namespace qmr
