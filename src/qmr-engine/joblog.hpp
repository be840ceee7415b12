// The job log: one text file per job (Paths::job_log_file), a sequence of run blocks,
// oldest first, each line ending in CR LF. A run writes a START block when it starts, its
// detail lines as they arrive, one item text per transfer result as the tick receives it,
// and an END block that closes with the run separator. A run begins at a START line or
// after a separator, so a block that never got its END (a run cut short by a crash, a run
// without enabled transfers) stays a run of its own.
//
// Owns the texts of the blocks, splitting a log into runs, the newest-first view shown by
// the job_log command, trimming after each run's end and the failure test that gives a
// job's last_error at start-up (a run decides its own outcome from its results). Also owns
// append_to_file, which the service log writes through. Everything here runs on the host
// thread.
//
//   append_to_file(log, joblog_start_block(now, run_at, RunKind::scheduled, {}, "Nightly", names));
//   append_to_file(log, joblog_item_line(now, JobMode::download, src, dst, outcome));
//   append_to_file(log, joblog_end_block(now, JobMode::download));
//   last_run_failed(domain::utf8_lossy(*read_file_bytes(log)));  // true when "NOT ..." in the last run
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qmr-domain/date_names.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-domain/local_time.hpp"
#include "qmr-engine/run.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-transfer/work_item.hpp"

namespace qmr::engine {

// A failed file operation of the logs, with the system's text (or our own for a write
// that made no progress).
struct IoError {
  std::error_code code;
  std::string message;
};

// Creates the missing parent folders, opens the file for appending (creating it; a
// symbolic link at the name is refused, ELOOP, never followed) and writes the bytes in one
// write: a write cut short (a full disk) has what it wrote cut off again, so that a record
// is in the file whole or not at all. An interrupted write is repeated. Anything but a
// regular file at the name (a FIFO, a device) is refused without waiting on it: "not a
// regular file", or ENXIO for a FIFO that no one reads. When the process is out of
// descriptors, the few kept in reserve for the logs are lent to the open, one after another.
[[nodiscard]] std::expected<void, IoError> append_to_file(const std::filesystem::path& path, std::string_view bytes);

// A log held open between records, so that a process out of descriptors (a thousand runs
// at once) still has it: the service log for the day, the job log of a run in progress.
// It is opened as append_to_file opens, and opened again when the name no longer leads to
// the file held (moved, deleted or replaced). A record that finds no descriptor to open the
// log with is kept (up to kHeldLogPendingBytes) and written, in order, before the next one
// or at the next flush.
class HeldLog {
 public:
  [[nodiscard]] std::expected<void, IoError> append(const std::filesystem::path& path, std::string_view bytes);
  // Writes what was kept, when the log can be opened now; true when nothing is kept.
  bool flush();
  bool keeps_records() const { return !pending_.empty(); }

 private:
  std::expected<void, IoError> open(const std::filesystem::path& path);
  std::filesystem::path path_;
  posix::Fd fd_;
  std::string pending_;
};
inline constexpr std::size_t kHeldLogPendingBytes = 1 << 20;

// The whole file as bytes; a symbolic link at the name is refused, not followed, and so is
// anything but a regular file, without waiting on it ("not a regular file").
[[nodiscard]] std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);

// 60 "=", CR LF, CR LF.
std::string_view run_separator();

// "DOWNLOAD", "UPLOAD", "COPY FILE", "EXECUTE APPLICATION".
std::string_view mode_word(domain::JobMode mode);

// "14:30:00.012": the time of day, milliseconds truncated.
std::string joblog_time_text(LocalDateTime at);
// "lunedì 5 gennaio 2026   14:30:00".
std::string joblog_date_text(LocalDateTime at, const domain::DateNames& names);

// The attempt count and max_retry of a retry run.
struct RetryNote {
  std::uint32_t count = 0;
  std::uint32_t max_retry = 0;
  bool operator==(const RetryNote&) const = default;
};

// "MANUAL" for a RunKind::manual run, "AUTOMATIC" for the others.
std::string joblog_start_block(LocalDateTime now, LocalDateTime run_at, RunKind kind, std::optional<RetryNote> retry,
                               std::string_view description, const domain::DateNames& names);
// Source and destination are shown without a user and password (url_without_credentials).
std::string joblog_item_line(LocalDateTime now, domain::JobMode mode, std::string_view source, std::string_view dest,
                             const transfer::TransferOutcome& outcome);
std::string joblog_end_block(LocalDateTime now, domain::JobMode mode);
// One detail line as a run sends it: on one line (one_line), CR LF.
std::string joblog_detail_line(std::string_view line);

// The run blocks in file order (views into text), empty pieces dropped: the text is cut at
// every separator and before every START line that does not begin a piece.
std::vector<std::string_view> split_runs(std::string_view text);
// Every block from the last to the first, each followed by the separator.
std::string job_log_newest_first(std::string_view text);
// What a trim keeps of a log's bytes: its last 5 run blocks, read as UTF-8 (an invalid
// sequence becomes U+FFFD), each followed by the separator.
std::string job_log_kept_runs(std::string_view bytes);
// Above 51,200 bytes the file is replaced by job_log_kept_runs of it, written to the sibling
// "<log>.tmp" and renamed over it; otherwise untouched.
[[nodiscard]] std::expected<void, IoError> trim_job_log(const std::filesystem::path& path);
// The last block holds "NOT DOWNLOADED", "NOT UPLOADED", "NOT EXECUTED" or "NOT COPIED".
bool last_run_failed(std::string_view text);

// The last run of a log that never got its END line: a run cut short by a crash or a kill
// (or one without enabled transfers, which writes none), with what its START line says.
struct CutRun {
  std::optional<LocalDateTime> run_at;       // the date-time the run was dated by, when readable
  std::optional<std::uint32_t> retry_count;  // the count of its retry note, for a retry run
  bool operator==(const CutRun&) const = default;
};
// None when the log has no run or its last run ended.
std::optional<CutRun> last_run_cut_short(std::string_view text, const domain::DateNames& names);

// The moment of the last run's START line, which is the job's last execution: the time of
// day the line begins with, on the date of the run it names; the next day when that time
// lies more than 12 hours before the run's (a run started just past midnight), and a day
// earlier when that would lie after `latest` (a manual run, dated by a later time_from).
// None when the last run opens with no START line that can be read.
//   "00:00:02.100 AUTOMATIC START AT lunedì 5 gennaio 2026   23:59:58"  // 6 gennaio 00:00:02.100
std::optional<LocalDateTime> last_start_moment(std::string_view text, const domain::DateNames& names,
                                               LocalDateTime latest);

inline constexpr std::uintmax_t kJobLogTrimSize = 51'200;
inline constexpr std::size_t kJobLogKeptRuns = 5;

}  // namespace qmr::engine
