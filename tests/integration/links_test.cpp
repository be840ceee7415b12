// The real executable, run as root, against a second local user that the test makes (and
// removes): that user's symbolic and hard links in folders they may write, as the
// destination, on the way to it, and as a wildcard source's folder, and that user swapping
// a destination between a file and a link while a job copies onto it, with the kernel's
// own protection for such links turned off (and put back). Without root, or where the
// kernel's settings cannot be changed, the tests are skipped with the reason.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-config/config.hpp"
#include "qmr-config/paths.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/http_request.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/names.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/qmr_server.hpp"
#include "qmr-test/server_test.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/transfer.hpp"
#include "qmr-test/wait.hpp"

namespace qmr {
namespace {

using namespace test::names;

const std::string kSecret = "root secret";

// A local user made for the test with useradd, removed with userdel at the end.
class OtherUser {
 public:
  OtherUser() : name_(fmt::format("qmrt{}", ::getpid())) {
    const std::string add = fmt::format("useradd -M -N -r -s /usr/sbin/nologin {} >/dev/null 2>&1", name_);
    if (std::system(add.c_str()) != 0) return;
    made_ = true;
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~OtherUser() {
    if (made_) (void)std::system(fmt::format("userdel {} >/dev/null 2>&1", name_).c_str());
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  bool made() const { return made_ && uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs `work` in a child process with this user's ids; its pid.
  template <typename Work>
  pid_t start(Work&& work) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(2);
      ::_exit(work() ? 0 : 1);
    }
    return pid;
  }
  // Runs `work` as this user and waits for it: whether it succeeded.
  template <typename Work>
  bool run(Work&& work) const {
    const pid_t pid = start(std::forward<Work>(work));
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A kernel setting under /proc/sys set for the test and put back when it ends, however it ends.
class KernelSetting {
 public:
  KernelSetting(fs::path file, const std::string& value) : file_(std::move(file)) {
    old_ = test::read_file(file_);
    if (old_.empty()) return;
    test::write_file(file_, value);
    set_ = test::read_file(file_).starts_with(value);
  }
  ~KernelSetting() {
    if (!old_.empty()) test::write_file(file_, old_);
  }
  KernelSetting(const KernelSetting&) = delete;
  KernelSetting& operator=(const KernelSetting&) = delete;
  bool set() const { return set_; }

 private:
  fs::path file_;
  std::string old_;
  bool set_ = false;
};

class OtherUsersLinks : public test::ServerTest {
 protected:
  OtherUser other;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second user and to run the service as root";
    if (!other.made()) GTEST_SKIP() << "useradd could not make a second user";
    // The other user must reach the folders the test gives them.
    ::chmod(dir.path().c_str(), 0755);
    test::write_file(dir / "in" / "a.txt", "alpha");
    test::write_file(dir / "secret.txt", kSecret);
    ::chmod((dir / "secret.txt").c_str(), 0600);
    fs::create_directory(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    test::write_file(dir / "private" / "key.txt", kSecret);
    ::chmod((dir / "private" / "key.txt").c_str(), 0600);
  }

  // A folder of the other user's (mode 0755), or root's that their group may write.
  fs::path their_folder(const std::string& name, bool group_writable = false) const {
    const fs::path folder = dir / name;
    fs::create_directory(folder);
    if (group_writable) {
      ::chown(folder.c_str(), 0, other.gid());
      ::chmod(folder.c_str(), 0775);
    } else {
      ::chown(folder.c_str(), other.uid(), other.gid());
      ::chmod(folder.c_str(), 0755);
    }
    return folder;
  }

  // A symbolic link made by the other user.
  void their_link(const fs::path& target, const fs::path& link) const {
    ASSERT_TRUE(other.run([&] { return ::symlink(target.c_str(), link.c_str()) == 0; })) << link;
  }

  // The server is stopped before the user goes.
  void TearDown() override { server.reset(); }

  static domain::Job copy_job(const std::string& id, const std::string& source, const std::string& dest,
                              int copies = 1) {
    domain::Job job = test::server::never_due_copy(id, "Copy " + id, source, dest);
    for (int i = 1; i < copies; ++i) job.transfers.push_back(job.transfers[0]);
    return job;
  }

  void start(const std::vector<domain::Job>& jobs) {
    ASSERT_NO_FATAL_FAILURE(write_config(jobs));
    test::ServerTest::start();
  }

  // Starts the job and waits for the end of its run: its job log.
  std::string run_to_end(const std::string& id, std::chrono::milliseconds limit = 60s) {
    const auto started =
        test::http_request(port, "POST", "/api/command", fmt::format(R"({{"cmd":"run_now","id":"{}"}})", id), 60s);
    EXPECT_TRUE(started && started->status == 200);
    const fs::path log = paths.job_log_file(id);
    EXPECT_TRUE(
        test::eventually([&] { return test::read_file(log).find("COPY FILE END") != std::string::npos; }, limit))
        << test::read_file(log);
    return test::read_file(log);
  }

  static std::string refused(const fs::path& link) {
    return "ERROR, Not following " + link.string() + ": a symbolic link of another user in a shared folder";
  }
};

TEST_F(OtherUsersLinks, TheirLinksInFoldersTheyMayWriteAreNotFollowed) {
  const fs::path own = their_folder("own");
  their_link(dir / "secret.txt", own / "out.txt");
  const fs::path group = their_folder("group", true);
  their_link(dir / "secret.txt", group / "out.txt");
  const fs::path folder = their_folder("folder");
  their_link(dir / "private", folder / "sub");
  // A wildcard source whose folder is their link to a private folder of root's, copied
  // into a file they made and may read.
  const fs::path source = their_folder("source");
  their_link(dir / "private", source / "in");
  ASSERT_TRUE(other.run([&] { return ::creat((source / "got.txt").c_str(), 0666) >= 0; }));
  const std::string a = (dir / "in" / "a.txt").string();
  start({copy_job("own", a, (own / "out.txt").string()), copy_job("group", a, (group / "out.txt").string()),
         copy_job("folder", a, (folder / "sub" / "key.txt").string()),
         copy_job("wildcard", (source / "in" / "*.txt").string(), (source / "got.txt").string())});

  EXPECT_THAT(run_to_end("own"), HasSubstr(refused(own / "out.txt")));
  EXPECT_THAT(run_to_end("group"), HasSubstr(refused(group / "out.txt")));
  EXPECT_THAT(run_to_end("folder"), HasSubstr(refused(folder / "sub")));
  EXPECT_THAT(run_to_end("wildcard"), HasSubstr(refused(source / "in")));
  EXPECT_EQ(test::read_file(dir / "secret.txt"), kSecret);
  EXPECT_EQ(test::read_file(dir / "private" / "key.txt"), kSecret);
  EXPECT_EQ(test::read_file(source / "got.txt"), "");
}

// Their hard link to a file of root's, where the kernel lets anyone link any file: the copy
// replaces their name with a new file and leaves root's file as it was.
TEST_F(OtherUsersLinks, TheirHardLinkIsReplacedNotWrittenThrough) {
  const KernelSetting hardlinks("/proc/sys/fs/protected_hardlinks", "0");
  if (!hardlinks.set()) GTEST_SKIP() << "cannot set fs.protected_hardlinks to 0 here";
  const fs::path own = their_folder("own");
  ASSERT_TRUE(other.run([&] { return ::link((dir / "secret.txt").c_str(), (own / "out.txt").c_str()) == 0; }));
  start({copy_job("hard", (dir / "in" / "a.txt").string(), (own / "out.txt").string())});

  EXPECT_THAT(run_to_end("hard"), Not(HasSubstr("ERROR")));
  EXPECT_EQ(test::read_file(dir / "secret.txt"), kSecret);
  EXPECT_EQ(test::read_file(own / "out.txt"), "alpha");
  struct stat st {};
  ASSERT_EQ(::stat((own / "out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  // It keeps what the name had: root's file, readable by root alone.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the copy's own is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(own), fs::directory_iterator()), 1);
}

// The other user swaps their destination in a sticky shared folder between a file and a link
// to root's secret, 4,000 times, while a job copies onto it 400 times: the secret is never
// written.
TEST_F(OtherUsersLinks, SwappingTheDestinationNeverWritesThroughTheLink) {
  const KernelSetting symlinks("/proc/sys/fs/protected_symlinks", "0");
  if (!symlinks.set()) GTEST_SKIP() << "cannot set fs.protected_symlinks to 0 here";
  // A folder like /tmp, where a check of the link before the open is not enough alone.
  const fs::path own = dir / "race";
  fs::create_directory(own);
  ::chmod(own.c_str(), 01777);
  const fs::path out = own / "out.txt";
  ASSERT_TRUE(other.run([&] { return ::creat(out.c_str(), 0666) >= 0; }));
  start({copy_job("race", (dir / "in" / "a.txt").string(), out.string(), 400)});

  const pid_t swapper = other.start([&] {
    const fs::path link = own / ".link";
    const fs::path file = own / ".file";
    for (int i = 0; i < 4'000; ++i) {
      if (i % 2 == 0) {
        if (::symlink((dir / "secret.txt").c_str(), link.c_str()) != 0) return false;
        if (::rename(link.c_str(), out.c_str()) != 0) return false;
      } else {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) return false;
        ::close(fd);
        if (::rename(file.c_str(), out.c_str()) != 0) return false;
      }
      // Spread over the run, whose copies come 30 ms apart.
      ::usleep(2'000);
    }
    return true;
  });
  ASSERT_GT(swapper, 0);
  // Ended by its pid should the test stop before it ends.
  struct Reap {
    pid_t pid;
    int status = 0;
    ~Reap() {
      if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
    }
  } reap{swapper};
  const std::string log = run_to_end("race", 180s);
  ASSERT_EQ(::waitpid(swapper, &reap.status, 0), swapper);
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(reap.status) && WEXITSTATUS(reap.status) == 0);
  EXPECT_EQ(test::read_file(dir / "secret.txt"), kSecret);
  EXPECT_THAT(log, Not(HasSubstr("Too many levels")));
}

}  // namespace
}  // namespace qmr
