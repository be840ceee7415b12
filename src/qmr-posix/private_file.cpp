/*
 * Puts private files into the shared temporary folder. temp_file builds a name there from a
 * pattern and the process id, and write_private_file first removes whatever stands at the name. It
 * then creates the file exclusively with mode 0600 and writes every byte.
 */
#include "qmr-posix/private_file.hpp"

#include <unistd.h>

#include <string>

#include "qmr-posix/fd.hpp"
#include "qmr-posix/files.hpp"

namespace qmr::posix {

std::filesystem::path temp_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  // When the standard lookup fails, /tmp is returned instead of an error, so callers always get a
  // folder.
  return ec ? std::filesystem::path("/tmp") : folder;
}

std::filesystem::path temp_file(std::string_view name_pattern) {
  std::string name(name_pattern);
  const auto at = name.find("{}");
  // Only the first "{}" is replaced: with process id 4242, "qmr-{}.xml" gives "qmr-4242.xml". A
  // pattern without "{}" is used as it stands.
  if (at != std::string::npos) name.replace(at, 2, std::to_string(::getpid()));
  return temp_folder() / name;
}

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                                        const SystemCalls& sys) {
  // A leftover of ours (or a link someone placed) goes; what cannot be removed makes the
  // exclusive creation below fail.
  (void)retry_interrupted(sys.unlink, path.c_str());
  // With Leftover::keep, anything that appears at the name after the unlink fails the creation
  // with EEXIST; it is not removed a second time.
  auto fd = create_exclusive(path, 0600, Leftover::keep, sys);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = write_all(fd->get(), bytes, sys); !written) return written;
  // A close that fails counts as a failed save, reported with its errno.
  if (!fd->close()) return std::unexpected(system_error());
  return {};
}

}  // namespace qmr::posix
