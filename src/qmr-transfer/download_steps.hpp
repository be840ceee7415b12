// What the FTP and the HTTP download have in common: the file counter, the detail lines of
// the job log, the outcome rule for a transfer of several files, the up-to-date test, the
// destination inside a folder, and the fetch of one file through a temporary ".hrf" file
// that is renamed over its destination when complete. Both downloads call these, so that
// their job logs read alike and their destinations are replaced alike.
//
//   DownloadResults results;
//   auto fetched = fetch_to_destination(item, dest, counter, progress,
//       [&](FileSink& sink) { return read_body_into(sink); });
//   if (fetched) { set_last_write_time(dest, remote); results.downloaded(counter, url, dest); }
//   else results.failed(counter, fetched.error(), url, dest);
//   return std::move(results).finish();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-domain/text.hpp"
#include "qmr-posix/system_calls.hpp"
#include "qmr-transfer/transfer_failure.hpp"
#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer {

// A file's data passes through one buffer of this size, never the whole file.
inline constexpr std::size_t kDownloadChunk = 102'400;

// "[2 / 5]": the file's position (from 1) and the number of files.
std::string file_counter(std::size_t position, std::size_t count);

// After this many failed files of one transfer the failures of the others are counted, not
// written: a listing of a million names that all fail must fill neither the memory nor the
// job log. One line "... {n} more files not downloaded" then ends the transfer's lines.
inline constexpr std::size_t kMaxFailedFilesShown = 1'000;

// The detail lines and the tally of one download transfer. A transfer of several files
// succeeds when at least one of them was fetched or found up to date; the errors of the
// others then show only in the detail lines. The lines go to the sink as they arise when
// there is one, else into the outcome.
class DownloadResults {
 public:
  explicit DownloadResults(DetailCallback sink = {}) : sink_(std::move(sink)) {}

  // Lines that are not about one file's result (the implicit-TLS note, listing errors).
  void note(std::string line);
  // A listed name that is no file (a folder): its line alone, without its "Ignoring download"
  // line, and neither a success nor a failure.
  void passed_over(std::string line);
  // "Ignoring download for {url}. Unable to retrieve properties. {reason}" (failure_reason),
  // written with the file's own result line (and left out with it past kMaxFailedFilesShown
  // failures).
  void ignoring(std::string_view url, const TransferFailure& failure);
  // "{counter} File downloaded. {url} --> {dest}"
  void downloaded(std::string_view counter, std::string_view url, const std::filesystem::path& dest);
  // "{counter} {error}. {url} --> {dest}"; the error becomes the transfer's last error.
  void failed(std::string_view counter, std::string_view error, std::string_view url,
              const std::filesystem::path& dest);
  // The same with the failure's text (failure_text) as the error.
  void failed(std::string_view counter, const TransferFailure& failure, std::string_view url,
              const std::filesystem::path& dest);
  // A file found up to date: a success without a line.
  void up_to_date();

  bool any_success() const { return any_success_; }
  std::size_t failed_files() const { return failed_; }

  // ok with an empty message when a file succeeded, else the last error (or `fallback`
  // when no file was tried at all).
  TransferOutcome finish(std::string fallback = {}) &&;
  // The transfer failed as a whole; the lines written so far are kept.
  TransferOutcome fail(const TransferFailure& failure) &&;

 private:
  void emit(std::string line);
  // The held "Ignoring download" line goes out (shown) or is dropped.
  void release_ignoring(bool shown);
  // The "... {n} more files not downloaded" line, when failures were left out.
  void close_lines();

  DetailCallback sink_;
  std::vector<std::string> details_;
  std::optional<std::string> ignoring_;
  std::string last_error_;
  std::size_t failed_ = 0;
  bool any_success_ = false;
};

// The path of `name` inside the folder `dest`: every trailing "/" and "\" of dest removed,
// then joined with "/"; a dest that is empty or only separators gives the name alone.
std::filesystem::path dest_in_folder(std::string_view dest, std::string_view name);

// The program's date-times count nanoseconds from 1970 in 64 bits: about 1677 to 2262. A
// server's time outside that range (a listing year 0024 or 9999, an MDTM of 99991231235959,
// a Last-Modified of 1601) is an unknown time: never compared, never set on a file.
bool is_known_time(std::chrono::sys_seconds time);

// The local copy is up to date when it exists and every remote value that is known agrees:
// the same size, and a remote time not later than the local last-write time. With neither
// value known the file is never up to date; a remote time that is not known (is_known_time)
// counts as none.
bool is_up_to_date(const std::filesystem::path& dest, std::optional<std::uint64_t> remote_size,
                   std::optional<std::chrono::sys_seconds> remote_time,
                   const posix::SystemCalls& sys = posix::real_calls());

// Sets the file's last-write time; a failure (or a time that is not known) is reported, the
// callers ignore it.
bool set_last_write_time(const std::filesystem::path& path, std::chrono::sys_seconds time,
                         const posix::SystemCalls& sys = posix::real_calls());

// Where the received bytes go. Each write is written whole and then reported as
// TransferProgress::Bytes with the bytes of this file so far and the file counter.
class FileSink {
 public:
  FileSink(int fd, std::string label, const ProgressCallback& progress,
           const posix::SystemCalls& sys = posix::real_calls())
      : fd_(fd), label_(std::move(label)), progress_(progress), sys_(&sys) {}
  // Error: failure::System.
  [[nodiscard]] std::expected<void, TransferFailure> write(std::span<const char> data);
  std::uint64_t total() const { return total_; }

 private:
  int fd_;
  std::string label_;
  const ProgressCallback& progress_;
  const posix::SystemCalls* sys_;
  std::uint64_t total_ = 0;
};

// Produces the file's data into the sink; its error is the file's failure, whose text the
// file's result line and the transfer's last error quote.
using BodyReader = std::function<std::expected<void, TransferFailure>(FileSink&)>;

// Fetches one file to `dest`. The destination is walked by descriptor, its missing parent
// folders made on the way (posix::resolve; failure::FolderNotCreated): a link of another
// user in a folder they may write fails the file (failure::RefusedLink), and nothing is
// made or written beyond it; every later step (the hidden file, the rename, the unlink)
// is relative to the folder reached. It deletes the old destination when the item asks
// for it (failure ignored), and removes the unheld hidden temporaries that killed
// downloads left in the destination's folder (once per run and folder). The file lands by rename: the bytes go
// into a new hidden ".{uuid}.hrf" beside the destination, created exclusively with mode
// 0600 and held with flock; once `body` succeeded it takes the old destination's permission
// bits and, where allowed, its owner (0666 less the umask for a new destination) and is
// renamed over the destination. So the old destination stays whole until the new one is
// complete. A rename refused with EBUSY (a bind-mounted destination), EPERM or EACCES
// (another user's file in a sticky folder) copies the file onto the destination instead;
// any other refusal is failure::CopyingFile. When the destination's folder refuses the
// hidden file by its permissions (EACCES, EPERM), or the destination is a symbolic link
// (written through, as before), the bytes go into a new held "{uuid}.hrf" in the item's
// temporary folder, copied to the destination at the end (failure::CopyingFile); without a
// temporary folder, into the destination itself. Every copy onto the destination reserves
// the space first and cuts the file to length at the end (copy_between), so a full disk
// fails it before the old content changes; a hard link that others may have made is never
// written into (its refused rename fails the file). The hidden file that cannot be made for
// any other reason (no space, no free inode, over quota, a read-only file system) fails
// the file with failure::System and leaves the destination as it was. Nothing is opened
// that could wait: a FIFO, socket or device at the destination that the bytes would have to
// go into fails the file with the error that says what it is (failure::System: "ERROR, the
// destination is a FIFO, not a regular file"). No temporary file is left behind. Every
// system call of the landing goes through `sys`.
[[nodiscard]] std::expected<void, TransferFailure> fetch_to_destination(
    const WorkItem& item, const std::filesystem::path& dest, const std::string& counter,
    const ProgressCallback& progress, const BodyReader& body, const posix::SystemCalls& sys = posix::real_calls());

// A new temporary file name in `folder`: a random UUID v4 with the extension ".hrf".
std::filesystem::path temp_file_path(const std::filesystem::path& folder);

// A new hidden temporary file name beside `dest`: "." and a random UUID v4 with ".hrf".
std::filesystem::path hidden_temp_path(const std::filesystem::path& dest);

// A name from a server that holds a control character (below U+0020, or U+007F; NUL, CR and
// LF among them) names no file we would write: a NUL cuts the path short in the system
// calls, a line break forges lines of the job log.
bool holds_control_character(std::string_view name);

// Server texts reach the job log only through one_line (qmr-domain/text.hpp).
using domain::one_line;

// The outcome with its message and every detail line on one line each (one_line).
TransferOutcome on_single_lines(TransferOutcome outcome);

}  // namespace qmr::transfer
