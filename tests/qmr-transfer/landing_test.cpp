// How a download lands on its destination, on real file systems that the tests make: a
// small tmpfs without a free inode or block, a file bind-mounted over the destination, a
// sticky folder shared with other users and their links, a second user for the service,
// and the leftovers of killed downloads. Mounting and changing users need root; where the
// test cannot, it is skipped with the reason.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-domain/ids.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-transfer/download_steps.hpp"
#include "temp_folder.hpp"

namespace qmr::transfer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The service's user where it must not be root, and another local user; neither needs an
// entry in /etc/passwd.
constexpr uid_t kService = 65534;
constexpr uid_t kOther = 4242;

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems and to act as other users"

// A tmpfs of its own at `at`, detached when the test ends.
class SmallDisk {
 public:
  SmallDisk(fs::path at, const std::string& options) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("qmr-test", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  std::string why_not() const { return std::strerror(error_); }
  fs::path operator/(const fs::path& name) const { return at_ / name; }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

// Takes every free inode (bounded: the disks here have a handful).
void take_every_inode(const fs::path& folder) {
  for (int i = 0; i < 10'000; ++i) {
    const posix::Fd fd(::open((folder / ("inode" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!fd.is_open()) return;
  }
}

// Takes every free block (bounded by the disk's size).
void take_every_block(const fs::path& folder) {
  const posix::Fd fd(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  const std::string chunk(4096, 'f');
  for (int i = 0; i < 100'000 && ::write(fd.get(), chunk.data(), chunk.size()) > 0; ++i) {
  }
}

// The body of a server that sends `bytes` in chunks as a download receives them.
BodyReader sending(const std::string& bytes) {
  return [bytes](FileSink& sink) -> std::expected<void, TransferFailure> {
    for (std::size_t at = 0; at < bytes.size(); at += 65'536) {
      if (auto written = sink.write(std::string_view(bytes).substr(at, 65'536)); !written) return written;
    }
    return {};
  };
}

// "ok" or the file's error text.
std::string fetch(const WorkItem& item, const fs::path& dest, const BodyReader& body) {
  const auto fetched = fetch_to_destination(item, dest, "[1 / 1]", nullptr, body);
  return fetched ? "ok" : failure_text(fetched.error());
}

// Runs `work` in a child process as `uid` (root stays root), for a service that is not
// root: its result comes back as text ("child failed: ..." when the child could not become
// that user, "still running after 10 s" when it hung and was killed).
std::string as_user(uid_t uid, const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "child failed: pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string result = "child failed: cannot change user";
    if (uid == 0 ||
        (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0)) {
      result = work();
    }
    (void)!::write(pipe_fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  pollfd readable{pipe_fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      result = "still running after 10 s";
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& name : names_in(folder)) {
    if (name.ends_with(".hrf")) names.push_back(name);
  }
  return names;
}

// A temporary of the downloads' own pattern, named as a download would name it.
std::string hidden_name() { return "." + domain::new_uuid() + ".hrf"; }

TEST(Landing, FullDiskFailsTheFileAndLeavesTheOldDestinationWhole) {
  SKIP_UNLESS_ROOT();
  const std::string old_bytes(60'000, 'o');
  const std::string new_bytes(200'000, 'n');
  struct Case {
    const char* what;
    const char* options;
    void (*fill)(const fs::path&);
    bool through_link;  // the destination is our own link onto the disk: the copy lands it
    std::string error;
  };
  const Case cases[] = {
      // Without an inode the hidden file cannot be made: no fallback that would truncate.
      {"no free inode", "size=128k,nr_inodes=8", &take_every_inode, false, "ERROR, No space left on device"},
      {"no free block", "size=256k", &take_every_block, false, "ERROR, No space left on device"},
      // The copy reserves the new size before it writes a byte.
      {"no free block, copied through a link", "size=256k", &take_every_block, true, "ERROR, Copying file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "tmp");
    SmallDisk disk(dir / "disk", c.options);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why_not();
    write_file(disk / "dest.bin", old_bytes);
    c.fill(disk / "");
    fs::path dest = disk / "dest.bin";
    if (c.through_link) {
      fs::create_symlink(dest, dir / "link.bin");
      dest = dir / "link.bin";
    }
    WorkItem item;
    item.temp_folder = dir / "tmp";
    EXPECT_EQ(fetch(item, dest, sending(new_bytes)), c.error);
    EXPECT_TRUE(read_file(disk / "dest.bin") == old_bytes) << read_file(disk / "dest.bin").size() << " bytes";
    EXPECT_THAT(temporaries_in(disk / ""), IsEmpty());
    EXPECT_THAT(names_in(dir / "tmp"), IsEmpty());
  }
}

TEST(Landing, CopyOntoTheDestinationEndsAtTheNewLength) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  fs::create_directory(dir / "tmp");
  SmallDisk disk(dir / "disk", "size=256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why_not();
  fs::create_symlink(disk / "dest.bin", dir / "link.bin");
  WorkItem item;
  item.temp_folder = dir / "tmp";
  // Shorter than the old file, then longer; the reservation goes back when the copy ends.
  for (const std::string& bytes : {std::string(150'000, 'o'), std::string(1'000, 's'), std::string(200'000, 'l')}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(fetch(item, dir / "link.bin", sending(bytes)), "ok");
    EXPECT_TRUE(read_file(disk / "dest.bin") == bytes) << read_file(disk / "dest.bin").size() << " bytes";
  }
}

TEST(Landing, RefusedRenameOrFolderLandsByCopy) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* what;
    uid_t service;
    // Makes the destination (and what stands about it) in the folder `dir`.
    std::function<void(const TempDir& dir, const fs::path& dest)> prepare;
    uid_t dest_owner;
  };
  const Case cases[] = {
      {"the folder refuses new files", kService,
       [](const TempDir&, const fs::path& dest) {
         ::chmod(dest.parent_path().c_str(), 0755);
         ::chown(dest.c_str(), kService, kService);
       },
       kService},
      {"another user's file in a sticky folder", kService,
       [](const TempDir&, const fs::path& dest) {
         ::chmod(dest.parent_path().c_str(), 01777);
         ::chown(dest.c_str(), kOther, kOther);
         ::chmod(dest.c_str(), 0666);
       },
       kOther},
      {"a file bind-mounted over the destination", 0,
       [](const TempDir& dir, const fs::path& dest) {
         write_file(dir / "bound.bin", "old");
         if (::mount((dir / "bound.bin").c_str(), dest.c_str(), nullptr, MS_BIND, nullptr) != 0) {
           throw std::runtime_error(std::string("bind mount: ") + std::strerror(errno));
         }
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directory(dir / "tmp");
    ::chmod((dir / "tmp").c_str(), 01777);
    fs::create_directory(dir / "in");
    const fs::path dest = dir / "in" / "dest.bin";
    write_file(dest, "old");
    // A bind mount must go before its folder can.
    struct Unmount {
      fs::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{dest};
    try {
      c.prepare(dir, dest);
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
    WorkItem item;
    item.temp_folder = dir / "tmp";
    const std::string bytes(150'000, 'n');
    const auto run = [&] { return fetch(item, dest, sending(bytes)); };
    EXPECT_EQ(c.service == 0 ? run() : as_user(c.service, run), "ok");
    EXPECT_TRUE(read_file(dest) == bytes) << read_file(dest).size() << " bytes";
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.dest_owner);
    EXPECT_THAT(temporaries_in(dir / "in"), IsEmpty());
    EXPECT_THAT(names_in(dir / "tmp"), IsEmpty());
    if (c.service == 0) {
      EXPECT_TRUE(read_file(dir / "bound.bin") == bytes);
    }
  }
}

TEST(Landing, LinksOfOthersInSharedFoldersAreNotFollowed) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* what;
    mode_t folder_mode;
    uid_t folder_owner;
    std::vector<std::pair<std::string, uid_t>> links;  // "name>target" (target in the victim folder or a link)
    std::string dest;                                  // in the shared folder
    std::string refused;                               // the link named in the error, or "" when written
  };
  const Case cases[] = {
      {"another user's link", 01777, 0, {{"report.pdf>victim/precious", kOther}}, "report.pdf", "report.pdf"},
      {"another user's link as a folder", 01777, 0, {{"out>victim", kOther}}, "out/new.txt", "out"},
      {"our link onto another user's link",
       01777,
       0,
       {{"theirs>victim/precious", kOther}, {"mine>shared/theirs", 0}},
       "mine",
       "theirs"},
      {"our own link", 01777, 0, {{"mine>victim/precious", 0}}, "mine", ""},
      {"the sticky folder owner's link", 01777, kOther, {{"owners>victim/precious", kOther}}, "owners", "owners"},
      {"another user's link in a folder without the sticky bit",
       0777,
       0,
       {{"open>victim/precious", kOther}},
       "open",
       "open"},
      {"another user's link in their own folder", 0755, kOther, {{"own>victim/precious", kOther}}, "own", "own"},
      {"another user's link in a folder their group may write",
       0775,
       0,
       {{"group>victim/precious", kOther}},
       "group",
       "group"},
      {"another user's link in a folder only we may write", 0755, 0, {{"kept>victim/precious", kOther}}, "kept", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "tmp");
    write_file(dir / "victim" / "precious", "precious");
    fs::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), c.folder_mode);
    ::chown((dir / "shared").c_str(), c.folder_owner, c.folder_owner);
    for (const auto& [spec, owner] : c.links) {
      const auto arrow = spec.find('>');
      const fs::path link = dir / "shared" / spec.substr(0, arrow);
      fs::create_symlink(dir / spec.substr(arrow + 1), link);
      ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
    }
    WorkItem item;
    item.temp_folder = dir / "tmp";
    const std::string result = fetch(item, dir / "shared" / c.dest, sending("planted"));
    if (c.refused.empty()) {
      EXPECT_EQ(result, "ok");
      EXPECT_EQ(read_file(dir / "victim" / "precious"), "planted");
    } else {
      EXPECT_EQ(result, "ERROR, Not following " + (dir / "shared" / c.refused).string() +
                            ": a symbolic link of another user in a shared folder");
      EXPECT_EQ(read_file(dir / "victim" / "precious"), "precious");
      EXPECT_THAT(names_in(dir / "victim"), ElementsAre("precious"));
    }
    EXPECT_THAT(names_in(dir / "tmp"), IsEmpty());
  }
}

// A FIFO of another user, that every user may write, where a download lands in a shared
// folder: it is replaced where the service may rename over it (root), and refused at once
// where the landing must write into it; never waited on.
TEST(Landing, FifoAtTheDestinationInASharedFolderIsNotWaitedOn) {
  SKIP_UNLESS_ROOT();
  for (const uid_t service : {uid_t{0}, kService}) {
    SCOPED_TRACE(service == 0 ? "as root" : "as another user");
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    for (const char* folder : {"tmp", "shared"}) {
      fs::create_directory(dir / folder);
      ::chmod((dir / folder).c_str(), 01777);
    }
    const fs::path dest = dir / "shared" / "report.bin";
    ASSERT_EQ(::mkfifo(dest.c_str(), 0666), 0);
    ::chmod(dest.c_str(), 0666);
    ASSERT_EQ(::chown(dest.c_str(), kOther, kOther), 0);
    WorkItem item;
    item.temp_folder = dir / "tmp";
    const std::string result = as_user(service, [&] { return fetch(item, dest, sending("data")); });
    struct stat st {};
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    if (service == 0) {
      EXPECT_EQ(result, "ok");
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_file(dest), "data");
    } else {
      EXPECT_EQ(result, "ERROR, the destination is a FIFO, not a regular file");
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_THAT(temporaries_in(dir / "shared"), IsEmpty());
    EXPECT_THAT(names_in(dir / "tmp"), IsEmpty());
  }
}

// Whether some open file description holds a lock on `path` (flock).
bool is_held(const fs::path& path) {
  const posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.is_open() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Deleting the destination first takes the name as it stands: a link there goes, and the
// file it led to (with its other names, owner and mode) stays as it was.
TEST(Landing, DeletingTheDestinationFirstRemovesALinkNotWhatItLeadsTo) {
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative link" : "absolute link");
    TempDir dir;
    fs::create_directory(dir / "in");
    fs::create_directory(dir / "elsewhere");
    write_file(dir / "elsewhere" / "kept.bin", "old");
    fs::create_hard_link(dir / "elsewhere" / "kept.bin", dir / "elsewhere" / "other-name.bin");
    fs::create_symlink(relative ? fs::path("../elsewhere/kept.bin") : dir / "elsewhere" / "kept.bin",
                       dir / "in" / "link.bin");
    WorkItem item;
    item.delete_dest_first = true;
    EXPECT_EQ(fetch(item, dir / "in" / "link.bin", sending("new")), "ok");
    EXPECT_FALSE(fs::is_symlink(dir / "in" / "link.bin"));
    EXPECT_EQ(read_file(dir / "in" / "link.bin"), "new");
    EXPECT_EQ(read_file(dir / "elsewhere" / "kept.bin"), "old");
    EXPECT_EQ(fs::hard_link_count(dir / "elsewhere" / "kept.bin"), 2u);
  }
}

TEST(Landing, TemporaryIsHeldWhileItIsWritten) {
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "in the temporary folder" : "beside the destination");
    TempDir dir;
    fs::create_directory(dir / "tmp");
    fs::create_directory(dir / "in");
    fs::path dest = dir / "in" / "f.bin";
    if (through_link) {
      fs::create_symlink(dir / "real.bin", dir / "in" / "link.bin");
      dest = dir / "in" / "link.bin";
    }
    const fs::path where = through_link ? dir / "tmp" : dir / "in";
    std::vector<bool> held;
    WorkItem item;
    item.temp_folder = dir / "tmp";
    const std::string result = fetch(item, dest, [&](FileSink& sink) {
      for (const auto& name : temporaries_in(where)) held.push_back(is_held(where / name));
      return sink.write(std::string_view("data"));
    });
    EXPECT_EQ(result, "ok");
    EXPECT_THAT(held, ElementsAre(true));
    EXPECT_EQ(read_file(dest), "data");
  }
}

TEST(Landing, LeftoversOfKilledDownloadsGoAtTheNextRunThatWritesThere) {
  TempDir dir;
  fs::create_directory(dir / "in");
  const std::string stale = hidden_name();
  const std::string stale_plain = domain::new_uuid() + ".hrf";
  const std::string held = hidden_name();
  const std::string not_ours = ".report.hrf";
  for (const auto& name : {stale, stale_plain, held, not_ours}) write_file(dir / "in" / name, "partial");
  fs::create_symlink(dir / "in" / not_ours, dir / "in" / hidden_name());  // a link of the pattern: not a file
  // Another instance is still writing this one.
  const posix::Fd holder(::open((dir / "in" / held).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  const auto before = names_in(dir / "in");
  // A run is a thread of its own.
  std::string result;
  std::thread run([&] {
    WorkItem item;
    result = fetch(item, dir / "in" / "f.bin", sending("new"));
  });
  run.join();
  EXPECT_EQ(result, "ok");
  // Only the hidden form is a download's beside its destination: a plain one is someone's file.
  std::vector<std::string> expected;
  for (const auto& name : before) {
    if (name != stale) expected.push_back(name);
  }
  expected.push_back("f.bin");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir / "in"), expected);
  EXPECT_EQ(read_file(dir / "in" / held), "partial");
}

TEST(Landing, LeftoversOfOtherUsersStay) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  fs::create_directory(dir / "in");
  const std::string theirs = hidden_name();
  write_file(dir / "in" / theirs, "partial");
  ASSERT_EQ(::chown((dir / "in" / theirs).c_str(), kOther, kOther), 0);
  std::thread run([&] { EXPECT_EQ(fetch(WorkItem{}, dir / "in" / "f.bin", sending("new")), "ok"); });
  run.join();
  EXPECT_THAT(names_in(dir / "in"), ElementsAre(theirs, "f.bin"));
}

}  // namespace
}  // namespace qmr::transfer
