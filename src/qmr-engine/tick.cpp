// EngineState::tick, the scheduler step the host loop calls every 250 ms. In one call it
// drains the job messages (statuses, job-log lines, run ends with their retry decision),
// starts the due jobs and the retries whose time has come, drops the retries of jobs that
// are gone and drives the watchdog client at most once a second. A tick that comes late by
// the monotonic clock (a host held by a burst of starts) judges the jobs at every second it
// passed over, up to kLateTickBound, so that no slot inside the gap is skipped; a change of
// the wall clock moves no monotonic instant and keeps the rules of the schedule. It waits for nothing: the
// job-message channel is read without waiting and the file writes are short.
//
// The drain also runs alone when a run thread ends (drain_run_messages), so that a run is
// closed as soon as it is over. The END of a run is written only once the statistics hold
// its start: the tick saves them when runs started since the last save, and a drain whose
// ended runs are not in them yet saves first; one save serves every run then in progress,
// so a burst costs a save per tick, not one per run. A kill at any instant thus leaves no
// END in a log whose run the statistics lack, and what they lack of a run that has only
// started, its START block tells the next start. Each END shows the moment its thread
// ended, however late a busy host came to read it. Either drain takes only the messages
// queued when it begins:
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
#include <variant>

#include <fmt/format.h>

#include "qmr-domain/job.hpp"
#include "qmr-domain/schedule.hpp"
#include "qmr-engine/clock_bounds.hpp"
#include "qmr-engine/engine_state.hpp"
#include "qmr-engine/joblog.hpp"
#include "qmr-engine/overloaded.hpp"
#include "qmr-transfer/transfer.hpp"

namespace qmr::engine {

void EngineState::drain_job_messages(LocalDateTime now) {
  const auto real_now = std::chrono::steady_clock::now();
  for (auto& message : job_receiver_.take_queued()) handle_job_message(std::move(message), now, real_now);
}

NumberedEvents EngineState::drain_run_messages(LocalDateTime now) {
  drain_job_messages(now);
  close_ended_runs(now);
  return take_events();
}

void EngineState::persist_stats() {
  stats_unsaved_ = false;
  save_stats();
  for (auto& [id, run] : running_) run.start_saved = true;
}

void EngineState::take_progress(const std::string& id, RunInfo& run) {
  auto progress = run.progress->take();
  if (!progress) return;
  run.status = transfer::progress_text(*progress);
  pending_events_.emplace_back(event::Progress{id, run.status});
}

NumberedEvents EngineState::tick(LocalDateTime now, Instant instant, Instant scheduled) {
  take_run_reports(now);
  save_then_close_runs(now);
  flush_held_logs();
  start_due_jobs(now, instant);
  start_due_retries(now, instant);
  drop_retries_of_gone_jobs();
  step_watchdog(now, scheduled);
  return take_events();
}

void EngineState::take_run_reports(LocalDateTime now) {
  // The job messages queued so far; then the progress of the runs still going, one event
  // per job that reported since the last tick.
  drain_job_messages(now);
  for (auto& [id, run] : running_) {
    if (!run.ended) take_progress(id, run);
  }
}

void EngineState::save_then_close_runs(LocalDateTime now) {
  // The statistics before the END of any run: a kill at any instant then leaves no run
  // with its END in the log and its start missing from the statistics, which would run it
  // again in the same slot after a restart. One save for all the runs started and ended
  // since the last tick: a save waits for the disk.
  if (stats_unsaved_) persist_stats();
  close_ended_runs(now);
}

void EngineState::flush_held_logs() {
  // The records that found no descriptor to open their log with, now that runs may have
  // given theirs back; the log of a run that has ended is let go once they are written.
  (void)service_log_file_.flush();
  for (auto held = job_logs_.begin(); held != job_logs_.end();) {
    const bool done = held->second.flush() && !running_.contains(held->first);
    held = done ? job_logs_.erase(held) : std::next(held);
  }
}

void EngineState::start_due_jobs(LocalDateTime now, Instant instant) {
  // Over the jobs present now, judged at every instant a late tick passed over (a start
  // that summer time skips today is due when the clock shows again).
  const std::size_t job_count = config_.jobs.size();
  const auto judged_from = last_tick_;
  const auto judged = judged_instants(now, instant);
  const auto began = std::chrono::steady_clock::now();
  bool started = false;
  for (std::size_t i = 0; i < job_count; ++i) {
    const auto& entry = config_.jobs[i];
    if (running_.contains(entry.job.id)) continue;
    if (started && std::chrono::steady_clock::now() - began > engine_config_.tick_start_budget) {
      // The rest at the next tick, judged again from here (within the bound, so that the
      // older slots are not reported missed once more).
      last_tick_ = std::max(judged_from.value_or(instant), instant - kLateTickBound + std::chrono::seconds(1));
      break;
    }
    for (const auto& instant_judged : judged) {
      if (!due_at(entry, instant_judged)) continue;
      // Resolved and dated as a tick on time would have: at the instant it was due.
      start_run(i, std::nullopt, instant_judged.at, now, RunKind::scheduled);
      started = true;
      break;
    }
  }
}

bool EngineState::due_at(const config::JobEntry& entry, const JudgedInstant& judged) const {
  const auto& [at, skipped] = judged;
  const auto found = started_for_.find(entry.job.id);
  if (found == started_for_.end()) return domain::is_due(entry.job, entry.last_execution, at, skipped);
  const auto& [slot, other] = found->second;
  return domain::is_due(entry.job, slot, at, skipped) && (!other || domain::is_due(entry.job, other, at, skipped));
}

void EngineState::start_due_retries(LocalDateTime now, Instant instant) {
  // Over the entries present now.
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
}

void EngineState::drop_retries_of_gone_jobs() {
  std::erase_if(retries_, [&](const RetryEntry& retry) { return !find_job_index(retry.job_id); });
}

void EngineState::step_watchdog(LocalDateTime now, Instant scheduled) {
  // At most once per second of the monotonic clock, measured on the tick grid: the instant
  // read after each deadline lags it by a varying few hundred microseconds, and compared
  // with those a second would often look a little short.
  if (!last_watchdog_step_ || scheduled - *last_watchdog_step_ >= std::chrono::milliseconds(1000)) {
    watchdog_client_.tick(scheduled, fmt::format(" /STATUS:PLAY /POS:{} /POSDAYS:0", time_of_day_ms(now)));
    last_watchdog_step_ = scheduled;
  }
}

const std::optional<SkippedTime>& EngineState::skipped_on(LocalDateTime now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  if (!skipped_day_ || skipped_day_->first != day) skipped_day_.emplace(day, skipped_local_time(now));
  return skipped_day_->second;
}

std::vector<EngineState::JudgedInstant> EngineState::judged_instants(LocalDateTime now, Instant instant) {
  auto late = last_tick_ && instant > *last_tick_ ? instant - *last_tick_ : Instant::duration::zero();
  last_tick_ = instant;
  if (late > kLateTickBound) {
    log_missed_slots(now, late);
    late = kLateTickBound;
  }
  std::vector<JudgedInstant> judged;
  for (auto back = late - kLateTickStep; back > Instant::duration::zero(); back -= kLateTickStep) {
    judged.push_back(passed_instant(now, back));
  }
  judged.push_back({now, skipped_on(now)});
  return judged;
}

EngineState::JudgedInstant EngineState::passed_instant(LocalDateTime now, Instant::duration back) {
  auto at = now - std::chrono::duration_cast<std::chrono::nanoseconds>(back);
  // The clock jumped forward in between (summer time began): the local time of that instant
  // lies before the jump by the stretch the clock skipped. A change made by hand is no
  // lateness: the monotonic clock does not see it.
  if (const auto& skipped = skipped_on(now); skipped && now >= skipped->after && at < skipped->after) {
    at -= skipped->after - skipped->first;
  }
  return {at, skipped_on(at)};
}

void EngineState::log_missed_slots(LocalDateTime now, Instant::duration late) {
  using namespace std::chrono;
  const auto late_s = duration_cast<seconds>(late).count();
  const auto from = now - duration_cast<nanoseconds>(late);
  const auto to = now - duration_cast<nanoseconds>(kLateTickBound);
  service_log(fmt::format("TICK {} s LATE: SLOTS FROM {} TO {} NOT RUN", late_s,
                          domain::format_hms(time_of_day_ms(from)), domain::format_hms(time_of_day_ms(to))),
              now);
  // Each job with a slot in that stretch says so; a stretch of more than an hour is looked
  // through for its last hour only (the job's window is 5 s, so that step finds every slot).
  std::vector<JudgedInstant> missed;
  const auto first_back = std::min<Instant::duration>(late, kLateTickBound + hours(1));
  for (auto back = first_back; back > kLateTickBound; back -= seconds(5)) missed.push_back(passed_instant(now, back));
  for (const auto& entry : config_.jobs) {
    if (running_.contains(entry.job.id)) continue;
    for (const auto& passed : missed) {
      if (!due_at(entry, passed)) continue;
      service_log(fmt::format("SLOT MISSED, TICK {} s LATE [{}] {}", late_s,
                              domain::format_hms(domain::current_slot(entry.job, passed.at)), entry.job.description),
                  now);
      break;
    }
  }
}

LocalDateTime EngineState::run_moment(LocalDateTime now, Instant real_now, Instant at, const std::string& id) const {
  const auto lag = real_now > at ? real_now - at : Instant::duration::zero();
  auto moment = now - std::chrono::duration_cast<std::chrono::nanoseconds>(lag);
  if (auto found = running_.find(id); found != running_.end()) {
    moment = std::max(moment, std::min(found->second.started_at, now));
  }
  return moment;
}

void EngineState::handle_job_message(JobMessage message, LocalDateTime now, Instant real_now) {
  std::visit(Overloaded{
                 [&](job_message::Detail& detail) { append_job_log(detail.id, joblog_detail_line(detail.line)); },
                 [&](job_message::Item& item) {
                   const auto at = run_moment(now, real_now, item.at, item.id);
                   if (auto found = running_.find(item.id); found != running_.end()) {
                     found->second.failed_transfers += item.outcome.ok ? 0 : 1;
                     found->second.failed_files += item.outcome.failed_files;
                   }
                   append_job_log(item.id, joblog_item_line(at, item.mode, item.source, item.dest, item.outcome));
                 },
                 [&](job_message::Finished& finished) {
                   auto found = running_.find(finished.id);
                   if (found == running_.end() || found->second.ended) return;
                   found->second.ended = finished.at;
                   ended_runs_.push_back(finished.id);
                 },
             },
             message);
}

void EngineState::close_ended_runs(LocalDateTime now) {
  if (ended_runs_.empty()) return;
  const bool unsaved = std::any_of(ended_runs_.begin(), ended_runs_.end(), [&](const std::string& id) {
    const auto found = running_.find(id);
    return found != running_.end() && !found->second.start_saved;
  });
  if (unsaved) persist_stats();
  const auto real_now = std::chrono::steady_clock::now();
  for (const auto& id : std::exchange(ended_runs_, {})) {
    const auto found = running_.find(id);
    if (found == running_.end() || !found->second.ended) continue;
    // Its last progress just before its END: nobody sees a progress text after the run is over.
    take_progress(found->first, found->second);
    finish_run(id, run_moment(now, real_now, *found->second.ended, id));
  }
}

}  // namespace qmr::engine
