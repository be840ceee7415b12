// A download and a copy landing on their destination while the system refuses a call at
// one step or interrupts every call: the old destination stays whole (its bytes and its
// mode) until the new content is complete, the failure is told in the run's own words, and
// no temporary file stays behind.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-test/faulty_calls.hpp"
#include "qmr-transfer/download_steps.hpp"
#include "qmr-transfer/transfer.hpp"
#include "temp_folder.hpp"

namespace qmr::transfer {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::Fault;
using test::FaultyCalls;
using ::testing::IsEmpty;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kOld = "the old destination, every byte of it\n";
// More than one write of the sink, so that a failure can come after part of it went in.
const std::string kNew(300'000, 'n');
constexpr fs::perms kOldMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".hrf") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The name of a hidden temporary beside a destination, as the calls made in its folder give it.
bool hidden_temporary(std::string_view path) { return path.starts_with('.') && path.ends_with(".hrf"); }

BodyReader sending(const std::string& bytes) {
  return [bytes](FileSink& sink) -> std::expected<void, TransferFailure> {
    for (std::size_t at = 0; at < bytes.size(); at += 65'536) {
      if (auto written = sink.write(std::string_view(bytes).substr(at, 65'536)); !written) return written;
    }
    return {};
  };
}

// How the file gets to its destination in a case.
enum class Route {
  rename,       // a hidden file beside the destination, renamed over it
  copy,         // the folder refuses the hidden file: a file in the temporary folder, copied
  copy_direct,  // neither a hidden file nor a temporary folder: the destination written in place
};

struct Case {
  const char* what;
  Route route;
  std::vector<Fault> faults;
  bool interrupt_each = false;
  std::string error;  // empty: the file lands
};

TEST(LandingFaults, OldDestinationStaysWholeUntilTheNewOneIsComplete) {
  const Fault no_hidden_file{Call::openat, EACCES, 0, &hidden_temporary};
  const Case cases[] = {
      {"the disk fills at the first write",
       Route::rename,
       {{Call::write, ENOSPC}},
       false,
       "ERROR, No space left on device"},
      {"the disk fails at the third write", Route::rename, {{Call::write, EIO, 3}}, false, "ERROR, Input/output error"},
      {"no hidden file for want of space",
       Route::rename,
       {{Call::openat, ENOSPC, 0, &hidden_temporary}},
       false,
       "ERROR, No space left on device"},
      {"the rename is refused", Route::rename, {{Call::renameat, EXDEV}}, false, "ERROR, Copying file"},
      {"the rename fails on the disk", Route::rename, {{Call::renameat, EIO}}, false, "ERROR, Copying file"},
      // A bind-mounted destination: the copy takes the rename's place and lands the file.
      {"the rename is refused as busy", Route::rename, {{Call::renameat, EBUSY}}, false, ""},
      {"busy, and the copy finds no space",
       Route::rename,
       {{Call::renameat, EBUSY}, {Call::fallocate, ENOSPC}},
       false,
       "ERROR, Copying file"},
      {"interrupted at every call", Route::rename, {}, true, ""},
      {"copied, the disk fills in the temporary folder",
       Route::copy,
       {no_hidden_file, {Call::write, ENOSPC}},
       false,
       "ERROR, No space left on device"},
      {"copied, no space for the copy",
       Route::copy,
       {no_hidden_file, {Call::fallocate, ENOSPC}},
       false,
       "ERROR, Copying file"},
      {"copied, interrupted at every call", Route::copy, {no_hidden_file}, true, ""},
      {"in place, interrupted at every call", Route::copy_direct, {no_hidden_file}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path dest = dir / "out" / "dest.bin";
    write_file(dest, kOld);
    fs::permissions(dest, kOldMode);
    fs::create_directory(dir / "tmp");
    WorkItem item;
    if (c.route != Route::copy_direct) item.temp_folder = dir / "tmp";

    FaultyCalls faulty;
    for (const Fault& fault : c.faults) faulty.fail(fault);
    if (c.interrupt_each) faulty.interrupt_each_call();
    const auto fetched = fetch_to_destination(item, dest, "[1 / 1]", nullptr, sending(kNew), faulty.calls());

    EXPECT_EQ(fetched ? "" : failure_text(fetched.error()), c.error);
    EXPECT_GE(faulty.failed(), c.faults.empty() ? 0 : 1) << "a fault that never bit tests nothing";
    EXPECT_EQ(faulty.interrupted() > 10, c.interrupt_each);
    const std::string now = read_file(dest);
    EXPECT_TRUE(now == (c.error.empty() ? kNew : kOld)) << now.size() << " bytes";
    EXPECT_EQ(mode_of(dest), kOldMode);
    EXPECT_THAT(temporaries_in(dir / "out"), IsEmpty());
    EXPECT_THAT(temporaries_in(dir / "tmp"), IsEmpty());
  }
}

// A local copy onto a file that has another name in a folder that others may write goes
// through a hidden file renamed over it: a refusal at any of its steps leaves the old file.
TEST(LandingFaults, CopyByRenameKeepsTheOldFileOnEveryFailure) {
  const Case cases[] = {
      {"the disk fills",
       Route::rename,
       {{Call::write, ENOSPC}, {Call::copy_file_range, EXDEV}},
       false,
       "No space left on device"},
      {"the kernel copy fails", Route::rename, {{Call::copy_file_range, EIO}}, false, "Input/output error"},
      {"the length cannot be set", Route::rename, {{Call::ftruncate, EIO}}, false, "Input/output error"},
      {"the rename is refused", Route::rename, {{Call::renameat, EPERM}}, false, "Operation not permitted"},
      {"interrupted at every call", Route::rename, {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::all);
    write_file(dir / "source.bin", kNew);
    const fs::path dest = dir / "shared" / "dest.bin";
    write_file(dest, kOld);
    fs::permissions(dest, kOldMode);
    fs::create_hard_link(dest, dir / "shared" / "other-name.bin");

    FaultyCalls faulty;
    for (const Fault& fault : c.faults) faulty.fail(fault);
    if (c.interrupt_each) faulty.interrupt_each_call();
    CopyOptions options;
    options.sys = &faulty.calls();
    const auto copied = copy_file_contents(dir / "source.bin", dest, options);

    EXPECT_EQ(copied ? "" : copied.error().message(), c.error);
    EXPECT_GE(faulty.failed(), c.faults.empty() ? 0 : 1);
    EXPECT_TRUE(read_file(dest) == (c.error.empty() ? kNew : kOld));
    EXPECT_EQ(mode_of(dest), kOldMode);
    // The other name keeps the old content whatever happened: it was never written into.
    EXPECT_TRUE(read_file(dir / "shared" / "other-name.bin") == kOld);
    EXPECT_THAT(temporaries_in(dir / "shared"), IsEmpty());
  }
}

}  // namespace
}  // namespace qmr::transfer
