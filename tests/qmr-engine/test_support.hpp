// What the engine's tests share: a fresh folder under the system temporary folder
// (removed with everything in it), an environment variable set for one scope, whole-file
// reads and writes, local date-times, the engine's events by kind, the monotonic clock, a
// job's usual start of 08:00, the job log's run separator and the gmock matchers they
// check with. A test file takes them all with `using namespace test;` inside qmr::engine,
// so that its own preamble holds only what is its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <gmock/gmock.h>

#include "qmr-test/engine_events.hpp"
#include "qmr-test/env_override.hpp"
#include "qmr-test/local_time.hpp"
#include "qmr-test/names.hpp"

namespace qmr::engine::test {

using namespace qmr::test::names;
using qmr::test::EnvOverride;
using qmr::test::local_at;
using qmr::test::tag;
using qmr::test::tags;

using Clock = std::chrono::steady_clock;

// 08:00:00 as a job's time of day, in milliseconds after midnight.
inline constexpr std::int64_t k0800 = 8 * 3'600'000;

// What ends every run of a job log, written out rather than taken from the code under test.
inline const std::string kSep = std::string(60, '=') + "\r\n\r\n";

}  // namespace qmr::engine::test
