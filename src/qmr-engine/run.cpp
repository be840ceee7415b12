#include "qmr-engine/run.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "qmr-config/secret.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-domain/params.hpp"
#include "qmr-domain/schedule.hpp"
#include "qmr-engine/clock_bounds.hpp"
#include "qmr-engine/engine_state.hpp"
#include "qmr-engine/joblog.hpp"
#include "qmr-engine/runtime.hpp"
#include "qmr-posix/private_file.hpp"
#include "qmr-posix/thread_name.hpp"
#include "qmr-transfer/transfer.hpp"
#include "qmr-transfer/transfer_failure.hpp"

namespace qmr::engine {

namespace {

// Sends Finished when the run thread leaves job_run_main by any road, so that the host
// closes every run it started, and then wakes the host: Finished is queued before the
// wake-up, so the host finds it when it drains.
class FinishedOnExit {
 public:
  FinishedOnExit(const Sender<JobMessage>& sender, const std::string& id, const std::function<void()>& wake)
      : sender_(sender), id_(id), wake_(wake) {}
  FinishedOnExit(const FinishedOnExit&) = delete;
  FinishedOnExit& operator=(const FinishedOnExit&) = delete;
  ~FinishedOnExit() {
    try {
      sender_.send(JobMessage{job_message::Finished{id_}});
      if (wake_) wake_();
    } catch (...) {
      // Out of memory while unwinding: nothing more can be done from here; the next tick
      // still finds Finished if it was queued.
    }
  }

 private:
  const Sender<JobMessage>& sender_;
  const std::string& id_;
  const std::function<void()>& wake_;
};

transfer::TransferOutcome run_guarded(TransferRunner runner, const transfer::WorkItem& item,
                                      const transfer::ProgressCallback& progress,
                                      const transfer::DetailCallback& details) {
  try {
    return runner(item, progress, details);
  } catch (const std::exception& e) {
    return transfer::failed_outcome(transfer::failure::Exception{e.what()});
  } catch (...) {
    return transfer::failed_outcome(transfer::failure::TransferUnexpected{});
  }
}

// This thread's nice level kRunNiceness above what it inherited (at most 19); Linux keeps a
// nice level per thread. A refusal leaves the thread as it was: the run goes on.
void lower_own_priority() {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(current + kRunNiceness, 19));
}

}  // namespace

std::vector<PreparedItem> build_work_items(const std::vector<domain::Transfer>& transfers, domain::JobMode mode,
                                           LocalDateTime resolve_at, const domain::DateNames& names) {
  std::vector<PreparedItem> items;
  const auto temp = posix::temp_folder();
  for (const auto& t : transfers) {
    if (!t.enabled) continue;
    PreparedItem prepared;
    transfer::WorkItem& item = prepared.item;
    auto source_at = resolve_at;
    item.source = domain::expand_params(t.source, source_at, names);
    auto dest_at = resolve_at;
    item.dest = domain::expand_params(t.dest, dest_at, names);
    item.user = t.user;
    item.password = t.password;
    if (t.password_sealed) {
      if (auto opened = config::open_password(t.stored_password)) {
        item.password = std::move(*opened);
      } else {
        prepared.refusal = transfer::failure::SealedPassword{config::secret_key_path().string()};
      }
    }
    item.from_folder = t.from_folder;
    item.temp_folder = temp;
    item.timeout = std::chrono::seconds(10);
    item.delete_dest_first = t.delete_dest_first;
    item.passive = t.passive;
    item.mode = mode;
    items.push_back(std::move(prepared));
  }
  return items;
}

void ReportDetail::operator()(std::string line) const {
  sender_.send(JobMessage{job_message::Detail{id_, std::move(line)}});
}

void job_run_main(Sender<JobMessage> sender, std::vector<PreparedItem> items, std::string id, domain::JobMode mode,
                  std::shared_ptr<ProgressSlot> slot, TransferRunner runner, std::function<void()> wake) {
  if (runner == nullptr) runner = &transfer::run_transfer;
  FinishedOnExit finished(sender, id, wake);
  const transfer::ProgressCallback progress = ReportProgress(std::move(slot));
  const transfer::DetailCallback details = ReportDetail(sender, id);
  for (const auto& [item, refusal] : items) {
    auto outcome = refusal ? transfer::failed_outcome(*refusal) : run_guarded(runner, item, progress, details);
    sender.send(JobMessage{job_message::Item{id, item.source, item.dest, std::move(outcome), mode}});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

std::string job_thread_name(const std::string& description) {
  // A NUL inside the description would cut the name where it stands; the run starts all
  // the same, under the part before it.
  return "qmr-job-" + description.substr(0, description.find('\0'));
}

void EngineState::start_run(std::size_t job_index, std::optional<std::size_t> retry_index, LocalDateTime resolve_at,
                            LocalDateTime now, RunKind kind) {
  // Read in place: nothing below adds, removes or moves a job.
  auto& entry = config_.jobs.at(job_index);
  const auto& job = entry.job;
  if (running_.contains(job.id)) return;

  const std::int64_t ms =
      kind == RunKind::scheduled ? domain::current_slot(job, resolve_at) : time_of_day_ms(resolve_at);
  // A slot outside the calendar cannot be shown as a date; the run is then dated by the
  // moment its paths were resolved.
  const LocalDateTime run_at = add_ms(day_start(resolve_at), ms).value_or(resolve_at);

  auto& started = started_for_.try_emplace(job.id, StartedFor{entry.last_execution, std::nullopt}).first->second;
  if (kind == RunKind::scheduled) {
    started.slot = resolve_at;
  } else {
    started.other = now;
  }
  entry.last_execution = now;
  // Written by the next tick, or before this run's END if that comes first: a run whose END
  // is in its log is in the statistics too. Until then its START block stands for it.
  stats_unsaved_ = true;

  std::optional<RetryNote> note;
  if (retry_index && *retry_index < retries_.size()) note = RetryNote{retries_[*retry_index].count, job.max_retry};

  const auto& names = engine_config_.date_names;
  auto items = build_work_items(job.transfers, job.mode, resolve_at, names);
  const auto log_file = engine_config_.paths.job_log_file(job.id);
  const auto start_block = joblog_start_block(now, run_at, kind, note, job.description, names);
  if (items.empty()) {
    // Nothing to run: the START block alone, and no run.
    (void)append_to_file(log_file, start_block);
    push_job_event(job.id);
    return;
  }
  // A run's log stays open from its START block to its END.
  (void)job_logs_[job.id].append(log_file, start_block);
  auto& run = running_[job.id] = RunInfo{"", ms, resolve_at, now};
  service_log(fmt::format("{} {} [{}] {}", kind == RunKind::manual ? "MANUAL" : "AUTOMATIC", mode_word(job.mode),
                          domain::format_hms(ms), job.description),
              now);
  launch_run_thread(job, std::move(items), run.progress);
  push_job_event(job.id);
}

namespace {

// Makes the run's thread here, or refuses the run when the system gives none.
void make_run_thread(RunLauncher::Run& run, bool lower) {
  try {
    std::thread([name = std::move(run.thread_name), body = std::move(run.body), lower]() mutable {
      posix::set_thread_name(name);
      body(lower);
    }).detach();
  } catch (const std::system_error& e) {
    run.refused(e.code());
  } catch (const std::bad_alloc&) {
    run.refused(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace

RunLauncher::RunLauncher() {
  auto [tx, rx] = make_channel<Run>();
  try {
    std::thread([rx = std::move(rx)]() mutable {
      posix::set_thread_name("qmr-runs");
      lower_own_priority();
      for (auto next = rx.recv(); next.status == RecvStatus::message; next = rx.recv()) {
        try {
          make_run_thread(*next.value, false);
        } catch (...) {
          // Out of memory even for the refusal's messages: nothing more can be done for it.
        }
      }
    }).detach();
    sender_ = std::move(tx);
  } catch (const std::system_error&) {
    // No room for the launcher's thread: every run is made by its caller.
  }
}

void RunLauncher::launch(Run run, Level level) {
  if (level == Level::host) return make_run_thread(run, false);
  // The launcher's thread takes every run until its sender is gone, so a send never fails
  // while the sender is held.
  if (sender_.valid()) {
    sender_.send(std::move(run));
    return;
  }
  make_run_thread(run, true);
}

void EngineState::launch_run_thread(const domain::Job& job, std::vector<PreparedItem> items,
                                    std::shared_ptr<ProgressSlot> slot) {
  // Kept apart from the items, which move into the thread: a run whose thread cannot be
  // made reports every transfer as not done, under the names it would have used.
  std::vector<std::pair<std::string, std::string>> names_of_items;
  names_of_items.reserve(items.size());
  for (const auto& prepared : items) names_of_items.emplace_back(prepared.item.source, prepared.item.dest);
  RunLauncher::Run run{
      job_thread_name(job.description),
      [sender = job_sender_, items = std::move(items), id = job.id, mode = job.mode, slot = std::move(slot),
       runner = engine_config_.transfer_runner, wake = run_waker_](bool lower) mutable {
        if (lower) lower_own_priority();
        try {
          job_run_main(std::move(sender), std::move(items), std::move(id), mode, std::move(slot), runner,
                       std::move(wake));
        } catch (const std::exception& e) {
          // Finished has been sent on the way out; only the message is left to give.
          std::fprintf(stderr, "%s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "job thread: unexpected failure\n");
        }
      },
      // A system out of threads (a pids limit, RLIMIT_NPROC) refuses this run, not the
      // engine: the run ends as a failed run through the same messages a run thread sends,
      // so its logs, retry and mail follow the road of any other, and the runs under way
      // and the jobs still to come go on.
      [sender = job_sender_, names = std::move(names_of_items), id = job.id, mode = job.mode,
       wake = run_waker_](std::error_code code) mutable {
        const transfer::TransferOutcome failed = transfer::failed_outcome(transfer::failure::JobThread{code});
        for (auto& [source, dest] : names) {
          sender.send(JobMessage{job_message::Item{id, std::move(source), std::move(dest), failed, mode}});
        }
        sender.send(JobMessage{job_message::Finished{id}});
        if (wake) wake();
      }};
  launcher_.launch(std::move(run),
                   job.mode == domain::JobMode::application ? RunLauncher::Level::host : RunLauncher::Level::runs);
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
