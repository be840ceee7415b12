// Reading and writing files at the descriptor level: the EINTR retries, the loops that
// move every byte, exclusive creation that never follows a link, and the crash-safe save
// that the configuration store and the job logs use.
//
//   auto fd = create_exclusive(path, 0600, Leftover::keep);
//   if (!fd) return std::unexpected(fd.error());
//   if (auto written = write_all(fd->get(), bytes); !written) return written;
//   save_atomically(bytes, "/data/x.xml", "/data/x.xml.tmp", OnFailure::keep_sibling);
//
// Every function that can fail gives std::expected with the system's error code: an owned
// descriptor (Fd) for an open, the byte count for a read, nothing for a write. Every one
// takes the system calls as its last parameter (the real ones by default), so that tests
// can make them fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "qmr-posix/fd.hpp"
#include "qmr-posix/system_calls.hpp"

namespace qmr::posix {

// errno (or `err`) as an error code of the system category.
std::error_code system_error(int err = errno);

// errno (or `err`) as the system's text for it: "No such file or directory" for ENOENT.
std::string system_text(int err = errno);

// open(2) of `path`, tried again while interrupted.
[[nodiscard]] std::expected<Fd, std::error_code> open_retrying(const std::filesystem::path& path, int flags,
                                                               mode_t mode = 0, const SystemCalls& sys = real_calls());

// What stands at a name that opened but is no regular file (a FIFO, a device, a socket):
// "not a regular file".
std::error_code not_regular_file();

// open_retrying with O_NONBLOCK added, keeping the descriptor only when it is a regular file:
// a FIFO planted at the name cannot hold the caller in open(2) waiting for its other end (for
// writing without a reader the open fails at once, ENXIO). A folder gives EISDIR, anything
// else not_regular_file(). On a regular file O_NONBLOCK changes nothing.
[[nodiscard]] std::expected<Fd, std::error_code> open_regular(const std::filesystem::path& path, int flags,
                                                              mode_t mode = 0, const SystemCalls& sys = real_calls());

// A regular file as open_regular opens it, with what fstat(2) told of it then: for a caller
// that needs the file's identity (device, inode, size, times) or its mode as well.
struct RegularFile {
  Fd fd;
  struct stat status {};
};
[[nodiscard]] std::expected<RegularFile, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                                            int flags, mode_t mode = 0,
                                                                            const SystemCalls& sys = real_calls());

// What create_exclusive does when something already stands at the name.
enum class Leftover {
  keep,     // the creation fails with EEXIST
  replace,  // it is unlinked once (a link, never what it points to) and the creation retried;
            // what cannot be unlinked (a folder) fails the creation with unlink's error
};

// Creates `path` for writing, exclusively and without following a link, so that nothing
// prepared at the name can turn the write into one elsewhere.
[[nodiscard]] std::expected<Fd, std::error_code> create_exclusive(const std::filesystem::path& path, mode_t mode,
                                                                  Leftover leftover,
                                                                  const SystemCalls& sys = real_calls());

// create_exclusive of `name` in the folder open as `folder` (or AT_FDCWD), by openat(2) and
// unlinkat(2): the folder cannot be swapped for another one meanwhile.
[[nodiscard]] std::expected<Fd, std::error_code> create_exclusive_at(int folder, const std::filesystem::path& name,
                                                                     mode_t mode, Leftover leftover,
                                                                     const SystemCalls& sys = real_calls());

// One read(2), tried again while interrupted: the bytes read, 0 at the end.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_some(int fd, void* buffer, std::size_t length,
                                                                    const SystemCalls& sys = real_calls());

// Writes every byte: resumes after short writes, retries interrupted ones; a write that
// takes nothing is EIO.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view bytes,
                                                             const SystemCalls& sys = real_calls());

// Reads until `length` bytes are in `buffer` or the file ends: the number read.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_full(int fd, void* buffer, std::size_t length,
                                                                    const SystemCalls& sys = real_calls());

// Reads to the end of the file.
[[nodiscard]] std::expected<std::string, std::error_code> read_all(int fd, const SystemCalls& sys = real_calls());

// A second descriptor of the file open as `fd`, closed when a program is started
// (F_DUPFD_CLOEXEC), so that a lock held through it ends with this process; -1 with errno.
int duplicate(int fd, const SystemCalls& sys = real_calls());

// What save_atomically does with its sibling when the save fails.
enum class OnFailure { keep_sibling, discard_sibling };

// Makes `bytes` the content of `target` so that after a crash or a power loss the file is
// the old one or the new one, whole: writes them to `sibling` (created with mode 0666
// before the umask by create_exclusive, replacing a leftover), flushes it to disk, renames
// it over `target` and flushes the folder (a file system that cannot is taken as flushed).
// On failure `target` is untouched.
[[nodiscard]] std::expected<void, std::error_code> save_atomically(std::string_view bytes,
                                                                   const std::filesystem::path& target,
                                                                   const std::filesystem::path& sibling,
                                                                   OnFailure on_failure,
                                                                   const SystemCalls& sys = real_calls());

}  // namespace qmr::posix
