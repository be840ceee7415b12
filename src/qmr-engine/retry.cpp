/*
 * Maps a run's end to what becomes of the job's retry entry and whether the failure mail goes. It
 * also builds that mail's text and the watchdog command that carries it.
 */
#include "qmr-engine/retry.hpp"

#include <fmt/format.h>

namespace qmr::engine {

RetryDecision decide_retry(std::optional<std::uint32_t> entry_count, bool failed, std::uint32_t max_retry) {
  if (!entry_count) {
    if (!failed) return {};
    // With no retries allowed, the first failure mails at once, without a note, and books no
    // entry.
    if (max_retry == 0) return {RetryAction::none, true, std::nullopt};
    return {RetryAction::add, false, std::nullopt};
  }
  if (!failed) return {RetryAction::remove, false, std::nullopt};
  // count + 1 <= max_retry, written so that a count at the top of its range cannot wrap.
  if (max_retry > 0 && *entry_count < max_retry) return {RetryAction::bump, false, std::nullopt};
  std::optional<RetryNote> note;
  // With count 2 and max_retry 2, the entry goes and the mail reads "(Retry 2 / 2)". With
  // max_retry 0, the mail has no note.
  if (max_retry > 0) note = RetryNote{*entry_count, max_retry};
  return {RetryAction::remove, true, note};
}

std::string failure_mail_text(std::string_view description, std::optional<RetryNote> note) {
  std::string text = "Error downloading";
  if (note) text += fmt::format(" (Retry {} / {})", note->count, note->max_retry);
  text += ' ';
  text += description;
  return text;
}

std::string failure_mail_command(std::string_view mail_text) {
  return fmt::format("/COMMAND:MAIL-SEND /ERR:1 \"/VALUE:{}\"", mail_text);
}

}  // namespace qmr::engine
