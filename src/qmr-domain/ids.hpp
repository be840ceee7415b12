// Job ids: random UUIDs of version 4. The random source is a parameter so that tests can
// make it fail or return short reads; everyone else calls new_job_id() from job.hpp, which
// uses getrandom.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace qmr::domain {

// Same contract as getrandom(2): bytes written, or -1 with errno set.
using RandomFill = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);

// A UUID v4 from `fill`; throws qmr::Fatal when it cannot deliver 16 bytes.
std::string new_job_id(RandomFill fill);

}  // namespace qmr::domain
