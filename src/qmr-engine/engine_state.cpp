#include "qmr-engine/engine_state.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "qmr-config/secret.hpp"
#include "qmr-config/stats.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-engine/clock_bounds.hpp"
#include "qmr-engine/joblog.hpp"
#include "qmr-posix/private_file.hpp"
#include "qmr-transfer/temporary_files.hpp"

namespace qmr::engine {

namespace {

// "yyyymmdd" of the date of `at`.
std::string date_stamp(LocalDateTime at) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(at)};
  return fmt::format("{:04}{:02}{:02}", int{ymd.year()}, unsigned{ymd.month()}, unsigned{ymd.day()});
}

// A copy of the configuration file as it stands, beside it, named with the moment of this
// start; an existing copy of the same second is never overwritten. Its path, or why none.
std::expected<std::filesystem::path, std::error_code> keep_copy(const std::filesystem::path& file, LocalDateTime at) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at - std::chrono::floor<std::chrono::days>(at)).count();
  const auto stem = fmt::format("{}.{}-{:02}{:02}{:02}", file.filename().string(), date_stamp(at), seconds / 3600,
                                seconds / 60 % 60, seconds % 60);
  std::error_code ec;
  for (int n = 0; n < 100; ++n) {
    auto copy = file.parent_path() / (n == 0 ? stem + ".bad" : fmt::format("{}-{}.bad", stem, n));
    ec.clear();
    if (std::filesystem::copy_file(file, copy, std::filesystem::copy_options::none, ec)) return copy;
    if (ec != std::errc::file_exists) break;
  }
  return std::unexpected(ec);
}

std::string copy_note(const std::expected<std::filesystem::path, std::error_code>& copy) {
  return copy ? fmt::format("COPY KEPT AS {}", copy->string())
              : fmt::format("NO COPY KEPT ({})", copy.error().message());
}

// A configuration that the engine could not read would be replaced by the empty job list
// at the first save: keep a copy of it and say where.
std::string keep_unreadable_config(const std::filesystem::path& file, const config::ConfigError& error,
                                   LocalDateTime at) {
  return fmt::format("CONFIGURATION NOT READ ({}): {}", config::to_string(error), copy_note(keep_copy(file, at)));
}

// This program's saves close every element, so a file that ends inside some was cut short
// or damaged from outside: what it holds is loaded, but the jobs or transfers after the cut
// are gone, and the first save would make that for good. Keep the file as it was read.
std::string keep_damaged_config(const std::filesystem::path& file, std::size_t left_open, std::size_t jobs,
                                LocalDateTime at) {
  return fmt::format("CONFIGURATION DAMAGED (ELEMENTS LEFT OPEN AT ITS END: {}): {} JOBS READ, {}", left_open, jobs,
                     copy_note(keep_copy(file, at)));
}

}  // namespace

EngineState::EngineState(EngineConfig config)
    : engine_config_(std::move(config)),
      watchdog_client_(engine_config_.paths.instance, engine_config_.command_line, std::string(kEngineVersion)) {
  const auto& paths = engine_config_.paths;

  std::optional<std::string> unreadable_note;
  config::DocumentShape shape;
  if (auto loaded = config::load_config(paths.config_file(), &shape)) {
    config_ = std::move(*loaded);
    if (shape.left_open > 0) {
      unreadable_note = keep_damaged_config(paths.config_file(), shape.left_open, config_.jobs.size(), local_now());
    }
  } else if (!(loaded.error().is_io() &&
               std::get<config::config_error::Io>(loaded.error().value).code == std::errc::no_such_file_or_directory)) {
    unreadable_note = keep_unreadable_config(paths.config_file(), loaded.error(), local_now());
  }

  // An id that cannot name a file in the log folder (a hand-edited file, an older version)
  // would make runs, job_log and delete_job reach other files, or write no log at all; one
  // that two jobs hold (a copied section) would give them one log and one statistics row,
  // and commands would reach only the first. Before the statistics are read, so that only
  // the job that keeps the id takes its last execution.
  const auto renamed = config::give_unique_ids(config_.jobs);

  // An unreadable statistics file only costs the last executions; nothing to keep.
  (void)config::apply_stats(config_.jobs, paths.stats_file());

  auto [sender, receiver] = make_channel<JobMessage>();
  job_sender_ = std::move(sender);
  job_receiver_ = std::move(receiver);

  watchdog_client_.apply(config_.watchdog);

  // A run that a crash or a kill cut short never reached its end: it counts as failed, and
  // its retry is booked from this start as if it had just failed.
  for (std::size_t i = 0; i < config_.jobs.size(); ++i) {
    if (auto cut = refresh_last_error(i)) book_retry_of_cut_run(i, *cut);
  }

  // The temporary files that downloads of a killed instance left in the temporary folder
  // (those of running instances are held and stay).
  transfer::remove_unheld_temporaries(posix::temp_folder(), transfer::TemporaryForm::plain);

  service_log("******** START *********", local_now());
  for (const auto& note : engine_config_.start_notes) service_log(note, local_now());
  if (unreadable_note) service_log(*unreadable_note, local_now());
  if (const auto sealed = config::count_sealed_passwords(config_.jobs); sealed > 0) {
    service_log(fmt::format("PASSWORDS NOT READ: {} stored passwords cannot be opened with the key file {}", sealed,
                            config::secret_key_path().string()),
                local_now());
  }
  note_key_warning(local_now());
  log_new_ids(renamed, local_now());
  // The new ids are written at once, so that the job keeps its log and its statistics
  // across restarts; stored passwords go back as they were read, so this needs no key.
  if (!renamed.empty()) {
    if (auto saved = save_config(); saved) save_stats();
  }
  pending_events_.clear();
}

void EngineState::shutdown() {
  if (stats_unsaved_) save_stats();
  close_ended_runs(local_now());
  watchdog_client_.send_exit();
  service_log("******** END *********", local_now());
  pending_events_.clear();
}

NumberedEvents EngineState::take_events() {
  NumberedEvents numbered;
  numbered.reserve(pending_events_.size());
  for (auto& event : pending_events_) numbered.emplace_back(++event_counter_, std::move(event));
  pending_events_.clear();
  return numbered;
}

void EngineState::service_log(std::string message, LocalDateTime at) {
  // One entry, one line of the file, whatever a job's description or a hand-edited id
  // brought with it; the page is shown the same text.
  message = domain::one_line(message);
  const auto file = engine_config_.paths.log_dir / (date_stamp(at) + ".log");
  std::string line = joblog_time_text(at);
  line += ' ';
  line += message;
  line += "\r\n";
  (void)service_log_file_.append(file, line);  // best effort: the line still reaches memory and the page

  // The file keeps the whole line; what the page is shown and what stays in memory is cut,
  // since 500 lines of a 20 MB description each would otherwise live in every snapshot.
  if (message.size() > kServiceLogLineBytes) {
    std::size_t end = kServiceLogLineBytes - 3;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;  // whole characters
    message.resize(end);
    message += "...";
  }
  log_.push_back(LogLine{at, message});
  while (log_.size() > kServiceLogLines) log_.pop_front();
  pending_events_.emplace_back(event::Log{LogLine{at, std::move(message)}});
}

void EngineState::append_job_log(const std::string& id, std::string_view bytes) {
  const auto file = engine_config_.paths.job_log_file(id);
  if (auto held = job_logs_.find(id); held != job_logs_.end()) {
    (void)held->second.append(file, bytes);
  } else {
    (void)append_to_file(file, bytes);
  }
}

std::expected<void, Rejection> EngineState::save_config() const {
  auto document = config::config_document(config_.watchdog, config_.jobs);
  if (!document) return std::unexpected(Rejection{rejection::Internal{config::to_string(document.error())}});
  if (auto saved = config::save_document(*document, engine_config_.paths.config_file()); !saved) {
    return std::unexpected(Rejection{rejection::Internal{config::to_string(saved.error())}});
  }
  return {};
}

void EngineState::save_stats() const {
  (void)config::save_stats(config_.jobs, engine_config_.paths.stats_file());  // best effort
}

std::optional<CutRun> EngineState::refresh_last_error(std::size_t job_index) {
  auto& entry = config_.jobs.at(job_index);
  auto bytes = read_file_bytes(engine_config_.paths.job_log_file(entry.job.id));
  if (!bytes) return std::nullopt;  // no information: the flag keeps its value
  const auto text = domain::utf8_lossy(*bytes);
  entry.last_error = last_run_failed(text);
  // The statistics are saved a tick after a run starts: a kill in between leaves its START
  // block alone to say that it ran, and the schedule must not run it again in its slot.
  if (auto started = last_start_moment(text, engine_config_.date_names, local_now());
      started && (!entry.last_execution || *entry.last_execution < *started)) {
    entry.last_execution = started;
  }
  // A job without an enabled transfer writes a START block and never an END: nothing of it
  // was cut. Nor was a run that is still going (an import while it runs).
  const bool can_run = std::any_of(entry.job.transfers.begin(), entry.job.transfers.end(),
                                   [](const domain::Transfer& t) { return t.enabled; });
  if (!can_run || running_.contains(entry.job.id)) return std::nullopt;
  auto cut = last_run_cut_short(text, engine_config_.date_names);
  if (cut) entry.last_error = true;
  return cut;
}

void EngineState::book_retry_of_cut_run(std::size_t job_index, const CutRun& run) {
  const auto& entry = config_.jobs.at(job_index);
  const auto& job = entry.job;
  if (std::any_of(retries_.begin(), retries_.end(), [&](const RetryEntry& r) { return r.job_id == job.id; })) return;
  const auto decision = decide_retry(run.retry_count, true, job.max_retry);
  if (decision.action != RetryAction::add && decision.action != RetryAction::bump) return;
  // Every retry resolves at the first failed run's date and time, which is what the cut
  // run was dated by; a START line that cannot be read leaves the run's last execution.
  const LocalDateTime run_at = run.run_at.value_or(entry.last_execution.value_or(local_now()));
  const std::uint32_t count = decision.action == RetryAction::add ? 1 : *run.retry_count + 1;
  retries_.push_back(RetryEntry{job.id, instant_after_ms(monotonic_now(), job.retry_wait), time_of_day_ms(run_at),
                                run_at, count});
}

void EngineState::log_new_ids(const std::vector<config::NewJobId>& renamed, LocalDateTime at) {
  for (const auto& r : renamed) service_log(fmt::format("JOB ID NOT VALID ({}): NEW ID {}", r.old_id, r.new_id), at);
}

void EngineState::note_key_warning(LocalDateTime at) {
  if (auto path = config::take_key_warning()) {
    service_log(fmt::format("KEY FILE {} IS READABLE BY OTHER USERS", path->string()), at);
  }
}

EngineState::Instant EngineState::monotonic_now() const {
  return engine_config_.monotonic_clock ? engine_config_.monotonic_clock() : std::chrono::steady_clock::now();
}

std::optional<std::size_t> EngineState::find_job_index(std::string_view id) const {
  for (std::size_t i = 0; i < config_.jobs.size(); ++i) {
    if (config_.jobs[i].job.id == id) return i;
  }
  return std::nullopt;
}

}  // namespace qmr::engine
