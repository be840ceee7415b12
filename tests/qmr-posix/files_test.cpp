/*
 * Tests the whole-buffer read and write helpers, regular-file opening, exclusive creation and
 * atomic save against a table of injected system-call faults. Each case assigns the global faults
 * record just before the call under test. The faulty SystemCalls table reads that record: its
 * open, read, write, fsync and rename entries fail, interrupt or shorten the call, and otherwise
 * hand it on to real_calls(). Every other entry is the real function. Each case builds a fresh
 * TempDir, so no file passes from one case to the next, and on success the bytes on disk are read
 * back.
 */
#include "qmr-posix/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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
  // When set, every write that gets past the interrupt counter returns 0, so it neither fails nor
  // makes progress.
  bool writes_take_nothing = false;
  // The count goes down by each byte really written, and a longer request is cut to what is left.
  // With space 10 and max_write 4 the writes take 4, then 4, then 2, and the next one fails.
  std::size_t space = SIZE_MAX;  // bytes the disk takes before writes fail with ENOSPC
  int read_error = 0;            // errno of every read
  int fsync_error = 0;           // errno of the first fsync
  int rename_error = 0;          // errno of every rename
};
// Shared by every lambda in faulty. The fixture's own ::open calls never go through it, so only
// the calls given faulty see these settings.
Faults faults;

// Sets errno and returns -1, the failure form of every wrapped call, so the code under test sees
// the same signal as from a real failing call.
int fail(int err) {
  errno = err;
  return -1;
}

// Designated initializers must follow the member order of SystemCalls. Only open, read, write,
// fsync and rename can be faulted; unlink is wrapped but always passes the call on.
const SystemCalls faulty{
    .open =
        [](const char* path, int flags, mode_t mode) {
          // The counter is decremented only while it is positive. interrupted_opens = 2 fails the
          // first two opens with EINTR and lets the third through, and a zero counter is left
          // untouched.
          if (faults.interrupted_opens > 0 && faults.interrupted_opens--) return fail(EINTR);
          return real_calls().open(path, flags, mode);
        },
    .read = [](int fd, void* buffer, std::size_t length) -> ssize_t {
      // read_error wins over every other setting and is never cleared, so a retrying reader sees
      // the same error on each attempt.
      if (faults.read_error != 0) return fail(faults.read_error);
      if (faults.interrupted_reads > 0 && faults.interrupted_reads--) return fail(EINTR);
      // Shortening the request forces the caller to loop. With max_read 3, the 35 bytes of
      // kContent take twelve reads, and the last of them returns 2.
      if (faults.max_read != 0 && length > faults.max_read) length = faults.max_read;
      return real_calls().read(fd, buffer, length);
    },
    .write = [](int fd, const void* data, std::size_t length) -> ssize_t {
      if (faults.interrupted_writes > 0 && faults.interrupted_writes--) return fail(EINTR);
      if (faults.writes_take_nothing) return 0;
      // Space is checked before the caps. Once it reaches zero, every further write fails with
      // ENOSPC instead of being shortened to nothing.
      if (faults.space == 0) return fail(ENOSPC);
      if (faults.max_write != 0 && length > faults.max_write) length = faults.max_write;
      // A write can land partly, as on a filling disk. With space 5, the first write takes 5 of
      // the 35 bytes and the next fails with ENOSPC.
      if (length > faults.space) length = faults.space;
      const ssize_t n = real_calls().write(fd, data, length);
      // Only bytes really written are counted, so an error or a zero return leaves space as it
      // was.
      if (n > 0) faults.space -= static_cast<std::size_t>(n);
      return n;
    },
    .fsync =
        [](int fd) {
          // std::exchange clears the error as it reads it. Only the first fsync fails, and any
          // later fsync reaches the real call.
          if (const int err = std::exchange(faults.fsync_error, 0); err != 0) return fail(err);
          return real_calls().fsync(fd);
        },
    .rename =
        [](const char* from, const char* to) {
          // Every rename fails while rename_error is set.
          if (faults.rename_error != 0) return fail(faults.rename_error);
          return real_calls().rename(from, to);
        },
    .unlink = [](const char* path) { return real_calls().unlink(path); },
    .openat = real_calls().openat,
    .fstatat = real_calls().fstatat,
    .readlinkat = real_calls().readlinkat,
    .mkdirat = real_calls().mkdirat,
    .renameat = real_calls().renameat,
    .unlinkat = real_calls().unlinkat,
    .fstat = real_calls().fstat,
    .ftruncate = real_calls().ftruncate,
    .fchmod = real_calls().fchmod,
    .fchown = real_calls().fchown,
    .fallocate = real_calls().fallocate,
    .flock = real_calls().flock,
    .fcntl = real_calls().fcntl,
    .lseek = real_calls().lseek,
    .copy_file_range = real_calls().copy_file_range,
    .utimensat = real_calls().utimensat,
    .link = real_calls().link,
};

// At 35 bytes it is longer than every cap, space limit and short buffer used below, so each
// faulted case needs several calls or runs out of room part way.
const std::string kContent = "the whole content, every byte of it";

struct Case {
  const char* name;
  Faults faults;
  std::errc error;  // std::errc{} when the call succeeds
};

// write_all must retry after EINTR and after short writes. It must stop with ENOSPC when the disk
// is full, and with io_error when a write returns 0.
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
    // The file is opened with the real ::open, and the faults of the case are installed only
    // afterwards.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    // Copying the whole record also resets every counter and limit left by the previous case.
    faults = c.faults;
    const auto written = write_all(fd.get(), kContent, faulty);
    if (c.error == std::errc{}) {
      // The streamed written.error() is evaluated only when the expectation fails, that is, only
      // when written holds an error.
      EXPECT_TRUE(written.has_value()) << written.error().message();
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), c.error) << written.error().message();
    }
    // A failed write may leave a prefix in the file (10 bytes in the disk-full row), so the
    // content is read back only after a success.
    if (written) {
      EXPECT_EQ(read_file(path), kContent);
    }
  }
}

// read_all must collect the file up to EOF through interrupted and short reads. read_full must
// fill a buffer or stop at EOF. Both must give up on a read error that persists.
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
      // Each read opens a fresh descriptor, so every case starts at offset 0.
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
      // With a failing read there is no count to check, and continue moves on to the next length.
      if (c.error != std::errc{}) {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value());
      // min(7, 35) is 7 and min(40, 35) is 35. A count below the buffer length means only that EOF
      // came first.
      EXPECT_EQ(*got, std::min(length, kContent.size()));
      EXPECT_EQ(buffer.substr(0, *got), kContent.substr(0, *got));
    }
  }
}

// open_regular_file, given faulty, and open_regular, given the real calls, must agree on every
// row. O_NOFOLLOW makes a link at the name fail with ELOOP, hence too_many_symbolic_link_levels in
// the link row.
TEST(Files, OpenRegularFileRefusesWhatIsNoRegularFile) {
  struct OpenCase {
    const char* name;
    // Builds what stands at the name. It also gets the folder, so a link can point at a file
    // beside the name.
    void (*make)(const std::filesystem::path& at, const std::filesystem::path& dir);
    std::error_condition error;  // empty when the open succeeds
  };
  const OpenCase cases[] = {
      {"regular file", [](const auto& at, const auto&) { ASSERT_TRUE(write_private_file(at, kContent)); }, {}},
      {"missing", [](const auto&, const auto&) {}, std::errc::no_such_file_or_directory},
      {"folder", [](const auto& at, const auto&) { std::filesystem::create_directory(at); }, std::errc::is_a_directory},
      // Opened without O_NONBLOCK this would wait for a writer for ever.
      {"fifo", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       not_regular_file().default_error_condition()},
      {"link, not followed",
       [](const auto& at, const auto& dir) {
         ASSERT_TRUE(write_private_file(dir / "real", kContent));
         std::filesystem::create_symlink(dir / "real", at);
       },
       std::errc::too_many_symbolic_link_levels},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "in";
    c.make(path, dir.path());
    // Two EINTR opens per case check that open_regular_file retries. open_regular is passed no
    // SystemCalls table.
    faults = {.interrupted_opens = 2};
    auto file = open_regular_file(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0, faulty);
    const auto fd = open_regular(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // An error_condition converts to true only when it holds a nonzero value, so the regular-file
    // row with {} falls through to the success checks.
    if (c.error) {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error(), c.error) << file.error().message();
      ASSERT_FALSE(fd.has_value());
      EXPECT_EQ(fd.error(), c.error);
      continue;
    }
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(fd.has_value());
    // The status is the opened file's own, as a caller telling files apart needs it.
    struct stat named {};
    // stat follows the name afresh. An equal st_ino shows the status belongs to the same file that
    // was opened, and st_size must match the 35 bytes written.
    ASSERT_EQ(::stat(path.c_str(), &named), 0);
    EXPECT_EQ(file->status.st_ino, named.st_ino);
    EXPECT_EQ(file->status.st_size, static_cast<off_t>(kContent.size()));
    EXPECT_EQ(read_all(file->fd.get()), kContent);
  }
}

// create_exclusive must refuse to write through a link left at the name unless it is told to
// replace it. When it replaces, the link's target must never appear.
TEST(Files, ExclusiveCreationNeverWritesThroughWhatWasLeft) {
  enum class Left { nothing, link, folder };
  struct CreateCase {
    const char* name;
    Left left;
    Leftover leftover;
    std::errc error;
  };
  const CreateCase cases[] = {
      {"nothing at the name", Left::nothing, Leftover::keep, {}},
      {"link kept", Left::link, Leftover::keep, std::errc::file_exists},
      {"link replaced", Left::link, Leftover::replace, {}},
      // The reason is the removal's, not that something stands there.
      {"folder that cannot be replaced", Left::folder, Leftover::replace, std::errc::is_a_directory},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "out";
    // The link points at a name that does not exist, so a create that followed it would make
    // dir/elsewhere, which the final check forbids.
    if (c.left == Left::link) std::filesystem::create_symlink(dir / "elsewhere", path);
    if (c.left == Left::folder) std::filesystem::create_directory(path);
    // symlink_status does not follow links, so before records a link as a link. A failed call must
    // leave that same type behind.
    const auto before = std::filesystem::symlink_status(path).type();
    faults = {.interrupted_opens = 1};
    auto fd = create_exclusive(path, 0600, c.leftover, faulty);
    if (c.error == std::errc{}) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      // Writing through the returned descriptor and reading the name back shows that the
      // descriptor is the file at path.
      ASSERT_TRUE(write_all(fd->get(), kContent).has_value());
      EXPECT_EQ(read_file(path), kContent);
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
    } else {
      ASSERT_FALSE(fd.has_value());
      EXPECT_EQ(fd.error(), c.error) << fd.error().message();
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  }
}

// Each row checks that a failure of the write, the flush or the rename leaves the target holding
// "old". The sibling must remain afterwards only as sibling_left says.
TEST(Files, AtomicSaveLeavesTheOldFileOrTheNewOneWhole) {
  struct SaveCase {
    const char* name;
    Faults faults;
    OnFailure on_failure;
    std::errc error;
    // True only for the keep_sibling rows that fail. It counts anything, file or link, left at the
    // sibling's name.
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
    // The old content must survive every failing row.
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
    // symlink_status is passed to exists, so a dangling link at the sibling's name still counts as
    // left.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(sibling)), c.sibling_left);
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  }
}

}  // namespace
}  // namespace qmr::posix
