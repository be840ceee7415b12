// The retry decision at a run's end and the failure mail's texts.
#include "qmr-engine/retry.hpp"

#include <gtest/gtest.h>

namespace qmr::engine {
namespace {

TEST(RetryDecision, Table) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> count;
    bool failed;
    std::uint32_t max_retry;
    RetryDecision expected;
  } cases[] = {
      {"no entry, good run", std::nullopt, false, 3, {RetryAction::none, false, std::nullopt}},
      {"no entry, failed, no retries", std::nullopt, true, 0, {RetryAction::none, true, std::nullopt}},
      {"no entry, failed, retries", std::nullopt, true, 2, {RetryAction::add, false, std::nullopt}},
      {"entry, good run cancels it", 1u, false, 2, {RetryAction::remove, false, std::nullopt}},
      {"entry, failed, retry left", 1u, true, 2, {RetryAction::bump, false, std::nullopt}},
      {"entry, failed, none left", 2u, true, 2, {RetryAction::remove, true, RetryNote{2, 2}}},
      // max_retry lowered by a save while the entry waited.
      {"entry, failed, max_retry now 0", 1u, true, 0, {RetryAction::remove, true, std::nullopt}},
      {"entry above a lowered max_retry", 5u, true, 3, {RetryAction::remove, true, RetryNote{5, 3}}},
      // count + 1 must not wrap around to 0 and look like a retry left.
      {"count at its top",
       UINT32_MAX,
       true,
       UINT32_MAX,
       {RetryAction::remove, true, RetryNote{UINT32_MAX, UINT32_MAX}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_retry(c.count, c.failed, c.max_retry), c.expected);
  }
}

TEST(RetryDecision, FailureMail) {
  EXPECT_EQ(failure_mail_text("Nightly", std::nullopt), "Error downloading Nightly");
  EXPECT_EQ(failure_mail_text("Nightly", RetryNote{2, 2}), "Error downloading (Retry 2 / 2) Nightly");
  EXPECT_EQ(failure_mail_command("Error downloading \"x\""),
            "/COMMAND:MAIL-SEND /ERR:1 \"/VALUE:Error downloading \"x\"\"");
}

}  // namespace
}  // namespace qmr::engine
