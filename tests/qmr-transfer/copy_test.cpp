// The local file copy on real files: single and wildcard mode, the destination folder, the
// listing filter and order, and every failure text; and in a sticky folder shared with
// another user, that user's links, FIFOs and sockets and the modes of what the copy makes
// (as root, skipped otherwise, where the test must act as that user).
#include "qmr-transfer/copy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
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

// Another local user; it needs no entry in /etc/passwd.
constexpr uid_t kOther = 4242;

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave files as another user"

// Runs `work` in a child process and gives its text, or "still running after 60 s" when it
// had not ended by then (it is killed): a copy that waits on a FIFO fails the test instead
// of hanging it.
std::string within_limit(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string result = work();
    (void)!::write(pipe_fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(pipe_fds[0]);
      return "still running after 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
  ::close(pipe_fds[0]);
  return result;
}

// "ok", or the copy's message; each detail line follows on a line of its own.
std::string copy_result(const std::string& source, const std::string& dest) {
  const RunResult result = copy(source, dest);
  std::string text = result.outcome.ok ? "ok" : result.outcome.message;
  for (const auto& line : result.outcome.details) text += "\n" + line;
  return text;
}

// A folder like /tmp (sticky, every user may write) with a victim folder beside it.
struct SharedFolder {
  TempDir root;
  std::filesystem::path shared = root / "shared";
  std::filesystem::path victim = root / "victim";
  SharedFolder() {
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    write_file(victim / "precious", "precious");
    ::chmod((victim / "precious").c_str(), 0600);
    write_file(root / "in" / "a.txt", "alpha");
    write_file(root / "in" / "b.txt", "beta");
  }
  // A link of the other user at `name` in the shared folder.
  void plant_link(const std::string& name, const std::filesystem::path& to) const {
    std::filesystem::create_symlink(to, shared / name);
    ::lchown((shared / name).c_str(), kOther, kOther);
  }
  std::string refused(const std::string& name) const {
    return "ERROR, Not following " + (shared / name).string() + ": a symbolic link of another user in a shared folder";
  }
};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CopyFiles, LinksOfOthersInSharedFoldersAreNotFollowed) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* what;
    std::string link;    // planted in the shared folder by the other user
    std::string target;  // in the victim folder ("" for the folder itself)
    bool source;         // the link is the copy's source, else its destination
    std::string dest;    // in the shared folder
  };
  const Case cases[] = {
      {"a link onto a file as the destination", "report.txt", "precious", false, "report.txt"},
      {"a dangling link as the destination", "report.txt", "made-by-the-copy", false, "report.txt"},
      {"a folder link on the destination's path", "out", "", false, "out/sub/new.txt"},
      {"a link as the source", "secret.txt", "precious", true, "copied.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedFolder f;
    f.plant_link(c.link, c.target.empty() ? f.victim : f.victim / c.target);
    const std::string source = c.source ? (f.shared / c.link).string() : (f.root / "in" / "a.txt").string();
    EXPECT_EQ(copy_result(source, (f.shared / c.dest).string()), f.refused(c.link));
    EXPECT_EQ(read_file(f.victim / "precious"), "precious");
    EXPECT_THAT(names_in(f.victim), ElementsAre("precious"));
    if (c.source) {
      EXPECT_FALSE(std::filesystem::exists(f.shared / c.dest));
    }
  }
}

// A wildcard that matches more files than the process may hold open at once: each file's
// folder is held only while it is copied.
TEST(CopyFiles, AWildcardOfManyFilesHoldsFewDescriptors) {
  TempDir root;
  for (int i = 0; i < 300; ++i) write_file(root / "in" / fmt::format("f{:03}.txt", i), "x");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const rlimit lowered{64, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const RunResult result = copy((root / "in" / "*.txt").string(), (root / "out").string() + "/");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(result.outcome.ok) << result.outcome.message;
  EXPECT_EQ(result.outcome.failed_files, 0u);
  EXPECT_EQ(names_in(root / "out").size(), 300u);
}

TEST(CopyFiles, OwnLinksAreFollowedAndTheOtherFilesOfAWildcardCopyGoOn) {
  SKIP_UNLESS_ROOT();
  SharedFolder f;
  // Our own link is followed.
  std::filesystem::create_symlink(f.victim / "mine", f.shared / "mine.txt");
  EXPECT_EQ(copy_result((f.root / "in" / "a.txt").string(), (f.shared / "mine.txt").string()), "ok");
  EXPECT_EQ(read_file(f.victim / "mine"), "alpha");

  f.plant_link("a.txt", f.victim / "precious");
  const std::string in = (f.root / "in").string();
  const std::string out = f.shared.string() + "/";
  EXPECT_EQ(copy_result(in + "/*.txt", out), "ok\nFile not copied " + in + "/a.txt ---> " + out +
                                                 "a.txt\nFile copied " + in + "/b.txt ---> " + out + "b.txt");
  EXPECT_EQ(read_file(f.victim / "precious"), "precious");
  EXPECT_EQ(read_file(f.shared / "b.txt"), "beta");
}

// A second name of a private file of ours, in a folder that another user may write (as the
// kernel lets anyone make where fs.protected_hardlinks is 0): the copy lands by a new file
// renamed over that name, and the file it shares with stays as it was. Our own file of two
// names in our own folder is written in place, as before.
TEST(CopyFiles, ASharedInodeThatOthersMayHaveLinkedIsNotWrittenInPlace) {
  SKIP_UNLESS_ROOT();
  for (const mode_t folder_mode : {mode_t{01777}, mode_t{0755}}) {
    SCOPED_TRACE(folder_mode);
    SharedFolder f;
    ::chmod(f.shared.c_str(), folder_mode);
    ASSERT_EQ(::link((f.victim / "precious").c_str(), (f.shared / "out.txt").c_str()), 0);
    EXPECT_EQ(copy_result((f.root / "in" / "a.txt").string(), (f.shared / "out.txt").string()), "ok");
    EXPECT_EQ(read_file(f.shared / "out.txt"), "alpha");
    struct stat st {};
    ASSERT_EQ(::stat((f.shared / "out.txt").c_str(), &st), 0);
    if (folder_mode == 01777) {
      EXPECT_EQ(read_file(f.victim / "precious"), "precious");
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_THAT(names_in(f.shared), ElementsAre("out.txt"));
    } else {
      EXPECT_EQ(read_file(f.victim / "precious"), "alpha");
      EXPECT_EQ(st.st_nlink, 2u);
    }
  }
}

// A FIFO (of another user, every user may write it) or a socket at either end: the open
// does not wait for the other end, and the error says what stands there.
TEST(CopyFiles, FifosSocketsAndDevicesAreRefusedAtOnce) {
  SharedFolder f;
  const auto fifo = f.shared / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  if (::geteuid() == 0) ::chown(fifo.c_str(), kOther, kOther);
  const auto socket_path = f.shared / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::string a = (f.root / "in" / "a.txt").string();
  struct Case {
    const char* what;
    std::string source;
    std::string dest;
    std::string result;
  };
  const Case cases[] = {
      {"a FIFO as the destination", a, fifo.string(), "ERROR, the destination is a FIFO, not a regular file"},
      {"a FIFO as the source", fifo.string(), (f.shared / "out.txt").string(),
       "ERROR, the source is a FIFO, not a regular file"},
      {"a socket as the destination", a, socket_path.string(),
       "ERROR, the destination is a socket, not a regular file"},
      {"a socket as the source", socket_path.string(), (f.shared / "out.txt").string(),
       "ERROR, the source is a socket, not a regular file"},
      {"a device as the source", "/dev/zero", (f.shared / "out.txt").string(),
       "ERROR, the source is a character device, not a regular file"},
      {"a device as the destination", a, "/dev/null", "ERROR, the destination is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(within_limit([&] { return copy_result(c.source, c.dest); }), c.result);
  }
  // A FIFO that has a reader is refused all the same, and nothing is written into it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(within_limit([&] { return copy_result(a, fifo.string()); }),
            "ERROR, the destination is a FIFO, not a regular file");
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
  ::close(listener);
  EXPECT_FALSE(std::filesystem::exists(f.shared / "out.txt"));
}

// The process's umask, read by setting it and setting it back (no other thread makes files).
mode_t test_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(CopyFiles, NewTargetTakesTheSourcesModeAndAnExistingOneKeepsItsOwn) {
  TempDir root;
  const mode_t mask = test_umask();
  for (const mode_t mode : {0600, 0640, 0755, 04755}) {
    SCOPED_TRACE(mode);
    const auto source = root / ("src" + std::to_string(mode));
    write_file(source, "private");
    ASSERT_EQ(::chmod(source.c_str(), mode), 0);
    const auto target = root / "out" / source.filename();
    EXPECT_EQ(copy_result(source.string(), target.string()), "ok");
    // As cp makes it: the source's permission bits less the umask, never set-user-ID.
    EXPECT_EQ(mode_of(target), mode & 0777 & ~mask);
  }
  // An existing target keeps its mode, and its owner where the test can give it another.
  const auto source = root / "src384";
  const auto existing = root / "out" / "existing.txt";
  write_file(existing, "old");
  ASSERT_EQ(::chmod(existing.c_str(), 0664), 0);
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(::chown(existing.c_str(), kOther, kOther), 0);
  }
  EXPECT_EQ(copy_result(source.string(), existing.string()), "ok");
  EXPECT_EQ(read_file(existing), "private");
  EXPECT_EQ(mode_of(existing), 0664u);
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  if (root_user) {
    EXPECT_EQ(st.st_uid, kOther);
  }
}

}  // namespace
}  // namespace qmr::transfer
