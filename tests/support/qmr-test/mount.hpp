// File systems that a test mounts on a folder of its own, to meet the disks that users meet:
// a small tmpfs that fills up, a folder made read-only by a bind mount. Unmounted (lazily,
// so a file still open cannot keep it) when the object goes. Mounting needs root; where it
// is refused the factory gives nothing and the test skips with the reason.
//
//   auto disk = test::Mount::tmpfs(dir / "logs", 64 * 1024);
//   if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";
//   test::fill_up(dir / "logs" / "filler");   // no free block left
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace qmr::test {

class Mount {
 public:
  // A tmpfs of `bytes` (whole pages) at `at`, which is created when missing.
  static std::optional<Mount> tmpfs(const std::filesystem::path& at, std::size_t bytes) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return std::nullopt;
    return Mount(at);
  }

  // The folder `at` bound onto itself and made read-only: what it holds stays readable,
  // nothing can be created, changed or removed in it, by root neither.
  static std::optional<Mount> read_only(const std::filesystem::path& at) {
    if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
    Mount bound(at);
    if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return std::nullopt;
    return bound;
  }

  Mount(Mount&& other) noexcept : at_(std::exchange(other.at_, {})) {}
  Mount& operator=(Mount&&) = delete;
  Mount(const Mount&) = delete;
  ~Mount() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

 private:
  explicit Mount(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
};

// Writes `file` until its file system has no free block left; the bytes written.
inline std::size_t fill_up(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  static const std::string block(4096, 'f');
  std::size_t written = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written;
}

}  // namespace qmr::test
