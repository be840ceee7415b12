#include "qmr-posix/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qmr-posix/fd.hpp"
#include "qmr-posix/private_file.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/temp_dir.hpp"

namespace qmr::posix {
namespace {

using test::read_file;

// What the faulty calls do; every call not failed is handed on to the real one. Reset by
// each case, used from the test's own thread only.
struct Faults {
  int interrupted_opens = 0;   // the first n opens fail with EINTR
  int interrupted_reads = 0;   // the first n reads fail with EINTR
  int interrupted_writes = 0;  // the first n writes fail with EINTR
  std::size_t max_read = 0;    // a read returns at most this many bytes (0: no cap)
  std::size_t max_write = 0;   // a write takes at most this many bytes (0: no cap)
  bool writes_take_nothing = false;
  std::size_t space = SIZE_MAX;  // bytes the disk takes before writes fail with ENOSPC
  int read_error = 0;            // errno of every read
  int fsync_error = 0;           // errno of the first fsync
  int rename_error = 0;          // errno of every rename
};
Faults faults;

int fail(int err) {
  errno = err;
  return -1;
}

const SystemCalls faulty{
    .open =
        [](const char* path, int flags, mode_t mode) {
          if (faults.interrupted_opens > 0 && faults.interrupted_opens--) return fail(EINTR);
          return real_calls().open(path, flags, mode);
        },
    .read = [](int fd, void* buffer, std::size_t length) -> ssize_t {
      if (faults.read_error != 0) return fail(faults.read_error);
      if (faults.interrupted_reads > 0 && faults.interrupted_reads--) return fail(EINTR);
      if (faults.max_read != 0 && length > faults.max_read) length = faults.max_read;
      return real_calls().read(fd, buffer, length);
    },
    .write = [](int fd, const void* data, std::size_t length) -> ssize_t {
      if (faults.interrupted_writes > 0 && faults.interrupted_writes--) return fail(EINTR);
      if (faults.writes_take_nothing) return 0;
      if (faults.space == 0) return fail(ENOSPC);
      if (faults.max_write != 0 && length > faults.max_write) length = faults.max_write;
      if (length > faults.space) length = faults.space;
      const ssize_t n = real_calls().write(fd, data, length);
      if (n > 0) faults.space -= static_cast<std::size_t>(n);
      return n;
    },
    .fsync =
        [](int fd) {
          if (const int err = std::exchange(faults.fsync_error, 0); err != 0) return fail(err);
          return real_calls().fsync(fd);
        },
    .rename =
        [](const char* from, const char* to) {
          if (faults.rename_error != 0) return fail(faults.rename_error);
          return real_calls().rename(from, to);
        },
    .unlink = [](const char* path) { return real_calls().unlink(path); },
};

const std::string kContent = "the whole content, every byte of it";

struct Case {
  const char* name;
  Faults faults;
  std::errc error;  // std::errc{} when the call succeeds
};

TEST(Files, WriteAllResumesAndReportsWhatStopsIt) {
  const Case cases[] = {
      {"plain", {}, {}},
      {"interrupted three times", {.interrupted_writes = 3}, {}},
      {"one byte at a time", {.max_write = 1}, {}},
      {"interrupted and short", {.interrupted_writes = 2, .max_write = 4}, {}},
      {"disk full half way", {.max_write = 4, .space = 10}, std::errc::no_space_on_device},
      {"writes that take nothing", {.writes_take_nothing = true}, std::errc::io_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "out";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    faults = c.faults;
    const std::error_code failed = write_all(fd.get(), kContent, faulty);
    if (c.error == std::errc{}) {
      EXPECT_FALSE(failed) << failed.message();
    } else {
      EXPECT_EQ(failed, c.error) << failed.message();
    }
    if (!failed) {
      EXPECT_EQ(read_file(path), kContent);
    }
  }
}

TEST(Files, ReadAllAndReadFullGoOnUntilTheEnd) {
  const Case cases[] = {
      {"plain", {}, {}},
      {"interrupted three times", {.interrupted_reads = 3}, {}},
      {"three bytes at a time", {.interrupted_reads = 1, .max_read = 3}, {}},
      {"failing reads", {.read_error = EIO}, std::errc::io_error},
  };
  test::TempDir dir;
  const auto path = dir / "in";
  ASSERT_TRUE(write_private_file(path, kContent));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      faults = c.faults;
      const auto all = read_all(fd.get(), faulty);
      if (c.error == std::errc{}) {
        ASSERT_TRUE(all.has_value());
        EXPECT_EQ(*all, kContent);
      } else {
        ASSERT_FALSE(all.has_value());
        EXPECT_EQ(all.error(), c.error);
      }
    }
    // A buffer shorter than the file fills; a longer one holds the whole file.
    for (const std::size_t length : {std::size_t{7}, kContent.size() + 5}) {
      Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      faults = c.faults;
      std::string buffer(length, '\0');
      const auto got = read_full(fd.get(), buffer.data(), buffer.size(), faulty);
      if (c.error != std::errc{}) {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, std::min(length, kContent.size()));
      EXPECT_EQ(buffer.substr(0, *got), kContent.substr(0, *got));
    }
  }
}

TEST(Files, AtomicSaveLeavesTheOldFileOrTheNewOneWhole) {
  struct SaveCase {
    const char* name;
    Faults faults;
    OnFailure on_failure;
    std::errc error;
    bool sibling_left;
  };
  const SaveCase cases[] = {
      {"plain", {}, OnFailure::keep_sibling, {}, false},
      {"interrupted and short",
       {.interrupted_opens = 2, .interrupted_writes = 2, .max_write = 3},
       OnFailure::discard_sibling,
       {},
       false},
      {"disk full, sibling kept", {.space = 5}, OnFailure::keep_sibling, std::errc::no_space_on_device, true},
      {"disk full, sibling discarded", {.space = 5}, OnFailure::discard_sibling, std::errc::no_space_on_device, false},
      {"flush fails", {.fsync_error = EIO}, OnFailure::discard_sibling, std::errc::io_error, false},
      {"rename fails", {.rename_error = EXDEV}, OnFailure::keep_sibling, std::errc::cross_device_link, true},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto target = dir / "x.xml";
    const auto sibling = dir / "x.xml.tmp";
    ASSERT_TRUE(write_private_file(target, "old"));
    // A link left at the sibling's name is replaced, never written through.
    std::filesystem::create_symlink(dir / "elsewhere", sibling);
    faults = c.faults;
    const auto saved = save_atomically(kContent, target, sibling, c.on_failure, faulty);
    if (c.error == std::errc{}) {
      EXPECT_TRUE(saved.has_value());
      EXPECT_EQ(read_file(target), kContent);
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error(), c.error) << saved.error().message();
      EXPECT_EQ(read_file(target), "old");
    }
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(sibling)), c.sibling_left);
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  }
}

}  // namespace
}  // namespace qmr::posix
