// Reading and writing files at the descriptor level: the EINTR retries, the loops that
// move every byte, exclusive creation that never follows a link, and the crash-safe save
// that the configuration store and the job logs use.
//
//   Fd fd(create_exclusive(path, 0600, Leftover::keep));
//   if (fd.get() < 0) return system_error();
//   if (auto failed = write_all(fd.get(), bytes)) return failed;
//   save_atomically(bytes, "/data/x.xml", "/data/x.xml.tmp", OnFailure::keep_sibling);
//
// Every function takes the system calls as its last parameter (the real ones by default),
// so that tests can make them fail.
#pragma once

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

// open(2) of `path`, tried again while interrupted: a descriptor, or -1 with errno set.
int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0, const SystemCalls& sys = real_calls());

// What stands at a name that opened but is no regular file (a FIFO, a device, a socket):
// "not a regular file".
std::error_code not_regular_file();

// open_retrying with O_NONBLOCK added, keeping the descriptor only when it is a regular file:
// a FIFO planted at the name cannot hold the caller in open(2) waiting for its other end (for
// writing without a reader the open fails at once, ENXIO). A folder gives EISDIR, anything
// else not_regular_file(). On a regular file O_NONBLOCK changes nothing.
[[nodiscard]] std::expected<Fd, std::error_code> open_regular(const std::filesystem::path& path, int flags,
                                                              mode_t mode = 0, const SystemCalls& sys = real_calls());

// What create_exclusive does when something already stands at the name.
enum class Leftover {
  keep,     // the creation fails with EEXIST
  replace,  // it is unlinked once (a link, never what it points to) and the creation retried
};

// Creates `path` for writing, exclusively and without following a link, so that nothing
// prepared at the name can turn the write into one elsewhere: a descriptor, or -1 with
// errno set.
int create_exclusive(const std::filesystem::path& path, mode_t mode, Leftover leftover,
                     const SystemCalls& sys = real_calls());

// One read(2), tried again while interrupted: bytes read, 0 at the end, or -1 with errno.
ssize_t read_some(int fd, void* buffer, std::size_t length, const SystemCalls& sys = real_calls());

// Writes every byte: resumes after short writes, retries interrupted ones; a write that
// takes nothing is EIO. The error, or an empty code.
std::error_code write_all(int fd, std::string_view bytes, const SystemCalls& sys = real_calls());

// Reads until `length` bytes are in `buffer` or the file ends: the number read.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_full(int fd, void* buffer, std::size_t length,
                                                                    const SystemCalls& sys = real_calls());

// Reads to the end of the file.
[[nodiscard]] std::expected<std::string, std::error_code> read_all(int fd, const SystemCalls& sys = real_calls());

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
