// Views of the engine's state for the page: job views with their preview lines, the
// snapshot, and the job and order events. Views are built on demand and never cached, and
// every one is a copy: nothing of them refers back into the state. A transfer's password
// never leaves the engine; its view only says whether there is one.
#include <memory>

#include "qmr-config/config.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-domain/params.hpp"
#include "qmr-domain/schedule.hpp"
#include "qmr-engine/engine_state.hpp"

namespace qmr::engine {

namespace {

std::string preview_line(domain::JobMode mode, const std::string& source, const std::string& dest) {
  switch (mode) {
    case domain::JobMode::upload:
      return source + "  <----  " + dest;
    case domain::JobMode::application:
      return source + " " + dest;
    case domain::JobMode::download:
    case domain::JobMode::file_copy:
      break;
  }
  return source + "  ---->  " + dest;
}

}  // namespace

JobView EngineState::job_view(const config::JobEntry& entry, LocalDateTime at) const {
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

  // Today's date plus the current slot; a slot beyond the calendar stands at its end, so a
  // preview is always a date-time the placeholders can work on.
  const LocalDateTime preview_at = domain::slot_date_time(job, at);
  const auto& names = engine_config_.date_names;
  view.transfers.reserve(job.transfers.size());
  view.preview.reserve(job.transfers.size());
  for (const auto& t : job.transfers) {
    view.transfers.push_back(TransferView{t.enabled, t.source, t.user, t.has_password(), t.dest, t.from_folder,
                                          t.delete_dest_first, t.passive});
    // Each text starts from the preview date-time: one expansion's shifts are its own.
    auto source_at = preview_at;
    auto dest_at = preview_at;
    view.preview.push_back(preview_line(job.mode, domain::expand_params(t.source, source_at, names),
                                        domain::expand_params(t.dest, dest_at, names)));
  }
  view.hour = domain::hour_text(job);
  view.last_execution = entry.last_execution;
  view.last_error = entry.last_error;
  if (auto found = running_.find(job.id); found != running_.end()) view.running = found->second.status;
  return view;
}

Snapshot EngineState::snapshot() const {
  const auto at = local_now();  // one moment for every job of the snapshot
  Snapshot snap;
  snap.instance = engine_config_.paths.instance;
  snap.version = std::string(kEngineVersion);
  snap.jobs.reserve(config_.jobs.size());
  for (const auto& entry : config_.jobs) snap.jobs.push_back(job_view(entry, at));
  snap.watchdog = config_.watchdog;
  snap.log.assign(log_.begin(), log_.end());
  return snap;
}

void EngineState::push_job_event(const std::string& id) {
  const auto at = local_now();
  const auto index = find_job_index(id);
  if (!index) return;  // the job is gone meanwhile: nothing to tell
  pending_events_.emplace_back(event::Job{std::make_shared<const JobView>(job_view(config_.jobs[*index], at))});
}

void EngineState::sort_jobs() {
  config::sort_by_start_time(config_.jobs);
  event::Order order;
  order.ids.reserve(config_.jobs.size());
  for (const auto& entry : config_.jobs) order.ids.push_back(entry.job.id);
  pending_events_.emplace_back(std::move(order));
}

}  // namespace qmr::engine
