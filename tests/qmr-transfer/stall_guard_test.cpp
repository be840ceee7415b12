// The stall rule on a clock the test moves: each minimum of bytes must follow the previous
// one within the window, and bytes that were waiting for a busy reader still count.
#include <chrono>

#include <gtest/gtest.h>

#include "qmr-transfer/stall_guard.hpp"

namespace qmr::transfer {
namespace {

using namespace std::chrono_literals;
using Clock = StallGuard::Clock;

TEST(StallGuard, EachMinimumMustFollowThePreviousWithinTheWindow) {
  const Clock::time_point t0{};
  StallGuard guard(StallLimit{1s, 1024}, t0);
  EXPECT_TRUE(guard.received(1000, t0 + 500ms));
  EXPECT_TRUE(guard.received(24, t0 + 900ms));  // the minimum: a new window from here
  EXPECT_FALSE(guard.stalled(t0 + 1500ms));
  EXPECT_EQ(guard.window_end(), t0 + 1900ms);
  EXPECT_TRUE(guard.received(1, t0 + 1800ms));
  EXPECT_TRUE(guard.stalled(t0 + 1900ms));
  EXPECT_FALSE(guard.received(1, t0 + 1900ms));
}

TEST(StallGuard, ALateReadThatBringsTheMinimumIsNoStall) {
  const Clock::time_point t0{};
  StallGuard guard(StallLimit{1s, 1024}, t0);
  EXPECT_TRUE(guard.received(64 * 1024, t0 + 5s));
  EXPECT_FALSE(guard.stalled(t0 + 5s));
  guard.restart(t0 + 10s);
  EXPECT_FALSE(guard.stalled(t0 + 10s + 999ms));
  EXPECT_TRUE(guard.stalled(t0 + 11s));
}

TEST(StallGuard, AWindowOfNoLengthWatchesNothing) {
  const Clock::time_point t0{};
  StallGuard guard(StallLimit{0ms, 1024}, t0);
  EXPECT_FALSE(guard.enabled());
  EXPECT_TRUE(guard.received(1, t0 + 1h));
  EXPECT_FALSE(guard.stalled(t0 + 24h));
}

TEST(StallGuard, TheTextSaysTheServerStalledAndByWhatRule) {
  EXPECT_EQ(stall_text(StallLimit{}), "the server stalled: fewer than 1024 bytes received in 120 s");
  EXPECT_EQ(stall_text(StallLimit{1500ms, 10}), "the server stalled: fewer than 10 bytes received in 1500 ms");
}

}  // namespace
}  // namespace qmr::transfer
