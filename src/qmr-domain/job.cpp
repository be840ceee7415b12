#include "qmr-domain/job.hpp"

namespace qmr::domain {

std::string_view job_mode_name(JobMode mode) {
  switch (mode) {
    case JobMode::download: return "download";
    case JobMode::upload: return "upload";
    case JobMode::file_copy: return "file_copy";
    case JobMode::application: return "application";
  }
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

}  // namespace qmr::domain
