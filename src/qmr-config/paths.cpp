#include "qmr-config/paths.hpp"

#include <cstdlib>

namespace qmr::config {

namespace {

std::string suffix(const std::string& instance) { return instance.empty() ? std::string() : "-" + instance; }

}  // namespace

std::filesystem::path default_root() {
  const char* value = std::getenv("ProgramData");
  std::filesystem::path base = (value != nullptr && *value != '\0') ? value : "/var/lib";
  return base / "Harrowfen";
}

Paths::Paths(const std::optional<std::filesystem::path>& root, const std::string& instance_name)
    : instance(instance_name) {
  // A trailing separator on the root must not change anything: path::operator/ does not
  // double it, and joining onto an empty root gives a relative path as --root "" asks.
  const std::filesystem::path base = root ? *root : default_root();
  data_dir = base / "Quillmere";
  log_dir = base / "LogApplication" / "Quillmere";
  if (!instance.empty()) log_dir /= instance;
}

std::filesystem::path Paths::config_file() const {
  return data_dir / ("Quillmere_Configuration" + suffix(instance) + ".xml");
}

std::filesystem::path Paths::stats_file() const { return data_dir / ("Quillmere_Stats" + suffix(instance) + ".xml"); }

std::filesystem::path Paths::job_log_file(const std::string& id) const { return log_dir / (id + ".txt"); }

}  // namespace qmr::config
