// EngineState: everything the engine knows — the jobs and watchdog settings, the watchdog
// client, the booked retries, the runs in progress, the recent service-log lines and the
// events not yet handed out.
//
// Threads: the host thread `qmr-host` builds it (the constructor), is its only user, and
// ends it with shutdown(). No member is locked or shared; run threads get only a copy of
// job_sender_ and talk back through it. Every file the engine writes (configuration,
// statistics, job logs, service log) is written from here, on the host thread.
//
// One class over five files, each owning a named part (the sections below follow them):
// engine_state.cpp the start-up, shutdown, service log, saves, last-error refresh and the
// numbering of events; tick.cpp the tick and the job messages of the runs; run.cpp a run's
// start and end; commands.cpp the commands; views.cpp the views, snapshot and job events.
//
// Start-up never loses the configuration: a configuration file that cannot be read is
// copied beside itself ("<name>.<yyyymmdd-hhmmss>.bad") before the engine starts with no
// jobs, and the service log says so, because the next save would replace it with the
// empty list. Stored passwords that the key file cannot open are kept and counted in one
// service-log line; a job whose id cannot name a file in the log folder, or that an
// earlier job already has, gets a new id.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qmr-config/config.hpp"
#include "qmr-engine/channel.hpp"
#include "qmr-engine/command.hpp"
#include "qmr-engine/engine_config.hpp"
#include "qmr-engine/event.hpp"
#include "qmr-engine/joblog.hpp"
#include "qmr-engine/retry.hpp"
#include "qmr-engine/run.hpp"
#include "qmr-engine/version.hpp"
#include "qmr-engine/watchdog.hpp"

namespace qmr::engine {

inline constexpr std::size_t kServiceLogLines = 500;
// How far back a tick that comes late by the monotonic clock still judges the schedule, and
// the step it judges it in (a slot's window is 5 s, so a step of 1 s finds every one). A slot
// further back is missed, with a service-log line for it.
inline constexpr std::chrono::seconds kLateTickBound{60};
inline constexpr std::chrono::seconds kLateTickStep{1};
// The most bytes of one service-log line held in memory and sent to the page ("..." included).
inline constexpr std::size_t kServiceLogLineBytes = 4096;

class EngineState {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // --- Start-up, shutdown, service log, saves (engine_state.cpp).

  // Loads the configuration and statistics, sets up the watchdog client (inactive until
  // its first step), refreshes every job's last-error flag and writes the START line. Never
  // fails; its events are discarded. The transfer runner and the monotonic clock of
  // `config` are those of every run and retry of this state.
  explicit EngineState(EngineConfig config);
  // The watchdog's EXIT, then the END line; its events are discarded.
  void shutdown();

  // Numbers the pending events (one counter for the process's life, from 1) and takes them.
  NumberedEvents take_events();
  std::uint64_t event_counter() const { return event_counter_; }

  // One service-log line: appended whole to the day's file of `at` (failures dropped), kept
  // in the last 500 lines and pushed as a log event, both cut to kServiceLogLineBytes.
  void service_log(std::string message, LocalDateTime at);
  // Writes the whole job list and the watchdog settings; Internal with the store's text.
  [[nodiscard]] std::expected<void, Rejection> save_config() const;
  // Writes every job's last execution; failures dropped.
  void save_stats() const;

  // --- The tick (tick.cpp).

  // The scheduler step: job messages, the statistics when runs started since the last
  // save, the END of the runs that ended since, due jobs, retries, stale retries, watchdog
  // step. A tick whose `instant` lies more than a second after the last tick's judges the
  // due jobs at every second in between too, up to kLateTickBound back: a slot it passed
  // over runs once, late, resolved and dated as on time.
  // `scheduled` is the grid point the host loop had the tick due at (at most one interval
  // before `instant`): the watchdog step is paced by it, so that the small delay of each
  // wake-up never pushes a step to the tick after. Retries are started by `instant`.
  NumberedEvents tick(LocalDateTime now, Instant instant, Instant scheduled);
  NumberedEvents tick(LocalDateTime now, Instant instant) { return tick(now, instant, instant); }
  // The tick's first step alone, for the host loop when a run thread has ended: the run
  // messages queued so far, with the progress of runs still in progress kept for the tick.
  // A run that has ended is closed here too, after a save of the statistics when they do
  // not hold its start yet.
  NumberedEvents drain_run_messages(LocalDateTime now);

  // --- Runs (run.cpp).

  // Starts a run of the job at `job_index` (see run.hpp); does nothing when it already
  // runs. `retry_index` names the retry entry a retry run belongs to.
  void start_run(std::size_t job_index, std::optional<std::size_t> retry_index, LocalDateTime resolve_at,
                 LocalDateTime now, RunKind kind);
  // What a run thread calls once it has sent Finished (the host loop sets it).
  void set_run_waker(std::function<void()> waker) { run_waker_ = std::move(waker); }

  // --- Commands (commands.cpp).

  std::pair<CommandReply, NumberedEvents> handle_command(ClientMessage message, LocalDateTime now);

  // --- Views and job events (views.cpp).

  Snapshot snapshot() const;
  JobView job_view(const config::JobEntry& entry, LocalDateTime at) const;
  void push_job_event(const std::string& id);
  void sort_jobs();

  // --- Read access for the host loop's neighbours and for tests.

  const config::Config& config() const { return config_; }
  const std::vector<RetryEntry>& retries() const { return retries_; }
  const std::unordered_map<std::string, RunInfo>& running() const { return running_; }
  const std::deque<LogLine>& log() const { return log_; }
  const WatchdogClient& watchdog_client() const { return watchdog_client_; }
  const std::vector<Event>& pending_events() const { return pending_events_; }

 private:
  // The handlers of handle_command, one per command (commands.cpp). They are this class's
  // own code, split out of handle_command: they check and change the job list, the
  // retries and the watchdog settings, and push their events, through the members below.
  struct Commands;

  // engine_state.cpp
  std::optional<std::size_t> find_job_index(std::string_view id) const;
  // Sets the job's last_error from the last run block of its log, for the runs before this
  // start (or an import), and its last execution to the later of what it has (from the
  // statistics) and its last START block's moment; a log that cannot be read leaves both. A run of
  // this engine sets the flag from its own results instead. A last run without its END
  // (cut short by a crash or a kill) counts as failed when the job has a transfer to run
  // and no run in progress; it is then returned, for its retry.
  std::optional<CutRun> refresh_last_error(std::size_t job_index);
  // Books the retry of a run cut short, as its end would have if it had failed.
  void book_retry_of_cut_run(std::size_t job_index, const CutRun& run);
  // The one-time "KEY FILE ... IS READABLE BY OTHER USERS" line, once a key was read so.
  void note_key_warning(LocalDateTime at);
  // "JOB ID NOT VALID ({old}): NEW ID {new}" for each job that give_unique_ids renamed.
  void log_new_ids(const std::vector<config::NewJobId>& renamed, LocalDateTime at);
  // The configuration's monotonic clock, steady_clock when it gives none.
  Instant monotonic_now() const;

  // tick.cpp
  struct JudgedInstant {
    LocalDateTime at;
    std::optional<SkippedTime> skipped;  // what the zone skips on that date
  };
  void drain_job_messages(LocalDateTime now);
  // `real_now` is the steady clock's reading at the drain, which the messages' own
  // moments are measured against.
  void handle_job_message(JobMessage message, LocalDateTime now, Instant real_now);
  // The local date-times a tick judges the schedule at, oldest first, `now` last.
  std::vector<JudgedInstant> judged_instants(LocalDateTime now, Instant instant);
  // Whether the entry is due at `judged`, against started_for_ (else its last execution).
  bool due_at(const config::JobEntry& entry, const JudgedInstant& judged) const;
  // The local date-time that lay `back` before `now`.
  JudgedInstant passed_instant(LocalDateTime now, Instant::duration back);
  // The lines for a tick later than kLateTickBound: one for the stretch, one per job due in it.
  void log_missed_slots(LocalDateTime now, Instant::duration late);
  // The wall-clock moment a run thread sent a message at `at`: `now` less the time since,
  // never before the run's START nor after `now`.
  LocalDateTime run_moment(LocalDateTime now, Instant real_now, Instant at, const std::string& id) const;
  // The END of every run that has ended, in the order they ended, after a save of the
  // statistics when one of them is not in the file yet.
  void close_ended_runs(LocalDateTime now);
  // save_stats, after which every run in progress has its start in the file.
  void persist_stats();
  // The local times that the machine's zone skips on the date of `now`, looked up once a date.
  const std::optional<SkippedTime>& skipped_on(LocalDateTime now);
  // Takes the run's latest progress report, if it made one since the last take: the run's
  // status follows it and one progress event goes out with its text.
  void take_progress(const std::string& id, RunInfo& run);

  // The tick's steps, in the order it takes them.
  void take_run_reports(LocalDateTime now);
  void save_then_close_runs(LocalDateTime now);
  void flush_held_logs();
  void start_due_jobs(LocalDateTime now, Instant instant);
  void start_due_retries(LocalDateTime now, Instant instant);
  void drop_retries_of_gone_jobs();
  void step_watchdog(LocalDateTime now, Instant scheduled);

  // run.cpp
  // The run's thread, or, when none can be made, the messages of a run that failed.
  void launch_run_thread(const domain::Job& job, std::vector<PreparedItem> items, std::shared_ptr<ProgressSlot> slot);
  // The END of a run whose thread has ended: its log's END block and trim, last_error, the
  // retry decision and failure mail, the service-log line and the job event.
  void finish_run(const std::string& id, LocalDateTime now);

  // commands.cpp: Running with a copy of the id when the job has a run in progress, else none.
  std::optional<Rejection> check_not_running(const std::string& id) const;

  Sender<JobMessage> job_sender_;
  Receiver<JobMessage> job_receiver_;
  EngineConfig engine_config_;
  config::Config config_;
  std::vector<RetryEntry> retries_;
  WatchdogClient watchdog_client_;
  std::deque<LogLine> log_;
  std::vector<Event> pending_events_;
  std::optional<Instant> last_watchdog_step_;
  std::optional<std::pair<std::chrono::local_days, std::optional<SkippedTime>>> skipped_day_;
  std::unordered_map<std::string, RunInfo> running_;
  std::function<void()> run_waker_;
  std::uint64_t event_counter_ = 0;
  // Runs have started since the statistics were last saved (the tick saves them).
  bool stats_unsaved_ = false;
  // The jobs whose run has ended and waits for its END, in the order they ended.
  std::vector<std::string> ended_runs_;
  // The monotonic instant of the last tick, which a late tick measures its lateness from.
  std::optional<Instant> last_tick_;
  // By job id, the moment the schedule last started the job for: the instant a late tick
  // judged it due at, or the start itself for a retry or a run by hand. A late tick judges
  // its past instants against it, not against the last execution: a run started 15 s late
  // for its slot would otherwise look due again at the slot's own instants when a tick
  // judges them once more (after a tick's start budget ran out, say). A retry or a run by
  // hand is kept apart, at its own start: it must not hide the slot's start, or the slot's
  // instants, seconds before it, would look due again.
  struct StartedFor {
    std::optional<LocalDateTime> slot;   // the last scheduled start (first: the last execution)
    std::optional<LocalDateTime> other;  // the last retry or run by hand
  };
  std::unordered_map<std::string, StartedFor> started_for_;
  // The logs held open while they are written often, so that runs that use up the
  // process's descriptors cannot take from them: the day's service log, and the job log of
  // each run in progress from its START block to its END.
  HeldLog service_log_file_;
  std::unordered_map<std::string, HeldLog> job_logs_;
  RunLauncher launcher_;
  // Appends to the job's log, through its held descriptor while it has a run in progress.
  void append_job_log(const std::string& id, std::string_view bytes);
};

}  // namespace qmr::engine
