/*
 * Gives temporary paths and writes private files. The folder is the system's temp directory, and a
 * name pattern takes the process id. write_private_file creates the file afresh with mode 0600 and
 * writes every byte, or returns the error that stopped it.
 */
#include "qmr-engine/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qmr::engine {

std::filesystem::path temp_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  // When the system names no temp directory (ec is set), /tmp is used instead.
  return ec ? std::filesystem::path("/tmp") : folder;
}

std::filesystem::path temp_file(std::string_view name_pattern) {
  std::string name(name_pattern);
  const auto at = name.find("{}");
  // Only the first "{}" is replaced: with pid 42, "run-{}.tmp" gives "run-42.tmp". A pattern
  // without one is used as it stands.
  if (at != std::string::npos) name.replace(at, 2, std::to_string(::getpid()));
  return temp_folder() / name;
}

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto error = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  // A leftover of ours (or a link someone placed) goes; what cannot be removed makes the
  // exclusive creation below fail.
  (void)::unlink(path.c_str());
  // O_EXCL with O_NOFOLLOW fails rather than reuse a file or follow a link that appeared after the
  // unlink.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      // errno is taken before close, which may overwrite it.
      const auto failed = error();
      ::close(fd);
      return failed;
    }
    if (put == 0) {  // no progress: the disk is full
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    done += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) return error();
  return {};
}

}  // namespace qmr::engine
