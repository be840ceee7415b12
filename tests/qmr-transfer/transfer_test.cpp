// Dispatch by mode and scheme, progress texts, copy_file_contents and parent_dir.
#include "qmr-transfer/transfer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace qmr::transfer {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Recorder {
  std::vector<TransferProgress> reports;
  ProgressCallback callback() {
    return [this](TransferProgress p) { reports.push_back(std::move(p)); };
  }
};

// Each row pairs a progress value with its exact text. The byte count is shown in whole KB,
// rounded down: 1023 gives 0 and 2'621'440 / 1024 gives 2560. The percent is rounded to the
// nearest whole number, so 49.6 gives 50. A Bytes suffix loses its trailing blanks, including
// U+3000, but a Text is kept as it is. An empty suffix adds no space. A mode outside the listed
// ones, such as 200, reads as "Executing....".
TEST(ProgressText, EachVariant) {
  struct Case {
    TransferProgress progress;
    std::string text;
  };
  const Case cases[] = {
      {progress::Starting{domain::JobMode::download}, "Connecting...."},
      {progress::Starting{domain::JobMode::upload}, "Connecting...."},
      {progress::Starting{domain::JobMode::file_copy}, "Copying...."},
      {progress::Starting{domain::JobMode::application}, "Executing...."},
      {progress::Starting{static_cast<domain::JobMode>(200)}, "Executing...."},
      {progress::Bytes{1023, "[1 / 3]"}, "0 KB [1 / 3]"},
      {progress::Bytes{2'621'440, "[2 / 2]"}, "2560 KB [2 / 2]"},
      {progress::Bytes{0, ""}, "0 KB"},
      {progress::Bytes{12 * 1024, "[1 / 1] \t\u3000"}, "12 KB [1 / 1]"},
      {progress::Bytes{UINT64_MAX, "x"}, "18014398509481983 KB x"},
      {progress::Text{"[3 / 4]  "}, "[3 / 4]  "},
      {progress::Text{""}, ""},
      {progress::Percent{49.6F, "file"}, "50 % file"},
      {progress::Percent{7.0F, ""}, "7 %"},
  };
  // SCOPED_TRACE labels any failing row with its expected text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(progress_text(c.progress), c.text);
  }
}

// Only the last separator of either kind is cut off, so "a//b" keeps "a/". A separator at the very
// start, as in "/b.txt", gives an empty parent rather than a root.
TEST(ParentDir, LastSeparatorOfEitherKind) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\a\\b.txt", "C:\\a"},
      {"a/b\\c", "a/b"},
      {"b.txt", ""},
      {"\\b.txt", ""},
      {"/b.txt", ""},
      {"", ""},
      {"a/", "a"},
      {"a//b", "a/"},
      {"/srv/in/x.txt", "/srv/in"},
  };
  for (const auto& [path, parent] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(parent_dir(path), parent);
  }
}

// Every source here lacks a scheme that download accepts: Windows and POSIX paths, a leading
// space, an empty string, non-UTF-8 bytes, 100'000 characters, and an embedded NUL (the 8-byte
// constructor keeps it). Each is refused before any progress is reported, and its text is repeated
// in the message as it is.
TEST(RunTransfer, DownloadOfWhatIsNoUrlFailsWithoutProgress) {
  const std::string sources[] = {
      "C:\\data\\a.txt",         " http://127.0.0.1/f.txt",   "", "/srv/in/a.txt", "\xff\xfe://x",
      std::string(100'000, 'h'), std::string("ftp\0://x", 8),
  };
  for (const std::string& source : sources) {
    // Only the first 40 characters go into the trace, so the 100'000-character source does not
    // flood the output.
    SCOPED_TRACE(source.substr(0, 40));
    Recorder recorder;
    WorkItem item;
    item.mode = domain::JobMode::download;
    item.source = source;
    const TransferOutcome outcome = run_transfer(item, recorder.callback());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "ERROR, URL non valido: " + source);
    EXPECT_TRUE(outcome.details.empty());
    EXPECT_TRUE(recorder.reports.empty());
  }
  // A user and password written into it stay out of the text, which reaches the job log.
  WorkItem item;
  item.mode = domain::JobMode::download;
  // The leading space stays, so the expected message has two spaces after the colon, while
  // "acc:pw@" is dropped.
  item.source = " ftp://acc:pw@host/a.txt";
  Recorder recorder;
  EXPECT_EQ(run_transfer(item, recorder.callback()).message, "ERROR, URL non valido:  ftp://host/a.txt");
}

// A loopback port with nothing listening: the download is refused at once.
int closed_port() {
  // Binding to port 0 lets the system pick a free loopback port. getsockname reads that port back,
  // and closing the socket leaves nothing listening on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Upper, lower and mixed case schemes all pass the URL check. This shows because the error is
// never "URL non valido" and the first report is Starting for a download. The refused connection
// then ends each one in an ERROR.
TEST(RunTransfer, DownloadGoesToTheEngineOfItsSchemeWhateverItsCase) {
  TempDir folder;
  const std::string host = "127.0.0.1:" + std::to_string(closed_port());
  for (const std::string scheme : {"HTTP", "https", "Ftp", "FTPS"}) {
    SCOPED_TRACE(scheme);
    Recorder recorder;
    WorkItem item;
    item.mode = domain::JobMode::download;
    item.source = scheme + "://" + host + "/f.txt";
    item.dest = folder.str() + "/";
    item.temp_folder = folder.path();
    const TransferOutcome outcome = run_transfer(item, recorder.callback());
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.message, ::testing::StartsWith("ERROR, "));
    EXPECT_THAT(outcome.message, ::testing::Not(::testing::HasSubstr("URL non valido")));
    ASSERT_FALSE(recorder.reports.empty());
    EXPECT_EQ(recorder.reports[0], TransferProgress(progress::Starting{domain::JobMode::download}));
  }
}

// An upload reports Starting exactly once, whose text is "Connecting....", and then ends with
// kUploadRefused and no details.
TEST(RunTransfer, UploadReportsStartingOnceAndFails) {
  Recorder recorder;
  WorkItem item;
  item.mode = domain::JobMode::upload;
  item.source = "/srv/out/a.txt";
  item.dest = "ftp://127.0.0.1/in/";
  const TransferOutcome outcome = run_transfer(item, recorder.callback());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, kUploadRefused);
  EXPECT_TRUE(outcome.details.empty());
  ASSERT_EQ(recorder.reports.size(), 1U);
  EXPECT_EQ(recorder.reports[0], TransferProgress(progress::Starting{domain::JobMode::upload}));
  EXPECT_EQ(progress_text(recorder.reports[0]), "Connecting....");
}

// For this mode value the outcome is an ERROR and not a single progress report is made.
TEST(RunTransfer, UnknownModeStartsNothing) {
  TempDir folder;
  Recorder recorder;
  WorkItem item;
  item.mode = static_cast<domain::JobMode>(9);
  item.source = "touch";
  item.dest = (folder / "started").string();
  const TransferOutcome outcome = run_transfer(item, recorder.callback());
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.message, ::testing::StartsWith("ERROR, "));
  EXPECT_TRUE(recorder.reports.empty());
}

// The item is an upload with nothing else set, so the throw comes at its first report. The outcome
// carries the exception's text after "ERROR, ".
TEST(RunTransfer, ProgressCallbackThatThrowsBecomesAnOutcome) {
  WorkItem item;
  item.mode = domain::JobMode::upload;
  const TransferOutcome outcome =
      run_transfer(item, [](TransferProgress) { throw std::runtime_error("channel gone"); });
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "ERROR, channel gone");
}

// The loop stops once the content reaches at least 3 * 8192 + 17 = 24593 bytes. The 100'000-byte
// target is longer, so an exact match also proves that its tail was cut off. The second copy shows
// that an empty source leaves an empty target.
TEST(CopyFile, ReplacesLongerTargetAndCopiesSeveralChunks) {
  TempDir folder;
  std::string content;
  for (int i = 0; content.size() < 3 * 8192 + 17; ++i) content += std::to_string(i) + ',';
  write_file(folder / "src", content);
  write_file(folder / "dst", std::string(100'000, 'x'));

  const auto copied = copy_file_contents(folder / "src", folder / "dst");
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(*copied, content.size());
  EXPECT_EQ(read_file(folder / "dst"), content);

  write_file(folder / "empty", "");
  ASSERT_TRUE(copy_file_contents(folder / "empty", folder / "dst").has_value());
  EXPECT_EQ(read_file(folder / "dst"), "");
}

// Kernels for the seam: one that declines the copy, one that fails it, one that copies a
// little at a time and then declines (the buffer goes on from where it stopped).
ssize_t kernel_declines(int, int, std::size_t) {
  errno = EXDEV;
  return -1;
}
ssize_t kernel_fails(int, int, std::size_t) {
  errno = EIO;
  return -1;
}
// This counts calls of kernel_then_declines across a case, and each case resets it to zero.
int g_partial_calls = 0;
ssize_t kernel_then_declines(int in, int out, std::size_t) {
  if (++g_partial_calls > 3) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // With null offsets, copy_file_range moves both file positions. After three calls of up to 1000
  // bytes, the buffer copy must therefore carry on from there, and not from byte 0.
  return ::copy_file_range(in, nullptr, out, nullptr, 1000, 0);
}

TEST(CopyFile, KernelAndBufferGiveTheSameBytes) {
  TempDir folder;
  std::string content;
  // The content grows until it has at least 3 * 128 * 1024 + 4099 = 397'315 bytes.
  for (int i = 0; content.size() < 3 * 128 * 1024 + 4099; ++i) content += std::to_string(i * 7919) + ';';
  write_file(folder / "src", content);
  struct Case {
    const char* what;
    KernelCopy kernel;
  };
  const Case cases[] = {
      {"kernel", nullptr},  // replaced by the default below
      {"kernel declines", &kernel_declines},
      {"kernel stops midway", &kernel_then_declines},
      {"buffer only", nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto target = folder / ("dst" + std::to_string(i));
    write_file(target, std::string(content.size() * 2, 'x'));  // longer: emptied first
    g_partial_calls = 0;
    // Case 0 calls the overload without a kernel argument. The other cases pass their pointer, and
    // for "buffer only" that pointer is null.
    const auto copied = i == 0 ? copy_file_contents(folder / "src", target)
                               : copy_file_contents(folder / "src", target, cases[i].kernel);
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    EXPECT_EQ(*copied, content.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing both strings of some 400 KB.
    EXPECT_TRUE(read_file(target) == content);
  }
  // A failure of the kernel that is no refusal is the copy's error.
  const auto failed = copy_file_contents(folder / "src", folder / "dst9", &kernel_fails);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::make_error_code(std::errc::io_error));
}

TEST(CopyFile, FileThatTellsNoSizeIsReadToItsEnd) {
  // The files of /proc say they are empty; the kernel copies nothing of them.
  TempDir folder;
  // The check for "Umask:" shows that real lines of the file arrived, not just some bytes.
  const auto copied = copy_file_contents("/proc/self/status", folder / "status");
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_GT(*copied, 0u);
  EXPECT_THAT(read_file(folder / "status"), ::testing::HasSubstr("Umask:"));
}

TEST(CopyFile, TargetGetsTheTimeOfTheCopy) {
  TempDir folder;
  write_file(folder / "src", "abc");
  // The source is set back 400 days. The target must be newer than five seconds before the copy,
  // which rules out the source's time being carried over.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  std::filesystem::last_write_time(folder / "src", old);
  const auto before = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5);

  ASSERT_TRUE(copy_file_contents(folder / "src", folder / "dst").has_value());
  EXPECT_GT(std::filesystem::last_write_time(folder / "dst"), before);
}

TEST(CopyFile, Failures) {
  TempDir folder;
  write_file(folder / "src", "abc");
  std::filesystem::create_directory(folder / "dir");
  struct Case {
    const char* what;
    std::filesystem::path from;
    std::filesystem::path to;
    std::errc error;
  };
  // Each row expects a specific errc. The 15-byte source string keeps its NUL and the target
  // appends "\0x", and both must give invalid_argument. A 5000-character name component must give
  // filename_too_long.
  const Case cases[] = {
      {"missing source", folder / "missing", folder / "t1", std::errc::no_such_file_or_directory},
      {"source is a folder", folder / "dir", folder / "t2", std::errc::is_a_directory},
      {"target in a missing folder", folder / "src", folder / "none" / "t3", std::errc::no_such_file_or_directory},
      {"target is a folder", folder / "src", folder / "dir", std::errc::is_a_directory},
      {"empty target", folder / "src", "", std::errc::no_such_file_or_directory},
      {"overlong target", folder / "src", folder / std::string(5000, 'n'), std::errc::filename_too_long},
      {"NUL in source", std::string("/etc/hostname\0x", 15), folder / "t4", std::errc::invalid_argument},
      {"NUL in target", folder / "src", (folder / "t5").string() + std::string("\0x", 2), std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto copied = copy_file_contents(c.from, c.to);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), std::make_error_code(c.error)) << copied.error().message();
  }
  // A source that cannot be read creates no target.
  EXPECT_FALSE(std::filesystem::exists(folder / "t1"));
  EXPECT_FALSE(std::filesystem::exists(folder / "t2"));
  EXPECT_FALSE(std::filesystem::exists(folder / "t5"));
}

// The same file is reached three ways: its own path, a symlink to it, and a path through "." The
// seven bytes "keep me" must be counted and survive each time, so the target cannot be emptied
// before the source is read.
TEST(CopyFile, OntoItselfKeepsTheContent) {
  TempDir folder;
  write_file(folder / "a.txt", "keep me");
  std::filesystem::create_symlink(folder / "a.txt", folder / "link.txt");
  for (const auto& target : {folder / "a.txt", folder / "link.txt", folder / "." / "a.txt"}) {
    SCOPED_TRACE(target.string());
    const auto copied = copy_file_contents(folder / "a.txt", target);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, 7U);
    EXPECT_EQ(read_file(folder / "a.txt"), "keep me");
  }
}

}  // namespace
}  // namespace qmr::transfer
