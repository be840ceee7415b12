// The system calls that the file functions make, as one table. Everyone passes nothing and
// gets the real calls; tests pass a table whose entries fail with EINTR, ENOSPC or EIO, or
// write short, and hand the rest on to the real ones. Callers try an interrupted call
// again through retry_interrupted, the one place where that rule lives.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <functional>

namespace qmr::posix {

// Each entry has the contract of the system call of its name: a result, or -1 with errno.
struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, std::size_t length);
  ssize_t (*write)(int fd, const void* data, std::size_t length);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  // The calls relative to a folder's descriptor, by which the walks of links.hpp go.
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  int (*fstatat)(int folder, const char* name, struct stat* status, int flags);
  ssize_t (*readlinkat)(int folder, const char* name, char* buffer, std::size_t length);
  int (*mkdirat)(int folder, const char* name, mode_t mode);
  int (*renameat)(int from_folder, const char* from, int to_folder, const char* to);
  int (*unlinkat)(int folder, const char* name, int flags);
  // The calls on an open file by which a new file is landed and a log is appended to.
  int (*fstat)(int fd, struct stat* status);
  int (*ftruncate)(int fd, off_t length);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  int (*flock)(int fd, int operation);
  // fcntl(2) for the commands that take an int: F_GETFL, F_SETFL, F_DUPFD_CLOEXEC.
  int (*fcntl)(int fd, int command, int argument);
  off_t (*lseek)(int fd, off_t offset, int whence);
  ssize_t (*copy_file_range)(int in, int out, std::size_t length);  // at both offsets, flags 0
  int (*utimensat)(int folder, const char* name, const struct timespec times[2], int flags);
  int (*link)(const char* from, const char* to);
};

// The real calls of their names.
const SystemCalls& real_calls();

// `call(arguments...)` made again for as long as it fails with EINTR: a signal that came
// meanwhile is no failure of the call. Its result otherwise, errno as the call left it.
// Never for close(2), whose descriptor is gone on Linux even when interrupted.
template <typename Call, typename... Arguments>
auto retry_interrupted(Call&& call, Arguments&&... arguments) {
  for (;;) {
    auto result = std::invoke(call, arguments...);
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace qmr::posix
