#include "qmr-transfer/copy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "qmr-domain/matcher.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-posix/links.hpp"
#include "qmr-transfer/download_steps.hpp"
#include "qmr-transfer/temporary_files.hpp"
#include "qmr-transfer/transfer.hpp"
#include "qmr-transfer/transfer_failure.hpp"

namespace qmr::transfer {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The text after the last "\" or "/", or the whole text.
std::string_view file_name_part(std::string_view text) {
  const std::size_t last = text.find_last_of("\\/");
  return last == std::string_view::npos ? text : text.substr(last + 1);
}

// File names are bytes on Linux; matching and the job log take them as UTF-8 text.
std::string as_text(std::string_view bytes) { return domain::utf8_lossy(bytes); }

std::string display(const std::filesystem::path& path) { return as_text(path.native()); }

// The folder to create before copying: a destination that ends in separators names it
// directly, any other names the file inside it.
std::string destination_folder(std::string_view dest) {
  if (dest.empty() || !is_separator(dest.back())) return parent_dir(dest);
  const std::size_t end = dest.find_last_not_of("\\/");
  return end == std::string_view::npos ? std::string() : std::string(dest.substr(0, end + 1));
}

// Whether a name is a symbolic link as it stands now. One that is (and that refused_link let
// pass) is gone through as the user wrote it; one that is not is opened with O_NOFOLLOW, so
// that a link planted after the look is never followed.
TargetLinks links_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? TargetLinks::follow : TargetLinks::refuse;
}

// In a sticky folder that others may write (/tmp and the like) any local user can leave a
// link where a copy reads or writes; the copy follows none of theirs, at either end or on
// the way to it, as the downloads do (posix::refused_link).
std::optional<std::filesystem::path> refused_link_at(const std::filesystem::path& source,
                                                     const std::filesystem::path& target) {
  if (auto refused = posix::refused_link(target)) return refused;
  return posix::refused_link(source);
}

struct Source {
  std::filesystem::path path;
  std::string name;  // put after a destination folder
};

}  // namespace

bool is_matching_file(const std::filesystem::directory_entry& entry, std::string_view pattern) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  // Only plain files: folders and links are skipped, and a pipe or device would stall the
  // copy or never end it.
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  // A download's temporary file is a partial file that only its download may read.
  if (is_temporary_name(entry.path().filename().native())) return false;
  return domain::wildcard_match(as_text(pattern), as_text(entry.path().filename().native()), true);
}

std::vector<std::filesystem::path> expand_local_pattern(std::string_view source) {
  const std::string parent = parent_dir(source);
  if (parent.find('\0') != std::string::npos) return {};
  const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : std::filesystem::path(parent);
  const std::string_view pattern = file_name_part(source);

  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (is_matching_file(*it, pattern)) paths.push_back(it->path());
  }
  // path's ordering compares component by component, each by its bytes: the names' code
  // points for UTF-8, so "B.txt" comes before "a.txt".
  std::stable_sort(paths.begin(), paths.end());
  return paths;
}

TransferOutcome copy_files(const WorkItem& item, const ProgressCallback& progress, const DetailCallback& details) {
  const std::string folder = destination_folder(item.dest);
  // A folder reached through another user's link is not made: each file then fails by the
  // same rule, with the link named.
  if (!folder.empty() && (folder.find('\0') != std::string::npos || !posix::refused_link(folder))) {
    std::error_code ec;
    if (folder.find('\0') != std::string::npos) {
      ec = std::make_error_code(std::errc::invalid_argument);
    } else {
      std::filesystem::create_directories(folder, ec);
    }
    if (ec) {
      return failed_outcome(failure::CopyFolderNotCreated{as_text(folder), ec});
    }
  }
  progress(progress::Starting{item.mode});

  const bool wildcard = domain::has_wildcards(file_name_part(item.source));
  std::vector<Source> sources;
  if (wildcard) {
    for (auto& path : expand_local_pattern(item.source)) {
      std::string name = path.filename().native();
      sources.push_back({std::move(path), std::move(name)});
    }
  } else {
    sources.push_back({std::filesystem::path(item.source), std::string(file_name_part(item.source))});
  }
  if (sources.empty()) return failed_outcome(failure::NoFileToCopy{});

  const bool into_folder = !item.dest.empty() && is_separator(item.dest.back());
  TransferOutcome outcome;
  bool copied_any = false;
  for (const Source& source : sources) {
    // Joined with "/" whichever separator ends the destination: a folder written as
    // "out\" must receive the file inside it, not a file named "out\a.txt" beside it.
    const std::filesystem::path target =
        into_folder ? dest_in_folder(item.dest, source.name) : std::filesystem::path(item.dest);
    bool copied = false;
    if (const auto refused = refused_link_at(source.path, target)) {
      outcome.message = failure_text(failure::RefusedLink{display(*refused)});
    } else {
      CopyOptions options;
      options.source_links = links_at(source.path);
      options.target_links = links_at(target);
      const auto result = copy_file_contents(source.path, target, options);
      copied = result.has_value();
      if (!result) outcome.message = failure_text(failure::System{result.error()});
    }
    if (copied) {
      copied_any = true;
    } else {
      ++outcome.failed_files;
    }
    if (wildcard) {
      auto line = fmt::format("{} {} ---> {}", copied ? "File copied" : "File not copied", display(source.path),
                              display(target));
      if (details) {
        details(std::move(line));
      } else {
        outcome.details.push_back(std::move(line));
      }
    }
  }
  if (copied_any) {
    outcome.ok = true;
    outcome.message.clear();
  }
  return outcome;
}

}  // namespace qmr::transfer
