// The system calls that this package's file functions make, as one table. Everyone passes
// nothing and gets the real calls; tests pass a table whose entries fail with EINTR or
// ENOSPC, or write short, and hand the rest on to the real ones.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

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
};

// open(2), read(2), write(2), fsync(2), rename(2), unlink(2), openat(2), fstatat(2),
// readlinkat(2), mkdirat(2), renameat(2), unlinkat(2).
const SystemCalls& real_calls();

}  // namespace qmr::posix
