// Random UUIDs of version 4: job ids (new_job_id in job.hpp) and the names of temporary
// files. The random source is a parameter so that tests can make it fail or return short
// reads; everyone else calls new_uuid(), which uses getrandom.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <string>

namespace qmr::domain {

// Same contract as getrandom(2): bytes written, or -1 with errno set.
using RandomFill = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);

// A UUID v4 from `fill`, 36 lower-case characters; throws qmr::Fatal when it cannot
// deliver 16 bytes.
std::string new_uuid(RandomFill fill);
std::string new_uuid();

}  // namespace qmr::domain
