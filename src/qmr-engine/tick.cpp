// EngineState::tick, the scheduler step the host loop calls every 250 ms. In one call it
// drains the job messages (statuses, job-log lines, run ends with their retry decision),
// starts the due jobs and the retries whose time has come, drops the retries of jobs that
// are gone and drives the watchdog client at most once a second. It waits for nothing: the
// job-message channel is read without waiting and the file writes are short.
//
// The drain also runs alone when a run thread ends (drain_run_messages), so that a run is
// closed as soon as it is over. Either drain takes only the messages queued when it begins:
// with a thousand runs sending, a drain that waited for an empty queue could last for
// seconds while due jobs passed their window unstarted. A run's progress is no message: the
// tick takes each run's latest report from its slot, one event per job with its latest
// text, and a run that ends has its last one taken just before its END events, so that
// nobody sees a progress text after the run is over.
//
// A run's detail lines are written to its job log as they arrive; its result line follows
// them when the transfer ends. Its END line, last_error, retry and failure mail are decided
// from the results it reported (RunInfo's counts), never by reading the log back.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "qmr-domain/job.hpp"
#include "qmr-domain/schedule.hpp"
#include "qmr-engine/clock_bounds.hpp"
#include "qmr-engine/engine_state.hpp"
#include "qmr-engine/joblog.hpp"
#include "qmr-transfer/transfer.hpp"

namespace qmr::engine {

void EngineState::drain_job_messages(LocalDateTime now) {
  for (auto& message : job_receiver_.take_queued()) handle_job_message(std::move(message), now);
}

NumberedEvents EngineState::drain_run_messages(LocalDateTime now) {
  drain_job_messages(now);
  return take_events();
}

void EngineState::take_progress(const std::string& id, RunInfo& run) {
  auto progress = run.progress->take();
  if (!progress) return;
  run.status = transfer::progress_text(*progress);
  pending_events_.emplace_back(event::Progress{id, run.status});
}

NumberedEvents EngineState::tick(LocalDateTime now, Instant instant, Instant scheduled) {
  // A. The job messages queued so far; then the progress of the runs still going, one
  // event per job that reported since the last tick.
  drain_job_messages(now);
  for (auto& [id, run] : running_) take_progress(id, run);

  // The records that found no descriptor to open their log with, now that runs may have
  // given theirs back; the log of a run that has ended is let go once they are written.
  (void)service_log_file_.flush();
  for (auto held = job_logs_.begin(); held != job_logs_.end();) {
    const bool done = held->second.flush() && !running_.contains(held->first);
    held = done ? job_logs_.erase(held) : std::next(held);
  }

  if (stats_unsaved_) {
    stats_unsaved_ = false;
    save_stats();
  }

  // B. Due jobs, over the jobs present now. A start that summer time skips today is due
  // when the clock shows again.
  const std::size_t job_count = config_.jobs.size();
  const auto skipped = skipped_on(now);
  for (std::size_t i = 0; i < job_count; ++i) {
    const auto& entry = config_.jobs[i];
    if (running_.contains(entry.job.id)) continue;
    if (domain::is_due(entry.job, entry.last_execution, now, skipped)) {
      start_run(i, std::nullopt, now, now, RunKind::scheduled);
    }
  }

  // C. Retries whose time has come, over the entries present now.
  const std::size_t retry_count = retries_.size();
  for (std::size_t r = 0; r < retry_count; ++r) {
    auto& retry = retries_[r];
    if (!retry.next_attempt || instant < *retry.next_attempt) continue;
    retry.next_attempt.reset();
    const auto job_index = find_job_index(retry.job_id);
    if (!job_index) continue;
    // The first failed run's slot; a slot that cannot be dated resolves at the first
    // failed run's own moment.
    const auto resolve_at = add_ms(day_start(retry.resolved_at), retry.scheduled_time).value_or(retry.resolved_at);
    start_run(*job_index, r, resolve_at, now, RunKind::retry);
  }

  // D. Retries of jobs that are gone.
  std::erase_if(retries_, [&](const RetryEntry& retry) { return !find_job_index(retry.job_id); });

  // E. The watchdog step, at most once per second of the monotonic clock, measured on the
  // tick grid: the instant read after each deadline lags it by a varying few hundred
  // microseconds, and compared with those a second would often look a little short.
  if (!last_watchdog_step_ || scheduled - *last_watchdog_step_ >= std::chrono::milliseconds(1000)) {
    watchdog_client_.tick(scheduled, fmt::format(" /STATUS:PLAY /POS:{} /POSDAYS:0", time_of_day_ms(now)));
    last_watchdog_step_ = scheduled;
  }

  // F.
  return take_events();
}

const std::optional<SkippedTime>& EngineState::skipped_on(LocalDateTime now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  if (!skipped_day_ || skipped_day_->first != day) skipped_day_.emplace(day, skipped_local_time(now));
  return skipped_day_->second;
}

void EngineState::handle_job_message(JobMessage message, LocalDateTime now) {
  if (auto* detail = std::get_if<job_message::Detail>(&message)) {
    append_job_log(detail->id, joblog_detail_line(detail->line));
  } else if (auto* item = std::get_if<job_message::Item>(&message)) {
    if (auto found = running_.find(item->id); found != running_.end()) {
      found->second.failed_transfers += item->outcome.ok ? 0 : 1;
      found->second.failed_files += item->outcome.failed_files;
    }
    append_job_log(item->id, joblog_item_line(now, item->mode, item->source, item->dest, item->outcome));
  } else if (auto* finished = std::get_if<job_message::Finished>(&message)) {
    if (auto found = running_.find(finished->id); found != running_.end()) take_progress(found->first, found->second);
    finish_run(finished->id, now);
  }
}

void EngineState::finish_run(const std::string& id, LocalDateTime now) {
  const auto found = running_.find(id);
  if (found == running_.end()) return;
  const RunInfo run = std::move(found->second);
  running_.erase(found);

  const auto job_index = find_job_index(id);
  if (!job_index) {
    job_logs_.erase(id);
    return;
  }
  const auto log_file = engine_config_.paths.job_log_file(id);
  {
    const auto& job = config_.jobs[*job_index].job;
    append_job_log(id, joblog_end_block(now, job.mode));
  }
  // Closed before the trim replaces the file. A log that still keeps records (no
  // descriptor to open it with) stays, untrimmed, until a tick has written them.
  const auto held = job_logs_.find(id);
  if (held == job_logs_.end() || !held->second.keeps_records()) {
    if (held != job_logs_.end()) job_logs_.erase(held);
    (void)trim_job_log(log_file);
  }
  // What the run reported decides, whether or not its log could be written.
  const bool failed = run.failed_transfers > 0;
  config_.jobs[*job_index].last_error = failed;
  // Saved by the tick, once for all the runs that ended since: a save writes every job's
  // row and waits for the disk, and a thousand runs ending together would otherwise hold
  // the host for seconds.
  stats_unsaved_ = true;

  const auto& job = config_.jobs[*job_index].job;

  auto retry = std::find_if(retries_.begin(), retries_.end(), [&](const RetryEntry& r) { return r.job_id == id; });
  const auto decision = decide_retry(
      retry == retries_.end() ? std::nullopt : std::optional<std::uint32_t>(retry->count), failed, job.max_retry);
  switch (decision.action) {
    case RetryAction::none:
      break;
    case RetryAction::add:
      retries_.push_back(
          RetryEntry{id, instant_after_ms(monotonic_now(), job.retry_wait), run.scheduled_time, run.resolved_at, 1});
      break;
    case RetryAction::bump:
      retry->count += 1;
      retry->next_attempt = instant_after_ms(monotonic_now(), job.retry_wait);
      break;
    case RetryAction::remove:
      retries_.erase(retry);
      break;
  }
  if (decision.mail)
    watchdog_client_.queue(failure_mail_command(failure_mail_text(job.description, decision.mail_note)));

  service_log(fmt::format("{} END{} [{}] {}", mode_word(job.mode), failed ? " WITH ERRORS" : "",
                          domain::format_hms(run.scheduled_time), job.description),
              now);
  push_job_event(id);
}

}  // namespace qmr::engine
