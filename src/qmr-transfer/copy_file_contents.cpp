// copy_file_contents and parent_dir, apart from the dispatch so that the downloads, which use them
// too, link without the local copy and the application start.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "qmr-posix/fd.hpp"
#include "qmr-posix/files.hpp"
#include "qmr-transfer/transfer.hpp"

namespace qmr::transfer {

namespace {

// What the read/write loop moves at a time where the kernel cannot copy for us.
constexpr std::size_t kFallbackChunk = 128 * 1024;
// One kernel copy call at most; the kernel caps a call near 2 GiB anyway.
constexpr std::size_t kKernelChunk = std::size_t{1} << 30;

ssize_t copy_in_kernel(int in, int out, std::size_t length) {
  return ::copy_file_range(in, nullptr, out, nullptr, length, 0);
}

// The kernel refuses the copy between these two files (another file system, a file system
// or kernel without it): the bytes go through our own buffer instead.
bool kernel_declines(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

std::unexpected<std::error_code> errno_error(int code) {
  return std::unexpected(std::error_code(code, std::generic_category()));
}

// The kernel would see a path cut at its first NUL: another file than the one named.
bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// The file system cannot reserve space (some network and older file systems): the copy is
// written without the reservation, as any write would be.
bool cannot_reserve(int err) { return err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

int reserve(int fd, off_t length) {
  int rc = 0;
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// An existing target is opened as it stands; only a missing one is created.
std::expected<posix::Fd, std::error_code> open_target(const std::filesystem::path& to, TargetLinks links) {
  const int flags = O_WRONLY | O_CLOEXEC | (links == TargetLinks::refuse ? O_NOFOLLOW : 0);
  auto out = posix::open_retrying(to, flags);
  if (!out && out.error() == std::errc::no_such_file_or_directory)
    out = posix::open_retrying(to, flags | O_CREAT, 0666);
  return out;
}

// The space for `length` bytes reserved in `fd`: the bytes reserved (0 where the file
// system cannot reserve, or for nothing to reserve), or the error that tells the content
// will not fit.
std::expected<off_t, std::error_code> reserve_space(int fd, off_t length) {
  if (length <= 0) return 0;
  if (reserve(fd, length) == 0) return length;
  if (!cannot_reserve(errno)) return errno_error(errno);
  return 0;
}

// What copy_bytes moved, and what stopped it before the end of the source.
struct Copied {
  std::uint64_t bytes = 0;
  std::error_code failure;
};

// Copies from both descriptors' offsets to the end of `in`.
Copied copy_bytes(int in, int out, KernelCopy kernel) {
  std::uint64_t copied = 0;
  std::error_code failure;
  // Both descriptors' offsets move with every call, so the loop below goes on from where
  // the kernel stopped. A first call that copies nothing is not trusted as the end: some
  // files (those of /proc, for one) tell a size of 0 and give their bytes only to read().
  bool finished = false;
  while (kernel != nullptr) {
    const ssize_t n = kernel(in, out, kKernelChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!kernel_declines(errno)) failure = {errno, std::generic_category()};
      break;
    }
    if (n == 0) {
      finished = copied > 0;
      break;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  if (failure || finished) return {copied, failure};
  const auto buffer = std::make_unique_for_overwrite<char[]>(kFallbackChunk);
  for (;;) {
    const auto n = posix::read_some(in, buffer.get(), kFallbackChunk);
    if (!n) {
      failure = {n.error().value(), std::generic_category()};
      break;
    }
    if (*n == 0) break;
    if (const auto written = posix::write_all(out, {buffer.get(), *n}); !written) {
      failure = {written.error().value(), std::generic_category()};
      break;
    }
    copied += static_cast<std::uint64_t>(*n);
  }
  return {copied, failure};
}

// The end of a copy onto `out`: a regular target cut to the bytes copied, the space reserved
// beyond its end given back when the copy failed, and the target closed. The bytes copied,
// or the first failure.
std::expected<std::uint64_t, std::error_code> finish_target(posix::Fd& out, bool regular, Copied copy,
                                                            off_t reserved) {
  const std::uint64_t copied = copy.bytes;
  std::error_code failure = copy.failure;
  if (!failure && regular && ::ftruncate(out.get(), static_cast<off_t>(copied)) != 0) {
    failure = {errno, std::generic_category()};
  }
  // A failed copy gives back the space reserved beyond the file's end.
  struct stat written {};
  if (failure && reserved > 0 && ::fstat(out.get(), &written) == 0 && written.st_size < reserved) {
    (void)::fallocate(out.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, written.st_size,
                      reserved - written.st_size);
  }
  // A delayed write error (a full disk, a network folder) shows only when closing.
  if (!out.close() && !failure && errno != EINTR) failure = {errno, std::generic_category()};
  if (failure) return std::unexpected(failure);
  return copied;
}

}  // namespace

std::expected<std::uint64_t, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to) {
  return copy_file_contents(from, to, &copy_in_kernel);
}

std::expected<std::uint64_t, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to, TargetLinks links) {
  return copy_file_contents(from, to, &copy_in_kernel, links);
}

std::expected<std::uint64_t, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to, KernelCopy kernel,
                                                                 TargetLinks links) {
  if (holds_nul(from) || holds_nul(to)) return errno_error(EINVAL);

  posix::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno_error(errno);

  struct stat source {};
  if (::fstat(in.get(), &source) != 0) return errno_error(errno);
  // Linux opens a folder for reading; refuse it before the target is created or emptied.
  if (S_ISDIR(source.st_mode)) return errno_error(EISDIR);
  // Emptying the target would empty the source when both are one file (the same path, a
  // link, a folder copied onto itself): its content already is the source's.
  struct stat target {};
  if (::stat(to.c_str(), &target) == 0 && target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
    return static_cast<std::uint64_t>(source.st_size);
  }

  auto opened = open_target(to, links);
  if (!opened) return errno_error(opened.error().value());
  posix::Fd out = std::move(*opened);
  // The old content stays until the new one is certain to fit; a device or a pipe as the
  // target has no length to reserve or cut.
  struct stat existing {};
  if (::fstat(out.get(), &existing) != 0) return errno_error(errno);
  const bool regular = S_ISREG(existing.st_mode);
  const auto reserved = reserve_space(out.get(), regular ? source.st_size : 0);
  if (!reserved) return std::unexpected(reserved.error());

  const Copied copied = copy_bytes(in.get(), out.get(), kernel);
  in.close();
  return finish_target(out, regular, copied, *reserved);
}

std::string parent_dir(std::string_view path) {
  const std::size_t last = path.find_last_of("\\/");
  if (last == std::string_view::npos) return {};
  return std::string(path.substr(0, last));
}

}  // namespace qmr::transfer
