// copy_file and parent_dir, apart from the dispatch so that the downloads, which use them
// too, link without the local copy and the application start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "qmr-transfer/transfer.hpp"

namespace qmr::transfer {

namespace {

constexpr std::size_t kChunk = 8192;

std::unexpected<std::error_code> errno_error(int code) {
  return std::unexpected(std::error_code(code, std::generic_category()));
}

// The kernel would see a path cut at its first NUL: another file than the one named.
bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// Keeps errno of the failure across the closing of descriptors.
void close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

ssize_t read_retrying(int fd, char* buffer, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes the whole chunk; a write that takes no bytes is an error of its own.
std::error_code write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::error_code> copy_file(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) {
  if (holds_nul(from) || holds_nul(to)) return errno_error(EINVAL);

  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_error(errno);

  struct stat source {};
  if (::fstat(in, &source) != 0) {
    close_keeping_errno(in);
    return errno_error(errno);
  }
  // Linux opens a folder for reading; refuse it before the target is created or emptied.
  if (S_ISDIR(source.st_mode)) {
    ::close(in);
    return errno_error(EISDIR);
  }
  // Emptying the target would empty the source when both are one file (the same path, a
  // link, a folder copied onto itself): its content already is the source's.
  struct stat target {};
  if (::stat(to.c_str(), &target) == 0 && target.st_dev == source.st_dev &&
      target.st_ino == source.st_ino) {
    ::close(in);
    return static_cast<std::uint64_t>(source.st_size);
  }

  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    close_keeping_errno(in);
    return errno_error(errno);
  }

  std::array<char, kChunk> buffer;
  std::uint64_t copied = 0;
  std::error_code failure;
  for (;;) {
    const ssize_t n = read_retrying(in, buffer.data(), buffer.size());
    if (n < 0) {
      failure = {errno, std::generic_category()};
      break;
    }
    if (n == 0) break;
    failure = write_all(out, buffer.data(), static_cast<std::size_t>(n));
    if (failure) break;
    copied += static_cast<std::uint64_t>(n);
  }
  ::close(in);
  // A delayed write error (a full disk, a network folder) shows only when closing.
  if (::close(out) != 0 && !failure && errno != EINTR) failure = {errno, std::generic_category()};
  if (failure) return std::unexpected(failure);
  return copied;
}

std::string parent_dir(std::string_view path) {
  const std::size_t last = path.find_last_of("\\/");
  if (last == std::string_view::npos) return {};
  return std::string(path.substr(0, last));
}

}  // namespace qmr::transfer
