#include "qmr-posix/system_calls.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmr::posix {

namespace {

int open_file(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int open_at(int folder, const char* name, int flags, mode_t mode) { return ::openat(folder, name, flags, mode); }

}  // namespace

const SystemCalls& real_calls() {
  static constexpr SystemCalls calls{&open_file, &::read,    &::write,      &::fsync,   &::rename,   &::unlink,
                                     &open_at,   &::fstatat, &::readlinkat, &::mkdirat, &::renameat, &::unlinkat};
  return calls;
}

}  // namespace qmr::posix
