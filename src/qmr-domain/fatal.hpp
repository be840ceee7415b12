// A fatal stop: a broken invariant (a thread that cannot be created, a clock that
// overflows, no random bytes). Thrown where it happens and caught only at a thread's
// entry function, which prints the message on standard error and ends that thread.
#pragma once

#include <stdexcept>
#include <string>

namespace qmr {

class Fatal : public std::runtime_error {
 public:
  explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace qmr
