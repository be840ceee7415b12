#include "qmr-transfer/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "qmr-domain/matcher.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-posix/fd.hpp"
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

// A file to copy: its path and name as the job log shows them.
struct Source {
  std::filesystem::path path;
  std::string name;  // put after a destination folder
};

// Keeps a regular file whose name matches `pattern`, but none of the downloads' temporaries.
bool is_match(std::string_view name, bool regular, std::string_view pattern) {
  // Only plain files: folders and links are skipped, and a pipe or device would stall the
  // copy or never end it.
  if (!regular) return false;
  // A download's temporary file is a partial file that only its download may read.
  if (is_temporary_name(name)) return false;
  return domain::wildcard_match(as_text(pattern), as_text(name), true);
}

// The matching files of a wildcard source's folder, walked and listed by descriptor, so that
// the folder read is the one whose links the rule allowed; or the link it refused.
struct Matches {
  posix::Fd folder;
  std::filesystem::path folder_path;  // as the paths of the job log begin
  std::vector<std::string> names;     // sorted
  std::optional<std::filesystem::path> refused;
};

Matches list_matches(std::string_view source) {
  Matches matches;
  const std::string parent = parent_dir(source);
  if (parent.find('\0') != std::string::npos) return matches;
  matches.folder_path = parent.empty() ? std::filesystem::path(".") : std::filesystem::path(parent);
  auto folder = posix::open_folder(matches.folder_path, posix::Folders::existing);
  if (!folder) {
    if (!folder.error().error) matches.refused = folder.error().refused;
    return matches;
  }
  matches.folder = std::move(*folder);
  const int listed = ::openat(matches.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return matches;
  }
  const std::string_view pattern = file_name_part(source);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool regular =
        ::fstatat(matches.folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (is_match(name, regular, pattern)) matches.names.emplace_back(name);
  }
  ::closedir(dir);
  // path's ordering compares component by component, each by its bytes: the names' code
  // points for UTF-8, so "B.txt" comes before "a.txt".
  std::stable_sort(matches.names.begin(), matches.names.end(),
                   [](const std::string& a, const std::string& b) { return std::filesystem::path(a) < b; });
  return matches;
}

// The files to copy: the matches of a wildcard, in the folder listed, or the source.
struct Sources {
  Matches matches;  // its folder is open for a wildcard
  std::vector<Source> files;
};

std::expected<Sources, failure::RefusedLink> sources_of(std::string_view source, bool wildcard) {
  Sources sources;
  if (!wildcard) {
    sources.files.push_back({std::filesystem::path(source), std::string(file_name_part(source))});
    return sources;
  }
  sources.matches = list_matches(source);
  if (sources.matches.refused) return std::unexpected(failure::RefusedLink{display(*sources.matches.refused)});
  for (std::string& name : sources.matches.names) {
    std::filesystem::path path = sources.matches.folder_path / name;
    sources.files.push_back({std::move(path), std::move(name)});
  }
  return sources;
}

// Where one file to copy stands: in the folder listed for a wildcard (one descriptor at a
// time, however many files matched), else the source walked.
std::expected<posix::Place, posix::WalkError> place_of(const Source& source, const Sources& sources) {
  if (!sources.matches.folder.is_open()) return posix::resolve(source.path, posix::Folders::existing);
  return posix::Place{posix::Fd(::fcntl(sources.matches.folder.get(), F_DUPFD_CLOEXEC, 0)), source.name, source.path,
                      false};
}

// A walk's failure as a copied file's: the link that the rule refused, or the system's error.
TransferFailure walk_failure(const posix::WalkError& error) {
  if (error.error) return failure::System{error.error};
  return failure::RefusedLink{display(error.refused)};
}

// Copies one file; its failure, if any. The destination's links are looked at first, so
// that a refused one is what the file's error names.
std::optional<TransferFailure> copy_one(const Source& source, const Sources& sources,
                                        const std::filesystem::path& target, bool wildcard) {
  auto to = posix::resolve(target, posix::Folders::existing);
  if (!to && !to.error().error) return walk_failure(to.error());
  auto from = place_of(source, sources);
  if (!from) return walk_failure(from.error());
  if (!to) return walk_failure(to.error());
  CopyOptions options;
  // A match was a plain file when the folder was listed: a link put there since is not taken.
  options.source_links = wildcard ? posix::LeafLinks::never : posix::LeafLinks::by_rule;
  const auto copied = copy_between(*from, *to, options);
  if (!copied) return copied.error();
  return std::nullopt;
}

}  // namespace

bool is_matching_file(const std::filesystem::directory_entry& entry, std::string_view pattern) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  return is_match(entry.path().filename().native(), !ec && std::filesystem::is_regular_file(status), pattern);
}

std::vector<std::filesystem::path> expand_local_pattern(std::string_view source) {
  const Matches matches = list_matches(source);
  std::vector<std::filesystem::path> paths;
  for (const std::string& name : matches.names) paths.push_back(matches.folder_path / name);
  return paths;
}

TransferOutcome copy_files(const WorkItem& item, const ProgressCallback& progress, const DetailCallback& details) {
  const std::string folder = destination_folder(item.dest);
  // A folder reached through another user's link is not made: each file then fails by the
  // same rule, with the link named.
  if (!folder.empty()) {
    std::error_code ec;
    if (folder.find('\0') != std::string::npos) {
      ec = std::make_error_code(std::errc::invalid_argument);
    } else if (const auto made = posix::open_folder(folder, posix::Folders::create); !made) {
      ec = made.error().error;
    }
    if (ec) {
      return failed_outcome(failure::CopyFolderNotCreated{as_text(folder), ec});
    }
  }
  progress(progress::Starting{item.mode});

  const bool wildcard = domain::has_wildcards(file_name_part(item.source));
  auto sources = sources_of(item.source, wildcard);
  if (!sources) return failed_outcome(sources.error());
  if (sources->files.empty()) return failed_outcome(failure::NoFileToCopy{});

  const bool into_folder = !item.dest.empty() && is_separator(item.dest.back());
  TransferOutcome outcome;
  bool copied_any = false;
  for (const Source& source : sources->files) {
    // Joined with "/" whichever separator ends the destination: a folder written as
    // "out\" must receive the file inside it, not a file named "out\a.txt" beside it.
    const std::filesystem::path target =
        into_folder ? dest_in_folder(item.dest, source.name) : std::filesystem::path(item.dest);
    const auto failed = copy_one(source, *sources, target, wildcard);
    const bool copied = !failed;
    if (failed) outcome.message = failure_text(*failed);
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
