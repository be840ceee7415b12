// Where the real executable lands its files: another user's FIFO and link where a copy
// writes in a shared folder, the leftovers of killed downloads in the temporary folder and
// beside a destination, and a download onto a full disk.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qmr-domain/job.hpp"
#include "qmr-test/env_override.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/wait.hpp"

#include "engine_files_fixture.hpp"

namespace qmr {
namespace {

using namespace engine_files;

// In a sticky folder that every user may write, as root: another user's FIFO as a copy's
// destination ends the run at once with what it is (the job is not held "Copying...." for
// ever, and gets its retry), another user's link is not written through, and a private file
// copied to a new name stays private.
TEST_F(EngineFiles, CopiesInASharedFolderRefuseOtherUsersFifosAndLinksAndKeepFilesPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave files as another user";
  constexpr uid_t kOther = 1234;
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkfifo((shared / "fifo.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((shared / "fifo.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chown((shared / "fifo.txt").c_str(), kOther, kOther), 0);
  test::write_file(dir / "victim.txt", "victim");
  fs::create_symlink(dir / "victim.txt", shared / "report.txt");
  ASSERT_EQ(::lchown((shared / "report.txt").c_str(), kOther, kOther), 0);
  test::write_file(dir / "in" / "private.txt", "private");
  ASSERT_EQ(::chmod((dir / "in" / "private.txt").c_str(), 0600), 0);

  domain::Job fifo = copy_job("fifo", "fifo.txt");
  fifo.transfers[0].dest = (shared / "fifo.txt").string();
  fifo.max_retry = 1;
  fifo.retry_wait = 1000;
  domain::Job link = copy_job("link", "report.txt");
  link.transfers[0].dest = (shared / "report.txt").string();
  domain::Job private_copy = copy_job("private", "copied.txt");
  private_copy.transfers[0].source = (dir / "in" / "private.txt").string();
  private_copy.transfers[0].dest = (shared / "copied.txt").string();
  write_config({fifo, link, private_copy});
  start();

  run_to_end("fifo", paths.job_log_file("fifo"));
  EXPECT_THAT(test::read_file(paths.job_log_file("fifo")),
              HasSubstr("ERROR, the destination is a FIFO, not a regular file"));
  EXPECT_TRUE(test::eventually([&] {
    return log_lines(snapshot(port), "AUTOMATIC COPY FILE [", "] Copy fifo.txt") == 1;
  })) << snapshot(port).dump();

  run_to_end("link", paths.job_log_file("link"));
  EXPECT_THAT(test::read_file(paths.job_log_file("link")),
              HasSubstr("ERROR, Not following " + (shared / "report.txt").string() +
                        ": a symbolic link of another user in a shared folder"));
  EXPECT_EQ(test::read_file(dir / "victim.txt"), "victim");

  run_to_end("private", paths.job_log_file("private"));
  EXPECT_EQ(test::read_file(shared / "copied.txt"), "private");
  struct stat st {};
  ASSERT_EQ(::stat((shared / "copied.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What downloads of a killed instance left in the temporary folder goes when the engine
// starts; what a running download holds, and whatever is not of the downloads' pattern, stays.
TEST_F(EngineFiles, StartRemovesUnheldDownloadTemporaries) {
  const fs::path temp = dir / "system-temp";
  const std::string stale = domain::new_job_id() + ".hrf";
  const std::string held = domain::new_job_id() + ".hrf";
  // The hidden form is made only beside a destination: in the temporary folder it is not ours.
  const std::string hidden = "." + domain::new_job_id() + ".hrf";
  for (const auto& name : {stale, held, hidden, std::string("other.hrf")}) test::write_file(temp / name, "partial");
  const int holder = ::open((temp / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  write_config({});
  {
    const test::EnvOverride tmpdir{"TMPDIR", temp.string()};
    start();
  }
  const auto log_file = service_log_file(paths);
  EXPECT_TRUE(test::eventually([&] { return test::read_file(log_file).find("START") != std::string::npos; }));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(temp)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(held, hidden, "other.hrf"));
  ::close(holder);
}

// A download whose destination lies on a disk without a free inode: the job log says why the
// file failed and the old file stays as it was (the hidden file cannot be made, and no
// copy that would empty the old one first is tried instead).
TEST_F(EngineFiles, DownloadOntoAFullDiskKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  if (::mount("qmr-test", disk.c_str(), "tmpfs", 0, "size=128k,nr_inodes=8") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string old_bytes(60'000, 'o');
  test::write_file(disk / "dest.bin", old_bytes);
  for (int i = 0; i < 100; ++i) {
    const int fd = ::open((disk / ("inode" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
  test::write_file(dir / "www" / "new.bin", std::string(200'000, 'n'));
  std::optional<test::Process> nginx;
  const std::uint16_t http_port = serve_www(nginx);
  ASSERT_TRUE(nginx) << test::read_file(dir / "nginx-error.log");
  write_config({download_job("full", fmt::format("http://127.0.0.1:{}/new.bin", http_port), disk / "dest.bin")});
  start();
  const auto job_log = paths.job_log_file("full");
  ASSERT_NO_FATAL_FAILURE(run_to_end("full", job_log, "DOWNLOAD END"));
  EXPECT_THAT(test::read_file(job_log), HasSubstr("[1 / 1] ERROR, No space left on device. "));
  EXPECT_TRUE(test::read_file(disk / "dest.bin") == old_bytes) << fs::file_size(disk / "dest.bin") << " bytes";
}

// A download killed in the middle leaves its hidden temporary beside the destination; the
// next run of a job that writes there removes it, while its own download goes on.
TEST_F(EngineFiles, KilledDownloadsTemporaryGoesAtTheNextRun) {
  test::write_file(dir / "www" / "slow" / "big.bin", std::string(2'000'000, 'b'));
  std::optional<test::Process> nginx;
  const std::uint16_t http_port = serve_www(nginx, "location /slow/ { limit_rate 20k; }");
  ASSERT_TRUE(nginx) << test::read_file(dir / "nginx-error.log");
  write_config(
      {download_job("slow", fmt::format("http://127.0.0.1:{}/slow/big.bin", http_port), dir / "out" / "big.bin")});
  const auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename());
    return names;
  };

  start();
  ASSERT_TRUE(command(port, R"({"cmd":"run_now","id":"slow"})")) << "run_now was not answered";
  ASSERT_TRUE(test::eventually([&] { return temporaries().size() == 1; })) << "no temporary file appeared";
  const std::string left = temporaries()[0];
  EXPECT_TRUE(left.starts_with(".") && left.ends_with(".hrf")) << left;
  server->stop(SIGKILL);
  EXPECT_EQ(temporaries(), std::vector<std::string>{left});

  start();
  ASSERT_TRUE(command(port, R"({"cmd":"run_now","id":"slow"})")) << "run_now was not answered";
  EXPECT_TRUE(test::eventually([&] {
    const auto names = temporaries();
    return names.size() == 1 && names[0] != left;
  })) << fmt::format("{}", fmt::join(temporaries(), " "));
}

}  // namespace
}  // namespace qmr
