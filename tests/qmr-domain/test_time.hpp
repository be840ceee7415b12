// Building local date-times in tests: at(2026, 3, 30, 8, 0, 5, 999'000) is Monday
// 2026-03-30 08:00:05.000999000.
#pragma once

#include <chrono>
#include <cstdint>

#include "qmr-domain/local_time.hpp"
#include "qmr-test/local_time.hpp"

namespace qmr::domain::testing {

using qmr::test::at;

inline LocalDateTime from_ns(std::int64_t ns) { return LocalDateTime(std::chrono::nanoseconds(ns)); }

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kMinute = 60'000;

}  // namespace qmr::domain::testing
