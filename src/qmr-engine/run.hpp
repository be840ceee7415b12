// Job runs: one pass over a job's enabled transfers on a thread of its own, so that the
// host thread never waits for the network or the disk.
//
// Threads: EngineState::start_run and build_work_items run on the host thread; the run
// thread `qmr-job-<description>` runs job_run_main and ReportProgress, owns its WorkItems,
// a copy of the job id and its own sender of the job-message channel, and shares with the
// host only its ProgressSlot. It reports to the host through JobMessages, in this order per
// run: for each work item its Detail messages and then its Item; Finished last. The tick
// reads them; once Finished is sent the thread also calls the host's run waker, so that
// the host loop reads them at once instead of at its next tick. Progress is no message: a
// transfer reports every chunk, so a thousand runs would bury the host in reports of
// which only the latest counts; each report overwrites the run's slot, and the host takes
// what is there at its tick (and at the run's end, before its Items are read).
//
// A run thread always sends exactly one Finished, also when a transfer throws: the
// exception becomes a failed Item for that transfer ("ERROR, " and its text) and the run
// goes on with the next one, so the tick closes the run, counts it as failed and books its
// retry instead of keeping the job "running" until the process ends. A run whose thread
// the system refuses (out of threads) is closed the same way: the launcher sends, on the
// thread's behalf, a failed Item per transfer with the system's text and then Finished.
//
// The run threads are made by RunLauncher's thread `qmr-runs`, not by the host: a thread
// is born with its maker's nice level, so a run never runs at the host's level, not even
// for its first steps, and making a thread (its stack, the clone) costs the host nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "qmr-domain/date_names.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-domain/local_time.hpp"
#include "qmr-engine/channel.hpp"
#include "qmr-transfer/transfer_failure.hpp"
#include "qmr-transfer/work_item.hpp"

namespace qmr::engine {

// What started a run. It decides the time of day the run is dated by and whether the logs
// call it manual or automatic.
enum class RunKind : std::uint8_t {
  manual = 0,     // a RunNow command: dated by the moment its paths resolve, logged "MANUAL"
  scheduled = 1,  // due by its schedule: dated by the job's current slot, logged "AUTOMATIC"
  retry = 2,      // a retry of a failed run: dated by the moment its paths resolve, "AUTOMATIC"
};

// The running map's value for a job with a run in progress. The run's outcome (its END
// line, last_error, the retry and the failure mail) is decided from the counts, which grow
// as its results arrive: never from its job log, which may be full, read-only or gone.
// The latest progress report of one run, shared by its thread (which overwrites it) and
// the host (which takes it). The lock is held only to move one report in or out.
class ProgressSlot {
 public:
  void put(transfer::TransferProgress progress) {
    const std::lock_guard lock(mutex_);
    latest_ = std::move(progress);
  }
  // The report put since the last take, if any.
  std::optional<transfer::TransferProgress> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(latest_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<transfer::TransferProgress> latest_;
};

struct RunInfo {
  std::string status;                // the text of the last progress report; empty at the start
  std::int64_t scheduled_time = 0;   // the run's time of day, ms after midnight
  LocalDateTime resolved_at{};       // when the run's paths were resolved
  LocalDateTime started_at{};        // the moment of its START block (its last execution)
  // When its thread sent Finished, by the steady clock: the run has ended, and waits for its
  // END until the statistics hold its start.
  std::optional<std::chrono::steady_clock::time_point> ended = std::nullopt;
  bool start_saved = false;          // the statistics file holds its start
  std::size_t failed_transfers = 0;  // results that came back not ok
  std::size_t failed_files = 0;      // files that failed in the run's transfers, all of them
  std::shared_ptr<ProgressSlot> progress = std::make_shared<ProgressSlot>();  // the run thread's reports
  bool operator==(const RunInfo&) const = default;
};

namespace job_message {
// One detail line of the transfer in progress, sent as it arises and written at once.
struct Detail {
  std::string id;
  std::string line;
};
// Item and Finished carry the moment the run thread sent them, by the steady clock, so that
// their lines show when the run got there, not when a busy host came to read them.
struct Item {
  std::string id;
  std::string source;  // as resolved for the run
  std::string dest;
  transfer::TransferOutcome outcome;
  domain::JobMode mode = domain::JobMode::download;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};
struct Finished {
  std::string id;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};
}  // namespace job_message

using JobMessage = std::variant<job_message::Detail, job_message::Item, job_message::Finished>;

// One enabled transfer prepared for a run. A transfer that must not be tried (its stored
// password cannot be opened with the key file: sent empty, it would log in without one)
// carries the error it ends with in `refusal`, and the run thread reports that instead.
struct PreparedItem {
  transfer::WorkItem item;
  std::optional<transfer::TransferFailure> refusal;
};

// The enabled transfers in order, each source and dest expanded from its own copy of
// resolve_at; from_folder is never expanded. A sealed password is tried once more with the
// key file as it is now, so that a key brought back works without a restart.
std::vector<PreparedItem> build_work_items(const std::vector<domain::Transfer>& transfers, domain::JobMode mode,
                                           LocalDateTime resolve_at, const domain::DateNames& names);

// The progress callback of one run: each report replaces the one before in the run's slot.
class ReportProgress {
 public:
  explicit ReportProgress(std::shared_ptr<ProgressSlot> slot) : slot_(std::move(slot)) {}
  void operator()(transfer::TransferProgress progress) const { slot_->put(std::move(progress)); }

 private:
  std::shared_ptr<ProgressSlot> slot_;
};

// The detail callback of one run: sends every line to the host as a Detail message, so that
// the run thread holds none of them.
class ReportDetail {
 public:
  ReportDetail(Sender<JobMessage> sender, std::string id) : sender_(std::move(sender)), id_(std::move(id)) {}
  void operator()(std::string line) const;

 private:
  Sender<JobMessage> sender_;
  std::string id_;
};

// How a run thread carries out one work item; run_transfer in the program, a stand-in in
// tests of the thread's own rules.
using TransferRunner = transfer::TransferOutcome (*)(const transfer::WorkItem&, const transfer::ProgressCallback&,
                                                     const transfer::DetailCallback&);

// How much lower than the host's the scheduling priority of a run thread is (nice levels):
// a thousand runs busy at once must not keep the host from its tick, whose due jobs have a
// window of seconds. An application run keeps the host's, which the program it starts
// inherits.
inline constexpr int kRunNiceness = 5;

// The run thread's body: each item through `runner` (run_transfer by default) with its
// detail lines sent as Detail messages, or its refusal as a failed outcome; its Item
// message, 30 ms of pause; then Finished, and then `wake` when there is one. Failed sends
// are ignored. The thread's priority is its maker's (see RunLauncher).
void job_run_main(Sender<JobMessage> sender, std::vector<PreparedItem> items, std::string id, domain::JobMode mode,
                  std::shared_ptr<ProgressSlot> progress, TransferRunner runner = nullptr,
                  std::function<void()> wake = {});

// Makes the run threads. Its own thread `qmr-runs` lowers its nice level by kRunNiceness
// once and then makes each thread it is handed, so that they are born at that level. A run
// that must keep the host's level (an application's: the program inherits it) is made on
// the caller's thread. When `qmr-runs` cannot be made (no room for a thread), each run is
// made on the caller's thread and lowers its own level first.
//
// Threads: launch is called on the host thread only; `qmr-runs` ends once the launcher is
// gone and what it was handed is made. Every run handed over is made or refused: refused
// is called, on the thread that tried, when the system gives no thread.
class RunLauncher {
 public:
  struct Run {
    std::string thread_name;
    // The run thread's body; told to lower its own priority when it was not born lowered.
    std::move_only_function<void(bool lower_own_priority)> body;
    std::move_only_function<void(std::error_code)> refused;
  };
  enum class Level { runs, host };

  RunLauncher();
  void launch(Run run, Level level);

 private:
  Sender<Run> sender_;
};

// "qmr-job-" and the description; set_thread_name cuts it to what Linux allows.
std::string job_thread_name(const std::string& description);

}  // namespace qmr::engine
