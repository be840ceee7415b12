// The short names that tests of every package use, taken into a test's namespace with
// `using namespace qmr::test::names;` (or through a header of its package's tests that
// takes them): `fs` for std::filesystem, the chrono literals, the helpers here that most
// tests call and the gmock matchers that most of them check with.
#pragma once

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>

#include "qmr-test/files.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/wait.hpp"

namespace qmr::test::names {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qmr::test::accepts;
using qmr::test::eventually;
using qmr::test::free_port;
using qmr::test::Process;
using qmr::test::read_file;
using qmr::test::TempDir;
using qmr::test::write_file;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

}  // namespace qmr::test::names
