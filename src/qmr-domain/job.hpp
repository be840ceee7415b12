// The records every subsystem passes around: a job, its transfers and its mode. Plain
// values, copied when they cross threads; the engine's host thread owns the live list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmr::domain {

// Numbers are those of the configuration file; names those of the web protocol.
enum class JobMode : std::uint8_t {
  download = 0,
  upload = 1,
  file_copy = 2,
  application = 3,
};

std::string_view job_mode_name(JobMode mode);                      // "download", ...
std::optional<JobMode> job_mode_from_name(std::string_view name);  // exact names only
std::optional<JobMode> job_mode_from_number(std::int64_t number);  // 0..3

struct Transfer {
  bool enabled = true;
  std::string source;
  std::string user;
  std::string password;  // never leaves the engine towards the page
  std::string dest;
  std::string from_folder;
  bool delete_dest_first = false;
  bool passive = false;
  // The protected text the password was read as ("qmr1:..."). It is written back as it
  // stands while no new password replaces it, so that saving a job needs the key only for
  // a password typed anew. Empty for a password given since, or one stored in the clear.
  std::string stored_password;
  // stored_password cannot be opened with this user's key file: `password` is empty, yet
  // the transfer has a password, and a run fails that transfer rather than log in without.
  bool password_sealed = false;

  // A password is stored, whether or not the key could open it.
  bool has_password() const { return !password.empty() || password_sealed; }

  bool operator==(const Transfer&) const = default;
};

struct Job {
  std::string id;
  JobMode mode = JobMode::download;
  std::string description;
  bool enabled = true;
  std::uint8_t days = 0;       // bit 0 Sunday .. bit 6 Saturday
  std::int64_t time_from = 0;  // ms after local midnight
  std::int64_t time_to = 0;    // ms after local midnight
  std::uint32_t max_retry = 0;
  std::uint64_t retry_wait = 0;    // ms
  std::uint64_t repeat_every = 0;  // ms; 0 = once a day
  std::vector<Transfer> transfers;

  bool operator==(const Job&) const = default;
};

// A new job id: a random UUID version 4, 36 lower-case characters. No random bytes is a
// fatal stop.
std::string new_job_id();
// A job id names the job's log file inside the log folder, so it must be a plain file
// name that the system can create there: not empty, not "." or "..", no folder separator
// of either kind, no NUL (which would cut the path short and name another file), and at
// most kMaxJobIdBytes bytes (with ".txt" that stays within a file name's 255 bytes).
inline constexpr std::size_t kMaxJobIdBytes = 200;
bool is_valid_job_id(std::string_view id);
// The weekday mask from up to seven characters "0"/"1", the first for Sunday.
std::uint8_t parse_days(std::string_view text);
// The mask as exactly seven characters "0"/"1", the first for Sunday.
std::string format_days(std::uint8_t days);
// Milliseconds after midnight as HH:MM:SS (hours not wrapped; negative counts as 0).
std::string format_hms(std::int64_t ms);
// "08:00:00", or for a repeating job "08:00:00 - 18:00:00 (0:30)".
std::string hour_text(const Job& job);

}  // namespace qmr::domain
