// Where the running instance keeps its files: the data folder (configuration and
// statistics, shared by every instance under one root) and the log folder (job logs and
// daily service logs, one per instance). Built once by main from --root and --name; it
// only computes names and never touches the disk.
//
//   Paths p("/srv/qmr", "north");
//   p.config_file();       // /srv/qmr/Quillmere/Quillmere_Configuration-north.xml
//   p.stats_file();        // /srv/qmr/Quillmere/Quillmere_Stats-north.xml
//   p.log_dir;             // /srv/qmr/LogApplication/Quillmere/north
//   p.job_log_file("abc"); // /srv/qmr/LogApplication/Quillmere/north/abc.txt
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qmr::config {

// $ProgramData/Harrowfen; /var/lib/Harrowfen when ProgramData is unset or empty (the
// machine-wide data folder of this platform).
std::filesystem::path default_root();

struct Paths {
  std::string instance;            // as given by --name; empty for the unnamed instance
  std::filesystem::path data_dir;  // root/Quillmere
  std::filesystem::path log_dir;   // root/LogApplication/Quillmere[/instance]

  Paths() = default;
  Paths(const std::optional<std::filesystem::path>& root, const std::string& instance_name);

  std::filesystem::path config_file() const;
  std::filesystem::path stats_file() const;
  // The id must be a plain file name; commands check ids from outside before they get here.
  std::filesystem::path job_log_file(const std::string& id) const;

  bool operator==(const Paths&) const = default;
};

}  // namespace qmr::config
