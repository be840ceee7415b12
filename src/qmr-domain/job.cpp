/*
 * Converts job fields to and from their text forms: mode names and numbers, the seven-character
 * weekday mask, and the HH:MM:SS times shown for a job's hours. Every function is stateless.
 */
#include "qmr-domain/job.hpp"

#include <fmt/format.h>

#include "qmr-domain/text.hpp"

namespace qmr::domain {

std::string_view job_mode_name(JobMode mode) {
  switch (mode) {
    case JobMode::download:
      return "download";
    case JobMode::upload:
      return "upload";
    case JobMode::file_copy:
      return "file_copy";
    case JobMode::application:
      return "application";
  }
  // Reached only when mode holds none of the four enumerators; such a value is named download.
  return "download";
}

std::optional<JobMode> job_mode_from_name(std::string_view name) {
  for (auto mode : {JobMode::download, JobMode::upload, JobMode::file_copy, JobMode::application}) {
    if (job_mode_name(mode) == name) return mode;
  }
  return std::nullopt;
}

std::optional<JobMode> job_mode_from_number(std::int64_t number) {
  if (number < 0 || number > 3) return std::nullopt;
  return static_cast<JobMode>(number);
}

std::uint8_t parse_days(std::string_view text) {
  // Positions are characters, not bytes: an "ì" in the text must not shift the days after it.
  std::uint8_t days = 0;
  std::size_t pos = 0;
  // Stops after seven characters or at the end of the text, so a short text leaves the later days
  // unset and extra characters are ignored. For example, "0100001" sets bits 1 and 6, giving 0x42.
  for (int day = 0; day < 7 && pos < text.size(); ++day) {
    if (next_utf8_char(text, pos) == U'1') days = static_cast<std::uint8_t>(days | (1u << day));
  }
  return days;
}

std::string format_days(std::uint8_t days) {
  std::string text(7, '0');
  for (int day = 0; day < 7; ++day) {
    if ((days >> day) & 1u) text[static_cast<std::size_t>(day)] = '1';
  }
  return text;
}

std::string format_hms(std::int64_t ms) {
  if (ms < 1) ms = 0;
  // Hours are not taken modulo 24, so 90,000,000 ms gives 25:00:00.
  return fmt::format("{:02}:{:02}:{:02}", ms / 3'600'000, ms / 60'000 % 60, ms / 1'000 % 60);
}

std::string hour_text(const Job& job) {
  if (job.repeat_every == 0) return format_hms(job.time_from);
  return fmt::format("{} - {} ({}:{:02})", format_hms(job.time_from), format_hms(job.time_to),
                     job.repeat_every / 3'600'000, job.repeat_every / 60'000 % 60);
}

}  // namespace qmr::domain
