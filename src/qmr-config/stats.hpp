// The statistics file: each job's last execution, kept beside the configuration file so
// that it survives a restart. The engine's host thread writes it from its job list after
// every run (save_stats) and reads it into the list at start-up and after a profile import
// (apply_stats).
//
// Form: root Settings; per job at list position n a section Row<n> with LastExecution
// ("%Y-%m-%d %H:%M:%S", or "0001-01-01 00:00:00" for a job that never ran) and Id.
// Matching on reading: the first section whose first Id field equals the job's id exactly;
// else the section Row<n> (any case) when it has no Id field at all; else none.
//
//   save_stats(cfg.jobs, paths.stats_file());
//   apply_stats(cfg.jobs, paths.stats_file());   // sets every entry's last_execution
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-config/config.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/local_time.hpp"

namespace qmr::config {

// "%Y-%m-%d %H:%M:%S" with the fraction dropped; "0001-01-01 00:00:00" for none.
std::string format_last_execution(const std::optional<LocalDateTime>& at);

// The date-time of a "%Y-%m-%d %H:%M:%S" text, or none when it does not parse (a "T"
// between date and time, another order of the parts, garbage). "0001-01-01 00:00:00"
// is an ordinary date-time.
std::optional<LocalDateTime> parse_last_execution(std::string_view text);

// The statistics document of the job list.
XmlDocument stats_document(std::span<const JobEntry> jobs);

// save_document(stats_document(jobs), path).
[[nodiscard]] std::expected<void, ConfigError> save_stats(std::span<const JobEntry> jobs,
                                                          const std::filesystem::path& path);

// Sets every entry's last_execution from the file (none where no section matches). A read
// or XML error is returned before any entry is changed; a missing file clears them all.
[[nodiscard]] std::expected<void, ConfigError> apply_stats(std::vector<JobEntry>& jobs,
                                                           const std::filesystem::path& path);

}  // namespace qmr::config
