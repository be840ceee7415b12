/*
 * Open, create, read and write helpers that make every system call through the `sys` table and
 * return std::expected carrying a std::error_code. Files are handed back as owning Fd values, so a
 * descriptor is closed on every error path. The creation helpers build on `open_retrying`, and
 * `create_replacing` removes a leftover and tries once more. `save_atomically` writes to a
 * sibling, flushes it, renames it over the target and then flushes the folder, so after a crash
 * the target holds either its old or its new full contents.
 */
#include "qmr-posix/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "qmr-posix/fd.hpp"

namespace qmr::posix {

std::error_code system_error(int err) { return {err, std::system_category()}; }

std::string system_text(int err) { return system_error(err).message(); }

std::expected<Fd, std::error_code> open_retrying(const std::filesystem::path& path, int flags, mode_t mode,
                                                 const SystemCalls& sys) {
  const int fd = retry_interrupted(sys.open, path.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(system_error());
  return Fd(fd);
}

namespace {

class FileKindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qmr-file-kind"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_regular_file() {
  static const FileKindCategory category;
  // The value is always 1 in this category, and its message is always "not a regular file", so
  // only the category tells this error apart.
  return {1, category};
}

std::expected<RegularFile, std::error_code> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode,
                                                              const SystemCalls& sys) {
  // O_NONBLOCK keeps an open of a FIFO from waiting for a writer; the fstat below then refuses
  // anything that is not a regular file.
  auto fd = open_retrying(path, flags | O_NONBLOCK, mode, sys);
  if (!fd) return std::unexpected(fd.error());
  RegularFile file{std::move(*fd)};
  if (retry_interrupted(sys.fstat, file.fd.get(), &file.status) != 0) return std::unexpected(system_error());
  // A folder gets EISDIR, so its message is the system's own and not the generic one of
  // `not_regular_file`.
  if (S_ISDIR(file.status.st_mode)) return std::unexpected(system_error(EISDIR));
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(not_regular_file());
  return file;
}

std::expected<Fd, std::error_code> open_regular(const std::filesystem::path& path, int flags, mode_t mode,
                                                const SystemCalls& sys) {
  auto file = open_regular_file(path, flags, mode, sys);
  if (!file) return std::unexpected(file.error());
  return std::move(file->fd);
}

namespace {

// With O_CREAT and O_EXCL an existing name fails with EEXIST, also when it is a symlink, which is
// never followed; a replaced leftover link is therefore removed itself and not its target.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The creation by `create` (an open that gives an Fd) and, for a leftover to replace, `unlink`.
template <typename Create, typename Unlink>
std::expected<Fd, std::error_code> create_replacing(const Create& create, const Unlink& unlink, Leftover leftover) {
  auto fd = create();
  // Only an existing name is retried, and only once: if a file appears again between the unlink
  // and the second create, that create's error is returned.
  if (!fd && fd.error() == std::errc::file_exists && leftover == Leftover::replace) {
    // What cannot be removed (a folder, say) is reported by why it cannot.
    if (unlink() != 0) return std::unexpected(system_error());
    fd = create();
  }
  return fd;
}

}  // namespace

std::expected<Fd, std::error_code> create_exclusive(const std::filesystem::path& path, mode_t mode, Leftover leftover,
                                                    const SystemCalls& sys) {
  return create_replacing([&] { return open_retrying(path, kCreateFlags, mode, sys); },
                          [&] { return retry_interrupted(sys.unlink, path.c_str()); }, leftover);
}

std::expected<Fd, std::error_code> create_exclusive_at(int folder, const std::filesystem::path& name, mode_t mode,
                                                       Leftover leftover, const SystemCalls& sys) {
  const auto create = [&]() -> std::expected<Fd, std::error_code> {
    const int fd = retry_interrupted(sys.openat, folder, name.c_str(), kCreateFlags, mode);
    if (fd < 0) return std::unexpected(system_error());
    return Fd(fd);
  };
  return create_replacing(
      create, [&] { return retry_interrupted(sys.unlinkat, folder, name.c_str(), 0); }, leftover);
}

std::expected<std::size_t, std::error_code> read_some(int fd, void* buffer, std::size_t length,
                                                      const SystemCalls& sys) {
  const ssize_t n = retry_interrupted(sys.read, fd, buffer, length);
  if (n < 0) return std::unexpected(system_error());
  return static_cast<std::size_t>(n);
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes, const SystemCalls& sys) {
  while (!bytes.empty()) {
    const ssize_t n = retry_interrupted(sys.write, fd, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(system_error());
    // No progress and no error: going on would spin for ever.
    if (n == 0) return std::unexpected(system_error(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::error_code> read_full(int fd, void* buffer, std::size_t length,
                                                      const SystemCalls& sys) {
  auto* into = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < length) {
    const auto n = read_some(fd, into + got, length - got, sys);
    if (!n) return std::unexpected(n.error());
    // At end of file the count read so far is returned, which may be less than `length`, so
    // callers must compare it.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

std::expected<std::string, std::error_code> read_all(int fd, const SystemCalls& sys) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const auto n = read_some(fd, chunk, sizeof chunk, sys);
    if (!n) return std::unexpected(n.error());
    // An empty file gives an empty string and not an error.
    if (*n == 0) return bytes;
    bytes.append(chunk, *n);
  }
}

// The new descriptor is the lowest free one and has close-on-exec set.
int duplicate(int fd, const SystemCalls& sys) { return retry_interrupted(sys.fcntl, fd, F_DUPFD_CLOEXEC, 0); }

namespace {

std::expected<void, std::error_code> write_and_rename(std::string_view bytes, const std::filesystem::path& target,
                                                      const std::filesystem::path& sibling, const SystemCalls& sys) {
  {
    // Leftover::replace removes a sibling left behind by an earlier failed save; the mode 0666 is
    // further narrowed by the umask.
    auto fd = create_exclusive(sibling, 0666, Leftover::replace, sys);
    if (!fd) return std::unexpected(fd.error());
    if (auto written = write_all(fd->get(), bytes, sys); !written) return written;
    // The data must be on disk before the rename makes it the file: otherwise a power
    // loss may leave the new name pointing at an empty or partial file.
    if (retry_interrupted(sys.fsync, fd->get()) != 0) return std::unexpected(system_error());
    // A deferred write error may first show at close, and it must be caught before the rename
    // publishes the file.
    if (!fd->close()) return std::unexpected(system_error());
  }
  if (retry_interrupted(sys.rename, sibling.c_str(), target.c_str()) != 0) return std::unexpected(system_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> save_atomically(std::string_view bytes, const std::filesystem::path& target,
                                                     const std::filesystem::path& sibling, OnFailure on_failure,
                                                     const SystemCalls& sys) {
  // On failure the target is untouched, and the sibling stays unless discard_sibling is asked for.
  if (auto saved = write_and_rename(bytes, target, sibling, sys); !saved) {
    if (on_failure == OnFailure::discard_sibling) {
      // Unlinking may change errno, so it is restored to the save's own failure for callers that
      // read errno.
      const int err = errno;
      (void)retry_interrupted(sys.unlink, sibling.c_str());
      errno = err;
    }
    return saved;
  }
  // The rename itself lives in the folder; flush it so that the new file survives a crash.
  const std::filesystem::path folder = target.parent_path();
  // A bare name such as "jobs.conf" has an empty parent, so "." is opened.
  const auto dir =
      open_retrying(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, sys);
  // By this point the rename has already happened, so an error here only means the folder flush
  // could not be done.
  if (!dir) return std::unexpected(dir.error());
  // Some file systems cannot flush a folder (EINVAL); the rename is then as safe as they allow.
  if (retry_interrupted(sys.fsync, dir->get()) != 0 && errno != EINVAL) return std::unexpected(system_error());
  return {};
}

}  // namespace qmr::posix
