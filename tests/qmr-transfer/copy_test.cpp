// The local file copy on real files: single and wildcard mode, the destination folder, the
// listing filter and order, and every failure text.
#include "qmr-transfer/copy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-transfer/transfer.hpp"
#include "run_item.hpp"
#include "temp_folder.hpp"

namespace qmr::transfer {
namespace {

using testing::CurrentFolder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::read_file;
using testing::RunResult;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

// Through run_transfer, as a job run calls it.
RunResult copy(const std::string& source, const std::string& dest) {
  WorkItem item;
  item.mode = domain::JobMode::file_copy;
  item.source = source;
  item.dest = dest;
  return testing::run_item(item);
}

const TransferProgress kCopying = progress::Starting{domain::JobMode::file_copy};

// A copy that failed as a whole before any file: the error, no detail line, and only the
// report that it started.
void expect_failed_before_any_file(const RunResult& result, const std::string& message) {
  EXPECT_FALSE(result.outcome.ok);
  EXPECT_EQ(result.outcome.message, message);
  EXPECT_THAT(result.outcome.details, IsEmpty());
  EXPECT_THAT(result.reports, ElementsAre(kCopying));
}

TEST(CopyFiles, SingleFileIntoAFolderCreatedWhenMissing) {
  TempDir root;
  std::filesystem::create_directory(root / "in");
  write_file(root / "in" / "report.txt", "data");
  const std::string out = (root / "out" / "deep").string() + "/";

  const RunResult result = copy((root / "in" / "report.txt").string(), out);
  EXPECT_TRUE(result.outcome.ok);
  EXPECT_EQ(result.outcome.message, "");
  EXPECT_THAT(result.outcome.details, IsEmpty());
  EXPECT_THAT(result.reports, ElementsAre(kCopying));
  EXPECT_EQ(read_file(root / "out" / "deep" / "report.txt"), "data");
}

// A backslash separates folders as a slash does, in the pattern and in the destination.
TEST(CopyFiles, BackslashSeparatesFolders) {
  struct Case {
    const char* what;
    const char* source;
    const char* dest;
  };
  const Case cases[] = {
      {"between the pattern and its folder", "in\\*.txt", "out/"},
      {"at the end of the destination folder", "in/*.txt", "out\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    CurrentFolder here(root.path());
    std::filesystem::create_directory("in");
    write_file("in/a.txt", "a");
    const RunResult result = copy(c.source, c.dest);
    EXPECT_TRUE(result.outcome.ok) << result.outcome.message;
    EXPECT_THAT(result.outcome.details, ElementsAre("File copied in/a.txt ---> out/a.txt"));
    EXPECT_EQ(read_file("out/a.txt"), "a");
    EXPECT_FALSE(std::filesystem::exists("out\\a.txt"));
  }
}

TEST(CopyFiles, WildcardSkipsFoldersLinksAndSpecialFilesAndSortsByName) {
  TempDir root;
  const auto in = root / "in";
  std::filesystem::create_directory(in);
  write_file(in / "b.txt", "b");
  write_file(in / "A.txt", "A");
  write_file(in / "c.log", "c");
  std::filesystem::create_directory(in / "c.txt");
  std::filesystem::create_symlink(in / "b.txt", in / "d.txt");
  ASSERT_EQ(::mkfifo((in / "e.txt").c_str(), 0600), 0);
  const std::string out = (root / "out").string() + "/";

  const RunResult result = copy((in / "*.TXT").string(), out);
  EXPECT_TRUE(result.outcome.ok) << result.outcome.message;
  EXPECT_THAT(result.reports, ElementsAre(kCopying));
  EXPECT_THAT(result.outcome.details, ElementsAre("File copied " + (in / "A.txt").string() + " ---> " + out + "A.txt",
                                                  "File copied " + (in / "b.txt").string() + " ---> " + out + "b.txt"));
  EXPECT_EQ(read_file(root / "out" / "A.txt"), "A");
  EXPECT_EQ(read_file(root / "out" / "b.txt"), "b");
  EXPECT_FALSE(std::filesystem::exists(root / "out" / "d.txt"));
}

// A download filling the folder has its partial file there under a name of its own pattern;
// names only like it are files as any other.
TEST(CopyFiles, WildcardPassesOverDownloadTemporaries) {
  TempDir root;
  const auto in = root / "in";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<std::string> names = {"a.txt",       "." + uuid + ".hrf", uuid + ".hrf",
                                         ".0F8FAD5B-D9CB-469F-A165-70867728950E.hrf", ".report.hrf",
                                         "." + uuid + ".hrf.txt"};
  for (const std::string& name : names) {
    write_file(in / name, "x");
  }
  const std::string out = (root / "out").string() + "/";
  const RunResult result = copy((in / "*").string(), out);
  EXPECT_TRUE(result.outcome.ok) << result.outcome.message;
  std::vector<std::string> copied;
  for (const auto& e : std::filesystem::directory_iterator(root / "out")) copied.push_back(e.path().filename());
  std::sort(copied.begin(), copied.end());
  EXPECT_THAT(copied, ElementsAre(".0F8FAD5B-D9CB-469F-A165-70867728950E.hrf", "." + uuid + ".hrf.txt", ".report.hrf",
                                  "a.txt"));
}

TEST(CopyFiles, ListingOfTheCurrentFolder) {
  TempDir root;
  CurrentFolder here(root.path());
  write_file("x.log", "x");
  write_file("y.LOG", "y");
  write_file("z.txt", "z");

  const RunResult result = copy("*.log", "saved/");
  EXPECT_TRUE(result.outcome.ok) << result.outcome.message;
  EXPECT_THAT(result.outcome.details,
              ElementsAre("File copied ./x.log ---> saved/x.log", "File copied ./y.LOG ---> saved/y.LOG"));
}

TEST(CopyFiles, EveryMatchOntoOneTargetTheLastStays) {
  TempDir root;
  write_file(root / "1.txt", "one");
  write_file(root / "2.txt", "two");
  const std::string target = (root / "out" / "all.txt").string();

  const RunResult result = copy((root / "#.txt").string(), target);
  EXPECT_TRUE(result.outcome.ok);
  EXPECT_THAT(result.outcome.details, ElementsAre("File copied " + (root / "1.txt").string() + " ---> " + target,
                                                  "File copied " + (root / "2.txt").string() + " ---> " + target));
  EXPECT_EQ(read_file(target), "two");
}

// a.txt and b.txt copied into out/, where a folder stands in place of the targets named
// `blocked`: at least one file copied is a success; none copied gives the last error.
TEST(CopyFiles, WildcardTargetsThatAreFolders) {
  struct Line {
    const char* verb;
    const char* name;
  };
  struct Case {
    const char* what;
    const char* pattern;
    std::vector<std::string> blocked;
    bool ok;
    std::string message;
    std::vector<Line> details;
  };
  const Case cases[] = {
      {"some files fail, at least one copied",
       "?.txt",
       {"b.txt"},
       true,
       "",
       {{"File copied", "a.txt"}, {"File not copied", "b.txt"}}},
      {"every file failed gives the last error",
       "*.txt",
       {"a.txt", "b.txt"},
       false,
       "ERROR, Is a directory",
       {{"File not copied", "a.txt"}, {"File not copied", "b.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    write_file(root / "a.txt", "a");
    write_file(root / "b.txt", "b");
    for (const auto& name : c.blocked) std::filesystem::create_directories(root / "out" / name);
    const std::string out = (root / "out").string() + "/";

    const RunResult result = copy((root / c.pattern).string(), out);
    EXPECT_EQ(result.outcome.ok, c.ok);
    EXPECT_EQ(result.outcome.message, c.message);
    std::vector<std::string> details;
    for (const Line& line : c.details) {
      details.push_back(std::string(line.verb) + " " + (root / line.name).string() + " ---> " + out + line.name);
    }
    EXPECT_THAT(result.outcome.details, ElementsAreArray(details));
  }
}

TEST(CopyFiles, SingleModeFailures) {
  TempDir root;
  std::filesystem::create_directory(root / "d1");
  write_file(root / "d1" / "a.txt", "a");
  write_file(root / "src.txt", "s");
  struct Case {
    const char* what;
    std::string source;
    std::string dest;
  };
  const Case cases[] = {
      // Wildcards in a folder part are not expanded: the path is taken as it stands.
      {"wildcard in a folder part", (root / "d*" / "a.txt").string(), (root / "out").string() + "/"},
      {"missing source", (root / "none.txt").string(), (root / "out").string() + "/"},
      {"empty destination", (root / "src.txt").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult result = copy(c.source, c.dest);
    expect_failed_before_any_file(result, "ERROR, No such file or directory");
  }
}

TEST(CopyFiles, EmptyDestinationFailsEachFileAndCreatesNothing) {
  TempDir root;
  CurrentFolder here(root.path());
  write_file("a.txt", "a");
  const RunResult result = copy("*.txt", "");
  EXPECT_FALSE(result.outcome.ok);
  EXPECT_EQ(result.outcome.message, "ERROR, No such file or directory");
  EXPECT_THAT(result.outcome.details, ElementsAre("File not copied ./a.txt ---> "));
  EXPECT_THAT(result.reports, ElementsAre(kCopying));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 1);
}

TEST(CopyFiles, NoFileToCopy) {
  TempDir root;
  std::filesystem::create_directory(root / "empty");
  std::filesystem::create_directory(root / "only-folders");
  std::filesystem::create_directory(root / "only-folders" / "x.txt");
  for (const std::string& source : {(root / "missing" / "*.txt").string(), (root / "empty" / "*").string(),
                                    (root / "only-folders" / "*.txt").string()}) {
    SCOPED_TRACE(source);
    const RunResult result = copy(source, (root / "out").string() + "/");
    expect_failed_before_any_file(result, "ERROR, no file to copy");
  }
}

TEST(CopyFiles, DestinationFolderThatCannotBeCreatedReportsNothing) {
  TempDir root;
  write_file(root / "file", "");
  write_file(root / "a.txt", "a");
  const std::string folder = (root / "file" / "sub").string();

  const RunResult result = copy((root / "a.txt").string(), folder + "//");
  EXPECT_FALSE(result.outcome.ok);
  EXPECT_EQ(result.outcome.message, "ERROR,  Creating folder " + folder + ": Not a directory");
  EXPECT_THAT(result.outcome.details, IsEmpty());
  EXPECT_THAT(result.reports, IsEmpty());
}

TEST(CopyFiles, AnyTextFailsCleanly) {
  TempDir root;
  CurrentFolder here(root.path());
  write_file("src.txt", "s");
  const std::string texts[] = {
      "",
      "/",
      "///",
      "\\\\",
      "\xff\xfe",
      "*\xff",
      std::string(100'000, 'a'),
      std::string(5000, '/') + "*",
      std::string("src.txt\0/x", 10),
      "\xed\xa0\x80*",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    for (const auto& [source, dest] :
         {std::pair{text, std::string("out/")}, std::pair{std::string("missing.txt"), text}}) {
      const RunResult result = copy(source, dest);
      EXPECT_FALSE(result.outcome.ok);
      EXPECT_THAT(result.outcome.message, StartsWith("ERROR, "));
    }
  }
  EXPECT_EQ(read_file("src.txt"), "s");
}

TEST(ExpandLocalPattern, SortedByCodePointWithUnreadableNamesMatchedAsText) {
  TempDir root;
  for (const char* name : {"b.txt", "B.txt", "_x.txt", "a.txt", "\xc3\x84.txt", "\xff.txt", "a.txt.bak"}) {
    write_file(root / name, name);
  }
  const auto dir = root.path();
  EXPECT_THAT(
      expand_local_pattern((dir / "*.txt").string()),
      ElementsAre(dir / "B.txt", dir / "_x.txt", dir / "a.txt", dir / "b.txt", dir / "\xc3\x84.txt", dir / "\xff.txt"));
  // The replacement character of an unreadable name is one character for "?".
  EXPECT_THAT(expand_local_pattern((dir / "?.TXT").string()),
              ElementsAre(dir / "B.txt", dir / "a.txt", dir / "b.txt", dir / "\xc3\x84.txt", dir / "\xff.txt"));
  EXPECT_THAT(expand_local_pattern((dir / "\xc3\xa4.txt").string()), ElementsAre(dir / "\xc3\x84.txt"));
  EXPECT_THAT(expand_local_pattern((dir / "missing" / "*").string()), IsEmpty());
}

TEST(CopyFiles, DetailLinesShowUnreadableNamesAsText) {
  TempDir root;
  write_file(root / "\xff.txt", "x");
  const std::string out = (root / "out").string() + "/";
  const RunResult result = copy((root / "*.txt").string(), out);
  EXPECT_TRUE(result.outcome.ok);
  EXPECT_THAT(result.outcome.details,
              ElementsAre("File copied " + root.str() + "/\xef\xbf\xbd.txt ---> " + out + "\xef\xbf\xbd.txt"));
  EXPECT_EQ(read_file(root / "out" / "\xff.txt"), "x");
}

}  // namespace
}  // namespace qmr::transfer
