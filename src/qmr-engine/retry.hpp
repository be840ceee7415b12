// Retries of failed runs: the entry a failed run books, and the decision the tick takes at
// every run's end with the job's entry (if any), the run's outcome and max_retry. Every run
// that ends while its job has an entry counts for it, whatever started the run. The failure
// mail, queued for the watchdog client, goes out once per entry: after the failed run that
// found no retry left, or after the first failed run when max_retry is 0.
//
//   decide_retry(std::nullopt, true, 2);  // {add, no mail}
//   decide_retry(2u, true, 2);            // {remove, mail with "(Retry 2 / 2)"}
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qmr-domain/local_time.hpp"
#include "qmr-engine/joblog.hpp"

namespace qmr::engine {

struct RetryEntry {
  std::string job_id;
  // When the retry is to start; none from its start until the run it started has ended.
  std::optional<std::chrono::steady_clock::time_point> next_attempt;
  std::int64_t scheduled_time = 0;  // of the run that failed first
  LocalDateTime resolved_at{};      // of that run; every retry resolves at its date + scheduled_time
  std::uint32_t count = 0;          // retries booked so far; 1 when the entry is made
  bool operator==(const RetryEntry&) const = default;
};

enum class RetryAction {
  none,    // nothing changes
  add,     // a new entry with count 1
  bump,    // count + 1 and a new next_attempt
  remove,  // the entry goes
};

struct RetryDecision {
  RetryAction action = RetryAction::none;
  bool mail = false;
  std::optional<RetryNote> mail_note;  // with the count before the decision
  bool operator==(const RetryDecision&) const = default;
};

// `entry_count` is the count of the job's entry, none when it has none.
RetryDecision decide_retry(std::optional<std::uint32_t> entry_count, bool failed, std::uint32_t max_retry);

// "Error downloading", " (Retry c / m)" with a note, a blank and the description.
std::string failure_mail_text(std::string_view description, std::optional<RetryNote> note);
// The watchdog command: /COMMAND:MAIL-SEND /ERR:1 "/VALUE:<text>".
std::string failure_mail_command(std::string_view mail_text);

}  // namespace qmr::engine
