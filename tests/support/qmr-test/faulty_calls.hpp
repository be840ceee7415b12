// A table of system calls that fails where a test says and hands every other call on to the
// real one: a given call refused with an errno (the first time, the nth time, or each time),
// optionally only when one of its path arguments is one that the test picks (a download's
// hidden temporary file, say), and each call interrupted once with EINTR before it goes
// through. For code that takes a posix::SystemCalls; used from the test's own thread only.
//
//   test::FaultyCalls faulty;
//   faulty.fail({test::Call::renameat, EXDEV});
//   run_the_code(faulty.calls());
//   EXPECT_EQ(faulty.failed(), 1);
#pragma once

#include <cerrno>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qmr-posix/system_calls.hpp"

namespace qmr::test {

enum class Call {
  open,
  read,
  write,
  fsync,
  rename,
  unlink,
  openat,
  fstatat,
  readlinkat,
  mkdirat,
  renameat,
  unlinkat,
  fstat,
  ftruncate,
  fchmod,
  fchown,
  fallocate,
  flock,
  fcntl,
  lseek,
  copy_file_range,
  utimensat,
  link,
  count
};

// One refusal: the calls of `call` fail with `error`; `nth` says which (1: the first that
// matches, 0: every one); with `named`, only those with a path argument it accepts count.
struct Fault {
  Call call;
  int error;
  int nth = 0;
  bool (*named)(std::string_view path) = nullptr;
};

class FaultyCalls {
 public:
  FaultyCalls() { current() = this; }
  ~FaultyCalls() { current() = nullptr; }
  FaultyCalls(const FaultyCalls&) = delete;
  FaultyCalls& operator=(const FaultyCalls&) = delete;

  void fail(Fault fault) { faults_.push_back({fault, 0}); }
  // Every call fails with EINTR once and goes through when it is made again.
  void interrupt_each_call() { interrupt_ = true; }
  // How many calls were refused by a fault, and how many were interrupted.
  int failed() const { return failed_; }
  int interrupted() const { return interrupted_; }

  const posix::SystemCalls& calls() const;

  // What one call does: -1 with errno for a refusal or an interruption, else nothing (0).
  template <typename... Arguments>
  static int decide(Call call, const Arguments&... arguments) {
    FaultyCalls* self = current();
    if (self == nullptr) return 0;
    if (self->interrupt_ && !self->interrupted_last_) {
      self->interrupted_last_ = true;
      ++self->interrupted_;
      return EINTR;
    }
    self->interrupted_last_ = false;
    for (auto& [fault, seen] : self->faults_) {
      if (fault.call != call || !(fault.named == nullptr || (names(fault.named, arguments) || ...))) continue;
      ++seen;
      if (fault.nth == 0 || seen == fault.nth) {
        ++self->failed_;
        return fault.error;
      }
    }
    return 0;
  }

 private:
  template <typename Argument>
  static bool names(bool (*named)(std::string_view), const Argument& argument) {
    // Only the names passed in: a buffer to be filled (readlinkat's) holds no text yet.
    if constexpr (std::is_same_v<Argument, const char*>) {
      return argument != nullptr && named(argument);
    } else {
      return false;
    }
  }
  static FaultyCalls*& current() {
    static FaultyCalls* self = nullptr;
    return self;
  }

  struct Armed {
    Fault fault;
    int seen;
  };
  std::vector<Armed> faults_;
  bool interrupt_ = false;
  bool interrupted_last_ = false;
  int failed_ = 0;
  int interrupted_ = 0;
};

namespace faulty_detail {

template <Call call, typename Real, typename... Arguments>
auto pass_or_fail(Real real, Arguments... arguments) -> decltype(real(arguments...)) {
  if (const int err = FaultyCalls::decide(call, arguments...); err != 0) {
    errno = err;
    return -1;
  }
  return real(arguments...);
}

}  // namespace faulty_detail

#define QMR_FAULTY_CALL(name)                                                               \
  .name = [](auto... arguments) {                                                           \
    return faulty_detail::pass_or_fail<Call::name>(posix::real_calls().name, arguments...); \
  }

inline const posix::SystemCalls& FaultyCalls::calls() const {
  static constexpr posix::SystemCalls table{
      QMR_FAULTY_CALL(open),      QMR_FAULTY_CALL(read),      QMR_FAULTY_CALL(write),
      QMR_FAULTY_CALL(fsync),     QMR_FAULTY_CALL(rename),    QMR_FAULTY_CALL(unlink),
      QMR_FAULTY_CALL(openat),    QMR_FAULTY_CALL(fstatat),   QMR_FAULTY_CALL(readlinkat),
      QMR_FAULTY_CALL(mkdirat),   QMR_FAULTY_CALL(renameat),  QMR_FAULTY_CALL(unlinkat),
      QMR_FAULTY_CALL(fstat),     QMR_FAULTY_CALL(ftruncate), QMR_FAULTY_CALL(fchmod),
      QMR_FAULTY_CALL(fchown),    QMR_FAULTY_CALL(fallocate), QMR_FAULTY_CALL(flock),
      QMR_FAULTY_CALL(fcntl),     QMR_FAULTY_CALL(lseek),     QMR_FAULTY_CALL(copy_file_range),
      QMR_FAULTY_CALL(utimensat), QMR_FAULTY_CALL(link),
  };
  return table;
}

#undef QMR_FAULTY_CALL

}  // namespace qmr::test
