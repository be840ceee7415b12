/*
 * Builds the one table of real system calls that every file function takes by default. The table
 * is filled by position, so its entries must keep the order of the fields of SystemCalls. Four
 * small wrappers give open, openat, fcntl and copy_file_range the fixed parameters that the
 * table's fields expect.
 */
#include "qmr-posix/system_calls.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmr::posix {

namespace {

// The calls whose declarations take variadic or extra arguments, at the table's fixed ones.
int open_file(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int open_at(int folder, const char* name, int flags, mode_t mode) { return ::openat(folder, name, flags, mode); }

int control(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

// With both offset pointers null, the copy reads and writes at each descriptor's own file offset
// and moves both of them on.
ssize_t copy_range(int in, int out, std::size_t length) {
  return ::copy_file_range(in, nullptr, out, nullptr, length, 0);
}

}  // namespace

const SystemCalls& real_calls() {
  static constexpr SystemCalls calls{&open_file, &::read,      &::write,      &::fsync,     &::rename,    &::unlink,
                                     &open_at,   &::fstatat,   &::readlinkat, &::mkdirat,   &::renameat,  &::unlinkat,
                                     &::fstat,   &::ftruncate, &::fchmod,     &::fchown,    &::fallocate, &::flock,
                                     &control,   &::lseek,     &copy_range,   &::utimensat, &::link};
  return calls;
}

}  // namespace qmr::posix
