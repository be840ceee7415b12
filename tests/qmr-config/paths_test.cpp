/*
 * Checks how Paths turns a root folder and an instance name into the configuration, stats and log
 * locations. With no root given, the root is the ProgramData variable's value, or /var/lib when it
 * is unset, each followed by a fixed folder. A named instance adds a suffix to the file names and
 * a subfolder to the log folder.
 */
#include "qmr-config/paths.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "qmr-test/env_override.hpp"

namespace qmr::config {
namespace {

TEST(ProgramDataEnv, DefaultRootFollowsProgramDataElseVarLib) {
  const test::EnvOverride program_data{"ProgramData", "/srv/pd"};
  Paths p(std::nullopt, "");
  EXPECT_EQ(p.config_file(), "/srv/pd/Harrowfen/Quillmere/Quillmere_Configuration.xml");
  EXPECT_EQ(p.stats_file(), "/srv/pd/Harrowfen/Quillmere/Quillmere_Stats.xml");
  EXPECT_EQ(p.log_dir, "/srv/pd/Harrowfen/LogApplication/Quillmere");

  // Declared after the first override, so ProgramData is unset for the rest of the test and the
  // default root falls back to /var/lib.
  const test::EnvOverride no_program_data{"ProgramData", std::nullopt};
  EXPECT_EQ(Paths(std::nullopt, "").config_file(), "/var/lib/Harrowfen/Quillmere/Quillmere_Configuration.xml");
}

TEST(Paths, NamedInstanceKeepsApartBySuffixAndLogFolder) {
  struct Case {
    const char* root;
  } cases[] = {{"/d/data"}, {"/d/data/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // With and without a trailing slash, the root gives the same paths.
    Paths p(std::filesystem::path(c.root), "north");
    EXPECT_EQ(p.instance, "north");
    EXPECT_EQ(p.config_file(), "/d/data/Quillmere/Quillmere_Configuration-north.xml");
    EXPECT_EQ(p.stats_file(), "/d/data/Quillmere/Quillmere_Stats-north.xml");
    EXPECT_EQ(p.log_dir, "/d/data/LogApplication/Quillmere/north");
    EXPECT_EQ(p.job_log_file("abc"), "/d/data/LogApplication/Quillmere/north/abc.txt");
  }
  // The unnamed instance's log folder is the parent of every named one's; the data folder is shared.
  Paths unnamed(std::filesystem::path("/d/data"), "");
  Paths named(std::filesystem::path("/d/data"), "north");
  EXPECT_EQ(named.log_dir.parent_path(), unnamed.log_dir);
  EXPECT_EQ(named.data_dir, unnamed.data_dir);
}

TEST(Paths, EmptyRootIsRelativeAndNothingIsCreated) {
  // Building Paths only joins names: an empty root gives relative paths, and a missing root is
  // neither checked nor created.
  Paths p(std::filesystem::path(""), "");
  EXPECT_EQ(p.config_file(), "Quillmere/Quillmere_Configuration.xml");
  EXPECT_EQ(p.log_dir, "LogApplication/Quillmere");
  Paths missing(std::filesystem::path("/nonexistent/qmr-root"), "x");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/qmr-root"));
  EXPECT_EQ(missing.data_dir, "/nonexistent/qmr-root/Quillmere");
}

}  // namespace
}  // namespace qmr::config
