// The configuration file of one instance (and exported profiles, which share its form):
// the WatchDog section and one Row section per job, how a job is written into a section
// and read back with the defaults of hand-edited or older files, and load_config. The
// engine's host thread is the only user: it loads at start-up and on a profile import, and
// after every change writes the whole document (config_document) and saves it.
//
//   auto cfg = load_config(paths.config_file());   // missing file: no jobs, watchdog off
//   cfg->find_job("3f1c...");                       // exact, case-sensitive id
//   save_document(*config_document(cfg->watchdog, cfg->jobs), paths.config_file());
//
// Every field value, however malformed, reads as some value: no section is refused.
//   parse_time_of_day("0830")   // 8:30:00 (four bytes: HHMM)
//   parse_time_of_day(" 830")   // 0:08:30 (three bytes once trimmed: HHMMSS)
//   parse_time_of_day("2401")   // 0:24:01 (above 2400 it is HHMMSS)
//   parse_int_lenient(" 80x")   // 80
// Passwords are written in the protected form of secret.hpp and read back from it; a
// value without that form is taken as the plain password.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-config/watchdog_settings.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-domain/local_time.hpp"

namespace qmr::config {

// One job as the engine keeps it.
struct JobEntry {
  domain::Job job;
  std::optional<LocalDateTime> last_execution;  // none after loading; see stats.hpp
  bool last_error = false;                      // false after loading
  // The section it was read from had no Id: the id was drawn by this load and lives only
  // in memory until give_unique_ids reports it and the configuration is saved.
  bool id_drawn = false;

  bool operator==(const JobEntry&) const = default;
};

struct Config {
  WatchdogSettings watchdog;
  std::vector<JobEntry> jobs;  // sorted by job.time_from, ascending and stable

  // The first entry whose id equals id exactly (case-sensitive), or none.
  const JobEntry* find_job(std::string_view id) const;
  JobEntry* find_job(std::string_view id);

  bool operator==(const Config&) const = default;
};

// Puts the jobs in the order Config::jobs keeps: by start time (job.time_from), ascending,
// with jobs of the same start time in the order they had.
void sort_by_start_time(std::vector<JobEntry>& jobs);

// A job's id names its log file and its statistics row, and is how every command finds
// the job, so it must be a plain file name (domain::is_valid_job_id) that no other job has.
// Each job whose id is not valid, or is held by a job before it in the list, gets a new id
// (new_job_id); the first job with an id keeps it. A job whose id the load drew (its
// section had none) keeps that id and is reported as renamed from "", so that its caller
// saves it as it saves the others: a drawn id that is not saved is drawn again at the next
// load, and the job's log and statistics row are left behind. The changes, in list order.
struct NewJobId {
  std::string old_id;
  std::string new_id;
};
std::vector<NewJobId> give_unique_ids(std::vector<JobEntry>& jobs);

// Unicode white space trimmed, then the longest prefix of an optional sign and ASCII
// digits read as signed 64-bit; no digits, a lone sign or overflow give 0.
std::int64_t parse_int_lenient(std::string_view text);

// Milliseconds after midnight from the Time/TimeTo text (HHMM when exactly four bytes and
// below 2401, else HHMMSS); no range check.
std::int64_t parse_time_of_day(std::string_view text);

// The Time/TimeTo text written for a time of day: HHMMSS, seconds below dropped; negative
// values give minus signs inside the text (-1,800,000 gives "00-3000").
std::string format_time_of_day(std::int64_t ms);

// Fills a job section, field by field in the stored order, through XmlSection::set. A
// password read from a file is written back as the protected text it was read as (no key
// needed); a new one is protected now. Fails only when a new password cannot be protected
// (no usable key file, or none may be created): a password is never written in the clear,
// and the caller's save then fails instead.
[[nodiscard]] std::expected<void, ConfigError> write_job(const domain::Job& job, XmlSection& section,
                                                         bool may_create_key = true);

// Reads a job section with every default; never fails. A missing Id gives a new id; an
// empty description gives the start time's "HH:MM". A protected password that this
// user's key cannot open is kept as its text, with the transfer's password_sealed set.
domain::Job read_job(const XmlSection& section);

// The transfers whose stored password no key here opens. While there are any, no new key
// is made: it could never open them, and the right key may yet come back.
std::size_t count_sealed_passwords(std::span<const JobEntry> jobs);

// Sets the section's field Enabled to the one character c ('0' or '1').
void set_enabled_field(XmlSection& section, char c);

// The WatchDog section's fields (Enabled, Address, Port, Interval, String) and back.
void write_watchdog(const WatchdogSettings& watchdog, XmlSection& section);
WatchdogSettings read_watchdog(const XmlSection& section);

// The whole configuration (or profile) document: root Settings, the WatchDog section, then
// Row1, Row2, ... in list order. Fails as write_job does.
[[nodiscard]] std::expected<XmlDocument, ConfigError> config_document(const WatchdogSettings& watchdog,
                                                                      std::span<const JobEntry> jobs);

// The configuration held by a document (the root's name is not checked).
Config config_from_document(const XmlDocument& document);

// load_document, then config_from_document: a missing file gives no jobs and the default
// watchdog settings; fails on a read error or malformed XML.
// `shape` as for load_document.
[[nodiscard]] std::expected<Config, ConfigError> load_config(const std::filesystem::path& path,
                                                             DocumentShape* shape = nullptr);

}  // namespace qmr::config
