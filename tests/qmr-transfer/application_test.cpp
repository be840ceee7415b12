// Starting applications with real programs: the parameter line, the working folder, a
// parameter line that a shell would have run, failures, and no zombie left behind.
#include "qmr-transfer/application.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-test/env_override.hpp"
#include "qmr-transfer/transfer.hpp"
#include "run_item.hpp"
#include "temp_folder.hpp"

namespace qmr::transfer {
namespace {

using ::testing::ElementsAre;
using testing::eventually;
using ::testing::IsEmpty;
using testing::read_file;
using testing::RunResult;
using ::testing::StartsWith;
using testing::TempDir;

// The application item reuses the transfer fields: source holds the program, dest the parameter
// line, from_folder the working folder.
RunResult start(const std::string& program, const std::string& params, const std::string& from_folder = "") {
  WorkItem item;
  item.mode = domain::JobMode::application;
  item.source = program;
  item.dest = params;
  item.from_folder = from_folder;
  return testing::run_item(item);
}

// Every start below, whether it succeeds or fails, yields exactly this one report.
const TransferProgress kExecuting = progress::Starting{domain::JobMode::application};

// Runs of ASCII or Unicode white space separate arguments. Double quotes group and vanish, even
// inside a word, and an empty pair is an empty argument. Backslash has no special meaning. An
// unterminated quote takes the rest of the line, blanks included. Bytes that are not UTF-8 pass
// through.
TEST(SplitArgs, QuotesAndWhiteSpace) {
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"quoted blanks and an empty argument", "/c \"copy a b\" \"\"", {"/c", "copy a b", ""}},
      {"quotes inside a word", "a\"b c\"d", {"ab cd"}},
      {"only blanks", "   \t ", {}},
      {"empty line", "", {}},
      {"unterminated quote keeps the rest", "x \"y  z ", {"x", "y  z "}},
      {"backslash is ordinary", "C:\\dir\\ \"x y\"", {"C:\\dir\\", "x y"}},
      {"runs of every ASCII white space", " a\t\n\v\f\rb  ", {"a", "b"}},
      {"Unicode white space separates", "a\u3000b\u00a0c\u2028d", {"a", "b", "c", "d"}},
      {"quoted Unicode white space is kept", "\"a\u3000b\"", {"a\u3000b"}},
      {"bytes that are no UTF-8 pass as they stand", "\xff\xfe \xc3", {"\xff\xfe", "\xc3"}},
      {"a lone quote is an empty argument", "\"", {""}},
      {"non-ASCII letters", "caffè città", {"caffè", "città"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split_args(c.line), c.args);
  }
}

// The blanks around the folder are trimmed before use, and the quoted -c script reaches sh as one
// argument. Success leaves message and details empty and reports "Executing....".
TEST(RunApplication, WritesInItsTrimmedWorkingFolder) {
  TempDir folder;
  const RunResult result = start("sh", "-c \"pwd > here.txt\"", "  " + folder.str() + "\t ");
  EXPECT_TRUE(result.outcome.ok) << result.outcome.message;
  EXPECT_EQ(result.outcome.message, "");
  EXPECT_THAT(result.outcome.details, IsEmpty());
  EXPECT_THAT(result.reports, ElementsAre(kExecuting));
  EXPECT_EQ(progress_text(result.reports.at(0)), "Executing....");
  // The child runs on after start returns, so the test waits for pwd's newline instead of reading
  // the file at once.
  ASSERT_TRUE(eventually([&] { return read_file(folder / "here.txt").ends_with('\n'); }));
  EXPECT_EQ(read_file(folder / "here.txt"), folder.str() + "\n");
}

// A folder of blanks only counts as none, so the child inherits the test's current folder.
TEST(RunApplication, BlankWorkingFolderIsTheCurrentFolder) {
  TempDir folder;
  const auto out = folder / "cwd.txt";
  const RunResult result = start("/bin/sh", "-c \"pwd > '" + out.string() + "'\"", " \t ");
  ASSERT_TRUE(result.outcome.ok) << result.outcome.message;
  ASSERT_TRUE(eventually([&] { return read_file(out).ends_with('\n'); }));
  EXPECT_EQ(read_file(out), std::filesystem::current_path().string() + "\n");
}

// Each word becomes one file name for touch and nothing is run by a shell. Backticks do not group,
// so "`touch w`" splits into two names, and no y, z or w file appears.
TEST(RunApplication, ParametersReachTheProgramAsTheyAreWithoutAShell) {
  TempDir folder;
  const RunResult result = start("touch", "x;touch${IFS}y \"$(touch z)\" `touch w` a|b&&c", folder.str());
  ASSERT_TRUE(result.outcome.ok) << result.outcome.message;
  const std::set<std::string> expected = {"x;touch${IFS}y", "$(touch z)", "`touch", "w`", "a|b&&c"};
  std::set<std::string> names;
  ASSERT_TRUE(eventually([&] {
    names.clear();
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      names.insert(entry.path().filename().string());
    }
    // The wait ends once enough names exist; the equality then shows that no extra file was made.
    return names.size() >= expected.size();
  }));
  EXPECT_EQ(names, expected);
}

// Each failure is reported by the start itself as "ERROR, " plus the system's error text. The one
// Executing report still comes first. A NUL inside the program name gives Invalid argument instead
// of running the part before it.
TEST(RunApplication, StartFailures) {
  TempDir folder;
  struct Case {
    const char* what;
    std::string program;
    std::string from_folder;
    std::string message;
  };
  const Case cases[] = {
      {"missing program on PATH", "qmr-no-such-program", "", "ERROR, No such file or directory"},
      {"missing program by path", (folder / "none").string(), "", "ERROR, No such file or directory"},
      {"missing working folder", "true", (folder / "none").string(), "ERROR, No such file or directory"},
      {"program is a folder", folder.str(), "", "ERROR, Permission denied"},
      {"empty program", "", "", "ERROR, No such file or directory"},
      {"program cut by NUL", std::string("true\0x", 6), "", "ERROR, Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult result = start(c.program, "", c.from_folder);
    EXPECT_FALSE(result.outcome.ok);
    EXPECT_EQ(result.outcome.message, c.message);
    EXPECT_THAT(result.outcome.details, IsEmpty());
    EXPECT_THAT(result.reports, ElementsAre(kExecuting));
  }
}

// No text makes the start misbehave, whether it is used as the program or as the working folder:
// slashes, non-UTF-8 bytes, a 100,000-byte name and an embedded NUL each yield an ERROR message.
TEST(RunApplication, AnyTextFailsCleanly) {
  const std::string texts[] = {"///", "\\\\", "\xff\xfe", std::string(100'000, 'p'), std::string("a\0b", 3)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    const RunResult as_program = start(text, "");
    EXPECT_FALSE(as_program.outcome.ok);
    EXPECT_THAT(as_program.outcome.message, StartsWith("ERROR, "));
    // As a folder, "///" is the root, where "true" would succeed.
    if (text == "///") continue;  // the root folder, a fine working folder
    const RunResult as_folder = start("true", "", text);
    EXPECT_FALSE(as_folder.outcome.ok);
    EXPECT_THAT(as_folder.outcome.message, StartsWith("ERROR, "));
  }
  // A NUL inside the parameter line is refused too.
  EXPECT_EQ(start("true", std::string("a\0b", 3)).outcome.message, "ERROR, Invalid argument");
}

// A finished child that nobody waited for stays in /proc as a zombie.
TEST(StartProcess, TheFinishedChildIsReaped) {
  const auto pid = start_process("true", {}, {});
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // The /proc entry goes away only once the child has been reaped, so it disappearing proves
  // someone waited for it.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(*pid)); }));
}

// The parent ignores SIGPIPE only around the spawn. The child's SigIgn mask must still have
// SIGPIPE's bit, SIGPIPE - 1, clear.
TEST(StartProcess, ChildStartsWithDefaultSignals) {
  TempDir folder;
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  const auto pid = start_process("sh", {"-c", "grep SigIgn /proc/$$/status > ignored.txt"}, folder.path());
  // Restoring the saved action keeps the ignore from reaching later tests.
  sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(eventually([&] { return read_file(folder / "ignored.txt").ends_with('\n'); }));
  const std::string line = read_file(folder / "ignored.txt");
  // The status line is "SigIgn:" then hex digits; stoull skips the tab after the colon and reads
  // base 16.
  const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0U) << line;
}

// What the server holds that a child must not: a listening socket like the web server's, a
// pipe, a file; none of them marked close-on-exec, as a library might leave them.
TEST(StartProcess, ChildHoldsOnlyTheStandardStreamsAndNoToken) {
  TempDir folder;
  // The zeroed port lets the kernel pick a free one.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int file = ::open((folder / "held.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  // The overrides live only for the lambda, so QMR_TOKEN is set exactly while the child is spawned
  // and restored right after.
  const auto pid = [] {
    const qmr::test::EnvOverride token{"QMR_TOKEN", "secret-token-value"};
    const qmr::test::EnvOverride neighbour{"QMR_TOKEN_NEIGHBOUR", "kept"};
    return start_process("sleep", {"30"}, {});
  }();
  // Closing the parent's copies does not remove any the child inherited, so any found in
  // /proc/<pid>/fd were leaked.
  for (const int fd : {listener, pipe_ends[0], pipe_ends[1], file}) ::close(fd);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();

  // posix_spawn returns as soon as the kernel has taken the new program's memory, a
  // moment before it has laid out the environment there, and the loader then opens the
  // libraries one at a time: wait for the program to settle. A leaked descriptor stays.
  const std::string proc = "/proc/" + std::to_string(*pid);
  const std::set<std::string> standard_streams = {"0", "1", "2"};
  std::string raw_environment;
  std::set<std::string> descriptors;
  // The wait's result is ignored. The checks below judge the last reading, so a leaked descriptor
  // fails once the wait runs out.
  eventually([&] {
    raw_environment = read_file(proc + "/environ");
    descriptors.clear();
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
      descriptors.insert(entry.path().filename().string());
    }
    return !raw_environment.empty() && descriptors == standard_streams;
  });
  std::vector<std::string> environment;
  std::istringstream raw(raw_environment);
  // /proc environ holds NUL-separated NAME=value entries.
  for (std::string entry; std::getline(raw, entry, '\0');) environment.push_back(entry);
  ::kill(*pid, SIGKILL);

  EXPECT_EQ(descriptors, standard_streams);
  EXPECT_THAT(environment, ::testing::Contains("QMR_TOKEN_NEIGHBOUR=kept"));
  EXPECT_THAT(environment, ::testing::Contains("PATH=" + std::string(std::getenv("PATH"))));
  // The '=' in the prefix keeps QMR_TOKEN_NEIGHBOUR, which must stay, from matching.
  for (const std::string& entry : environment) EXPECT_THAT(entry, ::testing::Not(StartsWith("QMR_TOKEN="))) << entry;
}

}  // namespace
}  // namespace qmr::transfer
