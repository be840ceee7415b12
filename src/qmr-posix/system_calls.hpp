// The system calls that this package's file functions make, as one table. Everyone passes
// nothing and gets the real calls; tests pass a table whose entries fail with EINTR or
// ENOSPC, or write short, and hand the rest on to the real ones.
#pragma once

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
};

// open(2), read(2), write(2), fsync(2), rename(2), unlink(2).
const SystemCalls& real_calls();

}  // namespace qmr::posix
