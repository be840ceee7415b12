// The real executable on configuration files that someone edited by hand: a job id that
// holds a line break or a folder separator, an id that is missing or empty, and one id held
// by two jobs, in the configuration or in an imported profile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qmr-config/config.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/wait.hpp"

#include "engine_files_fixture.hpp"

namespace qmr {
namespace {

using namespace engine_files;

// A hand-edited id with a line break (as XML character references) and a folder separator
// gets a new id; the service log says so on one line of its own, and nothing that the old id
// held can pass for a line of the log.
TEST_F(EngineFiles, IdWithLineBreakIsRenamedOnOneServiceLogLine) {
  write_config({copy_job("PLACEHOLDER", "a.txt")},
               {"PLACEHOLDER", "x/y&#13;&#10;12:00:00.000 ******** START *********&#9;&#8232;"});
  ASSERT_THAT(test::read_file(paths.config_file()), HasSubstr("x/y&#13;&#10;12:00"));
  start();

  const auto log_file = service_log_file(paths);
  ASSERT_TRUE(test::eventually([&] { return test::read_file(log_file).find("NEW ID") != std::string::npos; }))
      << test::read_file(log_file);
  const auto lines = crlf_lines(test::read_file(log_file));
  std::vector<std::string> renamed;
  std::size_t starts = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    if (line.find("JOB ID NOT VALID") != std::string::npos) renamed.push_back(line);
    if (line.ends_with(" ******** START *********")) ++starts;
  }
  EXPECT_EQ(starts, 1u);
  ASSERT_EQ(renamed.size(), 1u);
  const std::string prefix = R"(JOB ID NOT VALID (x/y\r\n12:00:00.000 ******** START *********\t\u2028): NEW ID )";
  const auto at = renamed[0].find(prefix);
  ASSERT_NE(at, std::string::npos) << renamed[0];
  const std::string new_id = renamed[0].substr(at + prefix.size());
  ASSERT_EQ(new_id.size(), 36u) << renamed[0];

  // The new id is saved (just after that line) and the job runs under it.
  EXPECT_TRUE(test::eventually([&] {
    auto saved = config::load_config(paths.config_file());
    return saved && saved->jobs.size() == 1 && saved->jobs[0].job.id == new_id;
  }));
  run_to_end(new_id, paths.job_log_file(new_id));
  EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "alpha");
}

// The "JOB ID NOT VALID ({old}): NEW ID {new}" lines of a service log, as {old, new}.
std::vector<std::pair<std::string, std::string>> new_ids(const std::string& service_log) {
  std::vector<std::pair<std::string, std::string>> found;
  const std::string mark = "JOB ID NOT VALID (";
  for (const auto& line : crlf_lines(service_log)) {
    const auto at = line.find(mark);
    const auto close = line.find("): NEW ID ", at);
    if (at == std::string::npos || close == std::string::npos) continue;
    found.emplace_back(line.substr(at + mark.size(), close - at - mark.size()), line.substr(close + 10));
  }
  return found;
}

// The {old, new} ids that the start renamed, once its service log says so.
std::vector<std::pair<std::string, std::string>> renamed_at_start(const config::Paths& paths) {
  const auto log_file = service_log_file(paths);
  EXPECT_TRUE(test::eventually([&] { return !new_ids(test::read_file(log_file)).empty(); }))
      << test::read_file(log_file);
  return new_ids(test::read_file(log_file));
}

// A section copied by hand: two jobs hold the id "twice". The second gets a new id, saved
// at once, and from then on each job has its own log and its own run.
TEST_F(EngineFiles, IdHeldByTwoJobsIsRenamedAtStart) {
  write_config({copy_job("twice", "first.txt"), copy_job("twice", "second.txt")});
  start();

  const auto renamed = renamed_at_start(paths);
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].first, "twice");
  const std::string new_id = renamed[0].second;
  EXPECT_TRUE(domain::is_valid_job_id(new_id) && new_id.size() == 36) << new_id;

  EXPECT_TRUE(test::eventually([&] {
    auto saved = config::load_config(paths.config_file());
    return saved && saved->jobs.size() == 2 && saved->jobs[0].job.id == "twice" && saved->jobs[1].job.id == new_id;
  }));
  run_to_end("twice", paths.job_log_file("twice"));
  run_to_end(new_id, paths.job_log_file(new_id));
  EXPECT_EQ(test::read_file(dir / "out" / "first.txt"), "alpha");
  EXPECT_EQ(test::read_file(dir / "out" / "second.txt"), "alpha");
  EXPECT_THAT(test::read_file(paths.job_log_file("twice")), Not(HasSubstr("second.txt")));
  EXPECT_THAT(test::read_file(paths.job_log_file(new_id)), Not(HasSubstr("first.txt")));
}

// A hand-written section whose id is missing, empty or no plain file name gets a new id at
// start, says so in the service log and saves it at once: the job keeps that id across a
// restart, and with it its log and its statistics row.
TEST_F(EngineFiles, AJobGivenANewIdKeepsItAcrossRestarts) {
  struct Case {
    const char* what;
    std::string id;                            // the id written by the program
    std::pair<std::string, std::string> edit;  // then changed by hand
    std::string old_id;                        // as the service log names it
  };
  const std::vector<Case> cases{
      {"no Id element", "PLACEHOLDER", {"<Id>PLACEHOLDER</Id>", ""}, ""},
      {"an empty Id element", "PLACEHOLDER", {"<Id>PLACEHOLDER</Id>", "<Id></Id>"}, ""},
      {"a folder separator", "x/y", {}, "x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reset();
    fs::remove_all(dir / "root");
    write_config({copy_job(c.id, "a.txt")}, c.edit);
    start();
    const auto log_file = service_log_file(paths);
    const auto renamed = renamed_at_start(paths);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].first, c.old_id);
    const std::string new_id = renamed[0].second;
    EXPECT_TRUE(domain::is_valid_job_id(new_id) && new_id.size() == 36) << new_id;
    EXPECT_TRUE(test::eventually([&] {
      auto saved = config::load_config(paths.config_file());
      return saved && saved->jobs.size() == 1 && saved->jobs[0].job.id == new_id;
    }));
    run_to_end(new_id, paths.job_log_file(new_id));

    server.reset();
    start();
    const auto state = snapshot(port);
    ASSERT_TRUE(state.contains("jobs") && state["jobs"].size() == 1) << state.dump();
    EXPECT_EQ(state["jobs"][0].value("id", ""), new_id);
    EXPECT_THAT(job_log_view(new_id), HasSubstr("COPY FILE END"));
    EXPECT_EQ(new_ids(test::read_file(log_file)).size(), 1u) << test::read_file(log_file);
  }
}

// The same through import_profile: the profile's second "twice" gets a new id, the
// configuration holds both, and each runs as itself.
TEST_F(EngineFiles, IdHeldByTwoJobsOfAProfileIsRenamed) {
  start();
  std::vector<config::JobEntry> entries{{copy_job("twice", "first.txt"), std::nullopt, false},
                                        {copy_job("twice", "second.txt"), std::nullopt, false}};
  auto profile = config::config_document({}, entries);
  ASSERT_TRUE(profile);
  const nlohmann::json import = {{"cmd", "import_profile"}, {"content", config::write_document(*profile)}};
  auto imported = command(port, import.dump());
  ASSERT_TRUE(imported) << "import_profile was not answered";
  EXPECT_THAT(imported->body, HasSubstr(R"("type":"done")"));

  const std::string log = test::read_file(service_log_file(paths));
  const auto renamed = new_ids(log);
  ASSERT_EQ(renamed.size(), 1u) << log;
  EXPECT_EQ(renamed[0].first, "twice");
  const std::string new_id = renamed[0].second;
  EXPECT_LT(log.find("PROFILE LOADED"), log.find("JOB ID NOT VALID"));

  auto saved = config::load_config(paths.config_file());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->jobs.size(), 2u);
  EXPECT_EQ(saved->jobs[0].job.id, "twice");
  EXPECT_EQ(saved->jobs[1].job.id, new_id);
  run_to_end(new_id, paths.job_log_file(new_id));
  EXPECT_EQ(test::read_file(dir / "out" / "second.txt"), "alpha");
  EXPECT_FALSE(fs::exists(dir / "out" / "first.txt"));
}

}  // namespace
}  // namespace qmr
