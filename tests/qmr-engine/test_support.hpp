// What the engine's tests share: a fresh folder under the system temporary folder
// (removed with everything in it), whole-file reads and writes, and local date-times.
#pragma once

#include "qmr-test/files.hpp"
#include "qmr-test/local_time.hpp"
#include "qmr-test/temp_dir.hpp"

namespace qmr::engine::test {

using qmr::test::local_at;
using qmr::test::read_file;
using qmr::test::TempDir;
using qmr::test::write_file;

}  // namespace qmr::engine::test
