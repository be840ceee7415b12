// Views of the engine's state for the page: job views, the snapshot, job and order events.
// A first form: the views carry the job's fields and its run status; the preview lines
// come with the views' own work.
#include <algorithm>

#include "qmr-domain/job.hpp"
#include "qmr-engine/engine_state.hpp"

namespace qmr::engine {

JobView EngineState::job_view(const config::JobEntry& entry, LocalDateTime) const {
  const auto& job = entry.job;
  JobView view;
  view.id = job.id;
  view.mode = job.mode;
  view.description = job.description;
  view.enabled = job.enabled;
  view.days = job.days;
  view.time_from = job.time_from;
  view.time_to = job.time_to;
  view.max_retry = job.max_retry;
  view.retry_wait = job.retry_wait;
  view.repeat_every = job.repeat_every;
  for (const auto& t : job.transfers) {
    view.transfers.push_back(
        TransferView{t.enabled, t.source, t.user, !t.password.empty(), t.dest, t.from_folder, t.delete_dest_first, t.passive});
  }
  view.hour = domain::hour_text(job);
  view.last_execution = entry.last_execution;
  view.last_error = entry.last_error;
  if (auto found = running_.find(job.id); found != running_.end()) view.running = found->second.status;
  return view;
}

Snapshot EngineState::snapshot() const {
  const auto at = local_now();
  Snapshot snap;
  snap.instance = engine_config_.paths.instance;
  snap.version = std::string(kEngineVersion);
  for (const auto& entry : config_.jobs) snap.jobs.push_back(job_view(entry, at));
  snap.watchdog = config_.watchdog;
  snap.log.assign(log_.begin(), log_.end());
  return snap;
}

void EngineState::push_job_event(const std::string& id) {
  const auto index = find_job_index(id);
  if (!index) return;
  pending_events_.emplace_back(event::Job{std::make_shared<const JobView>(job_view(config_.jobs[*index], local_now()))});
}

void EngineState::sort_jobs() {
  std::stable_sort(config_.jobs.begin(), config_.jobs.end(),
                   [](const config::JobEntry& a, const config::JobEntry& b) { return a.job.time_from < b.job.time_from; });
  event::Order order;
  for (const auto& entry : config_.jobs) order.ids.push_back(entry.job.id);
  pending_events_.emplace_back(std::move(order));
}

}  // namespace qmr::engine
