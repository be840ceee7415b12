// The name that the calling thread shows in ps, top and core dumps.
#pragma once

#include <string>

namespace qmr::posix {

// Sets the calling thread's name, cut to Linux's 15 bytes at a UTF-8 boundary.
void set_thread_name(const std::string& name);

}  // namespace qmr::posix
