#include "qmr-transfer/download_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "qmr-domain/ids.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-posix/files.hpp"
#include "qmr-posix/links.hpp"
#include "qmr-transfer/temporary_files.hpp"
#include "qmr-transfer/transfer.hpp"

namespace qmr::transfer {

namespace fs = std::filesystem;

std::string file_counter(std::size_t position, std::size_t count) { return fmt::format("[{} / {}]", position, count); }

void DownloadResults::emit(std::string line) {
  if (sink_) {
    sink_(std::move(line));
  } else {
    details_.push_back(std::move(line));
  }
}

void DownloadResults::release_ignoring(bool shown) {
  if (!ignoring_) return;
  if (shown) emit(std::move(*ignoring_));
  ignoring_.reset();
}

void DownloadResults::close_lines() {
  release_ignoring(true);
  if (failed_ > kMaxFailedFilesShown)
    emit(fmt::format("... {} more files not downloaded", failed_ - kMaxFailedFilesShown));
}

void DownloadResults::note(std::string line) {
  release_ignoring(true);
  emit(std::move(line));
}

void DownloadResults::passed_over(std::string line) {
  release_ignoring(false);
  emit(std::move(line));
}

void DownloadResults::ignoring(std::string_view url, const TransferFailure& failure) {
  release_ignoring(true);
  ignoring_ =
      fmt::format("Ignoring download for {}. Unable to retrieve properties. {}", url, failure_reason(failure));
}

void DownloadResults::downloaded(std::string_view counter, std::string_view url, const fs::path& dest) {
  release_ignoring(true);
  emit(fmt::format("{} File downloaded. {} --> {}", counter, url, dest.string()));
  any_success_ = true;
}

void DownloadResults::failed(std::string_view counter, std::string_view error, std::string_view url,
                             const fs::path& dest) {
  const bool shown = ++failed_ <= kMaxFailedFilesShown;
  release_ignoring(shown);
  if (shown) emit(fmt::format("{} {}. {} --> {}", counter, error, url, dest.string()));
  last_error_ = std::string(error);
}

void DownloadResults::failed(std::string_view counter, const TransferFailure& failure, std::string_view url,
                             const fs::path& dest) {
  failed(counter, failure_text(failure), url, dest);
}

void DownloadResults::up_to_date() {
  release_ignoring(true);
  any_success_ = true;
}

TransferOutcome DownloadResults::finish(std::string fallback) && {
  close_lines();
  if (any_success_) return TransferOutcome{{}, std::move(details_), true, failed_};
  std::string message = last_error_.empty() ? std::move(fallback) : std::move(last_error_);
  return TransferOutcome{std::move(message), std::move(details_), false, failed_};
}

TransferOutcome DownloadResults::fail(const TransferFailure& failure) && {
  close_lines();
  return TransferOutcome{failure_text(failure), std::move(details_), false, failed_};
}

fs::path dest_in_folder(std::string_view dest, std::string_view name) {
  std::size_t end = dest.size();
  while (end > 0 && (dest[end - 1] == '/' || dest[end - 1] == '\\')) --end;
  if (end == 0) return fs::path(std::string(name));
  return fs::path(fmt::format("{}/{}", dest.substr(0, end), name));
}

bool is_known_time(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  // Whole days inside what a LocalDateTime holds (1677-09-21 00:12:44 to 2262-04-11 23:47:16).
  static constexpr sys_days kFirst = sys_days(year(1677) / September / 22);
  static constexpr sys_days kLast = sys_days(year(2262) / April / 10);
  return time >= kFirst && time < kLast + days(1);
}

bool is_up_to_date(const fs::path& dest, std::optional<std::uint64_t> remote_size,
                   std::optional<std::chrono::sys_seconds> remote_time, const posix::SystemCalls& sys) {
  const bool time_known = remote_time.has_value() && is_known_time(*remote_time);
  const std::int64_t remote_second = time_known ? remote_time->time_since_epoch().count() : 0;
  if (!remote_size && !time_known) return false;
  struct stat st {};
  if (posix::retry_interrupted(sys.fstatat, AT_FDCWD, dest.c_str(), &st, 0) != 0) return false;
  if (remote_size && *remote_size != static_cast<std::uint64_t>(st.st_size)) return false;
  // Whole seconds against whole seconds: a remote time is later than the local one only when
  // its second is, and neither side is turned into a finer unit that could overflow (a local
  // file may well carry a time in the year 9999).
  if (time_known && remote_second > static_cast<std::int64_t>(st.st_mtim.tv_sec)) return false;
  return true;
}

bool set_last_write_time(const fs::path& path, std::chrono::sys_seconds time, const posix::SystemCalls& sys) {
  if (!is_known_time(time)) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(time.time_since_epoch().count());
  times[1].tv_nsec = 0;
  return posix::retry_interrupted(sys.utimensat, AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool holds_control_character(std::string_view name) {
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

TransferOutcome on_single_lines(TransferOutcome outcome) {
  outcome.message = one_line(outcome.message);
  for (std::string& line : outcome.details) line = one_line(line);
  return outcome;
}

namespace {

// A system call's failure as a file's failure.
std::unexpected<TransferFailure> system_failure(int err) {
  return std::unexpected<TransferFailure>(failure::System{std::error_code(err, std::generic_category())});
}

}  // namespace

std::expected<void, TransferFailure> FileSink::write(std::span<const char> data) {
  if (const auto written = posix::write_all(fd_, {data.data(), data.size()}, *sys_); !written) {
    return system_failure(written.error().value());
  }
  total_ += data.size();
  if (progress_ && !data.empty()) progress_(progress::Bytes{total_, label_});
  return {};
}

fs::path temp_file_path(const fs::path& folder) { return folder / (domain::new_uuid() + ".hrf"); }

fs::path hidden_temp_path(const fs::path& dest) { return dest.parent_path() / ("." + domain::new_uuid() + ".hrf"); }

namespace {

// Removes a temporary file (relative to `folder`, a descriptor of its own, or as the path
// stands) when the fetch ends, whatever the way.
struct TempGuard {
  const posix::SystemCalls& sys;
  posix::Fd folder;
  std::optional<fs::path> path;
  ~TempGuard() {
    if (path)
      (void)posix::retry_interrupted(sys.unlinkat, folder.is_open() ? folder.get() : AT_FDCWD, path->c_str(), 0);
  }
};

// Where the bytes of one file go while it is fetched.
enum class Landing {
  rename,  // a hidden file beside the destination, renamed over it when complete
  copy,    // a file in the item's temporary folder, copied to the destination
  direct,  // the destination itself (no temporary folder and its folder refused the file)
};

// The destination's folder refuses a new file by its permissions: the file may still be
// written, through a copy. Any other failure (no space, no inode, over quota, a read-only
// file system) would fail that copy too, only later and after the old file is gone.
bool refused_by_permission(int err) { return err == EACCES || err == EPERM; }

// A rename over the destination that a copy onto it can stand in for: the destination is
// a mount point (a file bind-mounted there), or another user's file in a sticky folder.
bool rename_refused(int err) { return err == EBUSY || err == EPERM || err == EACCES; }

// The destination's place, its missing folders made on the way: a link of another user there
// is named, and any other failure is that of making the folder.
std::expected<posix::Place, TransferFailure> destination_place(const fs::path& dest, const posix::SystemCalls& sys) {
  auto place = posix::resolve(dest, posix::Folders::create, sys);
  if (place) return std::move(*place);
  if (!place.error().error) return std::unexpected(failure::RefusedLink{place.error().refused.string()});
  const std::string parent = parent_dir(dest.string());
  if (parent.empty()) return std::unexpected(failure::System{place.error().error});
  return std::unexpected(failure::FolderNotCreated{parent, place.error().error});
}

// Copies the finished temporary file `target` onto the destination: the hidden one beside
// it (relative to the destination's folder) or the one in the temporary folder.
std::expected<void, TransferFailure> copy_onto(posix::Place& dest, const fs::path& target, Landing landing,
                                               const posix::SystemCalls& sys) {
  std::expected<posix::Place, posix::WalkError> source = posix::resolve(target, posix::Folders::existing, sys);
  if (landing == Landing::rename) {
    source = posix::Place{posix::Fd(posix::duplicate(dest.folder.get(), sys)), target.native(), target, false};
  }
  if (!source) return std::unexpected(failure::CopyingFile{});
  // A new destination gets what a file the download created would get, not the temporary's 0600.
  CopyOptions options;
  options.source_links = posix::LeafLinks::never;
  options.new_target_mode = 0666;
  options.sys = &sys;
  const auto copied = copy_between(*source, dest, options);
  if (copied) return {};
  // What stands at the destination is said by what it is: a FIFO, a socket, a device; and
  // a link of another user put there meanwhile is named.
  if (const auto* system = std::get_if<failure::System>(&copied.error()); system && is_not_regular_file(system->error))
    return std::unexpected(copied.error());
  if (std::holds_alternative<failure::RefusedLink>(copied.error())) return std::unexpected(copied.error());
  return std::unexpected(failure::CopyingFile{});
}

// The file to write: the hidden one beside the destination, else one in the temporary
// folder, else the destination itself. Not open, with errno, when none can be made.
posix::Fd open_landing(const WorkItem& item, const fs::path& dest, posix::Place& place, TempGuard& temp,
                       Landing& landing, fs::path& target, std::optional<TransferFailure>& failed) {
  const posix::SystemCalls& sys = temp.sys;
  posix::Fd fd;
  landing = Landing::rename;
  if (!place.through_link) {
    // What a killed download left here goes before this one adds its own.
    remove_unheld_temporaries_once(dest.parent_path(), sys);
    fd = create_held_temporary(
        place.folder.get(), [] { return fs::path("." + domain::new_uuid() + ".hrf"); }, target, sys);
    if (!fd.is_open() && !refused_by_permission(errno)) {
      failed = failure::System{std::error_code(errno, std::generic_category())};
      return fd;
    }
    temp.folder = posix::Fd(posix::duplicate(place.folder.get(), sys));
  }
  if (!fd.is_open() && item.temp_folder) {
    landing = Landing::copy;
    temp.folder.reset();
    fd = create_held_temporary(
        AT_FDCWD, [&] { return temp_file_path(*item.temp_folder); }, target, sys);
  } else if (!fd.is_open()) {
    landing = Landing::direct;
    // Never waiting on a FIFO or a device that stands at the name; emptied only once it is
    // known to be a file that may be written in place.
    auto opened = open_regular_destination(place, O_WRONLY | O_CREAT, 0666, sys);
    if (!opened) {
      failed = opened.error();
      return posix::Fd();
    }
    if (posix::retry_interrupted(sys.ftruncate, opened->get(), 0) != 0) return posix::Fd();
    return std::move(*opened);
  }
  if (fd.is_open()) temp.path = target;
  return fd;
}

}  // namespace

std::expected<void, TransferFailure> fetch_to_destination(const WorkItem& item, const fs::path& dest,
                                                          const std::string& counter, const ProgressCallback& progress,
                                                          const BodyReader& body, const posix::SystemCalls& sys) {
  using posix::retry_interrupted;
  // Before any folder is made on the way: a planted link could lead that anywhere too.
  auto place = destination_place(dest, sys);
  if (!place) return std::unexpected(place.error());
  if (item.delete_dest_first) {
    const fs::path name = dest.filename();
    if (place->through_link && !name.empty() && name != "." && name != "..") {
      // The name goes as unlink(2) takes it: a link at the destination, not the file it
      // leads to (which may have other names, and another owner and mode).
      const fs::path parent = dest.parent_path();
      if (auto folder = posix::open_folder(parent.empty() ? fs::path(".") : parent, posix::Folders::existing, sys)) {
        (void)retry_interrupted(sys.unlinkat, folder->get(), name.c_str(), 0);
      }
      place = destination_place(dest, sys);
      if (!place) return std::unexpected(place.error());
    } else {
      (void)retry_interrupted(sys.unlinkat, place->folder.get(), place->name.c_str(), 0);
    }
  }

  // A destination that is a symbolic link is written through the link, as a copy does;
  // renaming over it would replace the link itself.
  TempGuard temp{sys, {}, {}};
  Landing landing = Landing::rename;
  fs::path target;
  std::optional<TransferFailure> failed;
  posix::Fd fd = open_landing(item, dest, *place, temp, landing, target, failed);
  if (failed) return std::unexpected(*failed);
  if (!fd.is_open()) return system_failure(errno);

  std::expected<void, TransferFailure> result;
  {
    FileSink sink(fd.get(), counter, progress, sys);
    result = body(sink);
  }
  if (result && landing == Landing::rename) take_attributes(fd.get(), *place, sys);
  // The lock lives on in a second descriptor until the file is renamed or copied, so that
  // nobody removes it meanwhile; closing the first one reports a deferred write error.
  const posix::Fd held(posix::duplicate(fd.get(), sys));
  if (!fd.close() && result) result = system_failure(errno);
  if (!result) return result;
  if (landing == Landing::rename) {
    // The old destination stays whole until this moment, and nobody ever sees a partial
    // file under its name.
    if (retry_interrupted(sys.renameat, place->folder.get(), target.c_str(), place->folder.get(),
                          place->name.c_str()) == 0) {
      temp.path.reset();
      return result;
    }
    if (!rename_refused(errno)) return std::unexpected(failure::CopyingFile{});
  }
  if (landing != Landing::direct) return copy_onto(*place, target, landing, sys);
  return result;
}

}  // namespace qmr::transfer
