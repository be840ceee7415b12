// The local file copy on real files: single and wildcard mode, the destination folder, the
// listing filter and order, and every failure text.
#include "qmr-transfer/copy.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-transfer/transfer.hpp"
#include "temp_folder.hpp"

namespace qmr::transfer {
namespace {

using testing::CurrentFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempFolder;
using testing::write_file;

struct Copy {
  TransferOutcome outcome;
  std::vector<TransferProgress> reports;
};

// Through run_transfer, as a job run calls it.
Copy copy(const std::string& source, const std::string& dest) {
  Copy result;
  WorkItem item;
  item.mode = domain::JobMode::file_copy;
  item.source = source;
  item.dest = dest;
  result.outcome = run_transfer(item, [&](TransferProgress p) { result.reports.push_back(std::move(p)); });
  return result;
}

const TransferProgress kCopying = progress::Starting{domain::JobMode::file_copy};

TEST(CopyFiles, SingleFileIntoAFolderCreatedWhenMissing) {
  TempFolder root;
  std::filesystem::create_directory(root / "in");
  write_file(root / "in" / "report.txt", "data");
  const std::string out = (root / "out" / "deep").string() + "/";

  const Copy result = copy((root / "in" / "report.txt").string(), out);
  EXPECT_TRUE(result.outcome.ok);
  EXPECT_EQ(result.outcome.message, "");
  EXPECT_THAT(result.outcome.details, IsEmpty());
  EXPECT_THAT(result.reports, ElementsAre(kCopying));
  EXPECT_EQ(read_file(root / "out" / "deep" / "report.txt"), "data");
}

TEST(CopyFiles, BackslashSeparatesThePatternFromItsFolder) {
  TempFolder root;
  CurrentFolder here(root.path());
  std::filesystem::create_directory("in");
  write_file("in/a.txt", "a");
  const Copy result = copy("in\\*.txt", "out/");
  EXPECT_TRUE(result.outcome.ok) << result.outcome.message;
  EXPECT_THAT(result.outcome.details, ElementsAre("File copied in/a.txt ---> out/a.txt"));
  EXPECT_EQ(read_file("out/a.txt"), "a");
}

TEST(CopyFiles, DestinationFolderEndingInBackslashReceivesTheFiles) {
  TempFolder root;
  CurrentFolder here(root.path());
  std::filesystem::create_directory("in");
  write_file("in/a.txt", "a");
  const Copy result = copy("in/*.txt", "out\\");
  EXPECT_TRUE(result.outcome.ok) << result.outcome.message;
  EXPECT_THAT(result.outcome.details, ElementsAre("File copied in/a.txt ---> out/a.txt"));
  EXPECT_EQ(read_file("out/a.txt"), "a");
  EXPECT_FALSE(std::filesystem::exists("out\\a.txt"));
}

TEST(CopyFiles, WildcardSkipsFoldersLinksAndSpecialFilesAndSortsByName) {
  TempFolder root;
  const auto in = root / "in";
  std::filesystem::create_directory(in);
  write_file(in / "b.txt", "b");
  write_file(in / "A.txt", "A");
  write_file(in / "c.log", "c");
  std::filesystem::create_directory(in / "c.txt");
  std::filesystem::create_symlink(in / "b.txt", in / "d.txt");
  ASSERT_EQ(::mkfifo((in / "e.txt").c_str(), 0600), 0);
  const std::string out = (root / "out").string() + "/";

  const Copy result = copy((in / "*.TXT").string(), out);
  EXPECT_TRUE(result.outcome.ok) << result.outcome.message;
  EXPECT_THAT(result.reports, ElementsAre(kCopying));
  EXPECT_THAT(result.outcome.details, ElementsAre("File copied " + (in / "A.txt").string() + " ---> " + out + "A.txt",
                                                  "File copied " + (in / "b.txt").string() + " ---> " + out + "b.txt"));
  EXPECT_EQ(read_file(root / "out" / "A.txt"), "A");
  EXPECT_EQ(read_file(root / "out" / "b.txt"), "b");
  EXPECT_FALSE(std::filesystem::exists(root / "out" / "d.txt"));
}

TEST(CopyFiles, ListingOfTheCurrentFolder) {
  TempFolder root;
  CurrentFolder here(root.path());
  write_file("x.log", "x");
  write_file("y.LOG", "y");
  write_file("z.txt", "z");

  const Copy result = copy("*.log", "saved/");
  EXPECT_TRUE(result.outcome.ok) << result.outcome.message;
  EXPECT_THAT(result.outcome.details,
              ElementsAre("File copied ./x.log ---> saved/x.log", "File copied ./y.LOG ---> saved/y.LOG"));
}

TEST(CopyFiles, EveryMatchOntoOneTargetTheLastStays) {
  TempFolder root;
  write_file(root / "1.txt", "one");
  write_file(root / "2.txt", "two");
  const std::string target = (root / "out" / "all.txt").string();

  const Copy result = copy((root / "#.txt").string(), target);
  EXPECT_TRUE(result.outcome.ok);
  EXPECT_THAT(result.outcome.details, ElementsAre("File copied " + (root / "1.txt").string() + " ---> " + target,
                                                  "File copied " + (root / "2.txt").string() + " ---> " + target));
  EXPECT_EQ(read_file(target), "two");
}

TEST(CopyFiles, SomeFilesFailAtLeastOneCopied) {
  TempFolder root;
  write_file(root / "a.txt", "a");
  write_file(root / "b.txt", "b");
  std::filesystem::create_directories(root / "out" / "b.txt");  // the target of b.txt is a folder
  const std::string out = (root / "out").string() + "/";

  const Copy result = copy((root / "?.txt").string(), out);
  EXPECT_TRUE(result.outcome.ok);
  EXPECT_EQ(result.outcome.message, "");
  EXPECT_THAT(result.outcome.details,
              ElementsAre("File copied " + (root / "a.txt").string() + " ---> " + out + "a.txt",
                          "File not copied " + (root / "b.txt").string() + " ---> " + out + "b.txt"));
}

TEST(CopyFiles, EveryFileFailedGivesTheLastError) {
  TempFolder root;
  write_file(root / "a.txt", "a");
  write_file(root / "b.txt", "b");
  std::filesystem::create_directories(root / "out" / "a.txt");
  std::filesystem::create_directories(root / "out" / "b.txt");
  const std::string out = (root / "out").string() + "/";

  const Copy result = copy((root / "*.txt").string(), out);
  EXPECT_FALSE(result.outcome.ok);
  EXPECT_EQ(result.outcome.message, "ERROR, Is a directory");
  EXPECT_THAT(result.outcome.details,
              ElementsAre("File not copied " + (root / "a.txt").string() + " ---> " + out + "a.txt",
                          "File not copied " + (root / "b.txt").string() + " ---> " + out + "b.txt"));
}

TEST(CopyFiles, SingleModeFailures) {
  TempFolder root;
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
    const Copy result = copy(c.source, c.dest);
    EXPECT_FALSE(result.outcome.ok);
    EXPECT_EQ(result.outcome.message, "ERROR, No such file or directory");
    EXPECT_THAT(result.outcome.details, IsEmpty());
    EXPECT_THAT(result.reports, ElementsAre(kCopying));
  }
}

TEST(CopyFiles, EmptyDestinationFailsEachFileAndCreatesNothing) {
  TempFolder root;
  CurrentFolder here(root.path());
  write_file("a.txt", "a");
  const Copy result = copy("*.txt", "");
  EXPECT_FALSE(result.outcome.ok);
  EXPECT_EQ(result.outcome.message, "ERROR, No such file or directory");
  EXPECT_THAT(result.outcome.details, ElementsAre("File not copied ./a.txt ---> "));
  EXPECT_THAT(result.reports, ElementsAre(kCopying));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 1);
}

TEST(CopyFiles, NoFileToCopy) {
  TempFolder root;
  std::filesystem::create_directory(root / "empty");
  std::filesystem::create_directory(root / "only-folders");
  std::filesystem::create_directory(root / "only-folders" / "x.txt");
  for (const std::string& source : {(root / "missing" / "*.txt").string(), (root / "empty" / "*").string(),
                                    (root / "only-folders" / "*.txt").string()}) {
    SCOPED_TRACE(source);
    const Copy result = copy(source, (root / "out").string() + "/");
    EXPECT_FALSE(result.outcome.ok);
    EXPECT_EQ(result.outcome.message, "ERROR, no file to copy");
    EXPECT_THAT(result.outcome.details, IsEmpty());
    EXPECT_THAT(result.reports, ElementsAre(kCopying));
  }
}

TEST(CopyFiles, DestinationFolderThatCannotBeCreatedReportsNothing) {
  TempFolder root;
  write_file(root / "file", "");
  write_file(root / "a.txt", "a");
  const std::string folder = (root / "file" / "sub").string();

  const Copy result = copy((root / "a.txt").string(), folder + "//");
  EXPECT_FALSE(result.outcome.ok);
  EXPECT_EQ(result.outcome.message, "ERROR,  Creating folder " + folder + ": Not a directory");
  EXPECT_THAT(result.outcome.details, IsEmpty());
  EXPECT_THAT(result.reports, IsEmpty());
}

TEST(CopyFiles, AnyTextFailsCleanly) {
  TempFolder root;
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
      const Copy result = copy(source, dest);
      EXPECT_FALSE(result.outcome.ok);
      EXPECT_THAT(result.outcome.message, StartsWith("ERROR, "));
    }
  }
  EXPECT_EQ(read_file("src.txt"), "s");
}

TEST(ExpandLocalPattern, SortedByCodePointWithUnreadableNamesMatchedAsText) {
  TempFolder root;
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
  TempFolder root;
  write_file(root / "\xff.txt", "x");
  const std::string out = (root / "out").string() + "/";
  const Copy result = copy((root / "*.txt").string(), out);
  EXPECT_TRUE(result.outcome.ok);
  EXPECT_THAT(result.outcome.details,
              ElementsAre("File copied " + root.str() + "/\xef\xbf\xbd.txt ---> " + out + "\xef\xbf\xbd.txt"));
  EXPECT_EQ(read_file(root / "out" / "\xff.txt"), "x");
}

}  // namespace
}  // namespace qmr::transfer
