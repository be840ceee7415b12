/*
 * Writes one downloaded file. A body reader pushes bytes into a FileSink, which writes them out
 * and reports running totals as progress. The bytes go either onto the destination itself or into
 * a temporary file in the item's temp folder; that file is then copied onto the destination and
 * always removed. DownloadResults collects a detail line per file and turns them into an outcome.
 * is_up_to_date compares the local file's size and time with the remote ones.
 */
#include "qmr-transfer/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "qmr-domain/job.hpp"
#include "qmr-transfer/transfer.hpp"

namespace qmr::transfer {

namespace fs = std::filesystem;

// file_counter(3, 10) gives "[3 / 10]", the prefix of each file's detail line.
std::string file_counter(std::size_t position, std::size_t count) {
  return fmt::format("[{} / {}]", position, count);
}

void DownloadResults::note(std::string line) { details_.push_back(std::move(line)); }

void DownloadResults::ignoring(std::string_view url, std::string_view error) {
  details_.push_back(fmt::format("Ignoring download for {}. Unable to retrieve properties. {}", url, error));
}

void DownloadResults::downloaded(std::string_view counter, std::string_view url, const fs::path& dest) {
  details_.push_back(fmt::format("{} File downloaded. {} --> {}", counter, url, dest.string()));
  any_success_ = true;
}

void DownloadResults::failed(std::string_view counter, std::string_view error, std::string_view url,
                             const fs::path& dest) {
  details_.push_back(fmt::format("{} {}. {} --> {}", counter, error, url, dest.string()));
  // Only the latest error is kept; finish reports it when nothing succeeded.
  last_error_ = std::string(error);
}

// A file found current counts as a success although it adds no detail line.
void DownloadResults::up_to_date() { any_success_ = true; }

TransferOutcome DownloadResults::finish(std::string fallback) && {
  // One success makes the whole outcome succeed with an empty message, whatever the other files
  // did.
  if (any_success_) return TransferOutcome{{}, std::move(details_), true};
  std::string message = last_error_.empty() ? std::move(fallback) : std::move(last_error_);
  return TransferOutcome{std::move(message), std::move(details_), false};
}

TransferOutcome DownloadResults::fail(std::string message) && {
  return TransferOutcome{std::move(message), std::move(details_), false};
}

// Trailing separators are dropped, so dest "/out//" with name "a.txt" gives "/out/a.txt"; an empty
// dest gives just the name.
fs::path dest_in_folder(std::string_view dest, std::string_view name) {
  std::size_t end = dest.size();
  while (end > 0 && (dest[end - 1] == '/' || dest[end - 1] == '\\')) --end;
  if (end == 0) return fs::path(std::string(name));
  return fs::path(fmt::format("{}/{}", dest.substr(0, end), name));
}

namespace {

// `size` is set only when stat succeeds; the time keeps its nanoseconds.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> local_mtime(const fs::path& path,
                                                                           std::uint64_t* size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  *size = static_cast<std::uint64_t>(st.st_size);
  using namespace std::chrono;
  return sys_time<nanoseconds>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

bool is_up_to_date(const fs::path& dest, std::optional<std::uint64_t> remote_size,
                   std::optional<std::chrono::sys_seconds> remote_time) {
  // With neither remote size nor remote time there is nothing to compare, so the file is never up
  // to date.
  if (!remote_size && !remote_time) return false;
  std::uint64_t size = 0;
  auto mtime = local_mtime(dest, &size);
  if (!mtime) return false;
  if (remote_size && *remote_size != size) return false;
  // The remote time has whole seconds and the local one nanoseconds: remote 10:00:00 against local
  // 10:00:00.5 counts as up to date.
  if (remote_time && *remote_time > *mtime) return false;
  return true;
}

bool set_last_write_time(const fs::path& path, std::chrono::sys_seconds time) {
  struct timespec times[2];
  // UTIME_OMIT leaves the access time as it is; only the modification time is set, in whole
  // seconds.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(time.time_since_epoch().count());
  times[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::string system_text(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

std::expected<void, std::string> FileSink::write(std::span<const char> data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("ERROR, {}", system_text(errno)));
    }
    // A write that takes no bytes is reported as EIO rather than retried forever.
    if (n == 0) return std::unexpected(fmt::format("ERROR, {}", system_text(EIO)));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // total_ grows across calls, so progress shows the whole file so far, sent only after a
  // non-empty write.
  total_ += data.size();
  if (progress_ && !data.empty()) progress_(progress::Bytes{total_, label_});
  return {};
}

fs::path temp_file_path(const fs::path& folder) { return folder / (domain::new_job_id() + ".hrf"); }

namespace {

// Removes a temporary file when the fetch ends, whatever the way.
struct TempGuard {
  std::optional<fs::path> path;
  ~TempGuard() {
    if (path) ::unlink(path->c_str());
  }
};

}  // namespace

std::expected<void, std::string> fetch_to_destination(const WorkItem& item, const fs::path& dest,
                                                      const std::string& counter,
                                                      const ProgressCallback& progress,
                                                      const BodyReader& body) {
  std::string parent = parent_dir(dest.string());
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("ERROR, Creating folder {}: {}", parent, ec.message()));
  }
  // A failing unlink is ignored; a missing destination is no error here.
  if (item.delete_dest_first) ::unlink(dest.c_str());

  TempGuard temp;
  fs::path target = dest;
  // TempGuard removes the temporary file on every return, including after a successful copy.
  if (item.temp_folder) {
    target = temp_file_path(*item.temp_folder);
    temp.path = target;
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    temp.path.reset();  // nothing was created
    return std::unexpected(fmt::format("ERROR, {}", system_text(err)));
  }
  std::expected<void, std::string> result;
  {
    FileSink sink(fd, counter, progress);
    result = body(sink);
  }
  // A close error replaces only a success, so the body's own error stays the one reported.
  if (::close(fd) != 0 && result) result = std::unexpected(fmt::format("ERROR, {}", system_text(errno)));
  if (result && item.temp_folder) {
    // The copy's error text is dropped; every copy failure reads the same.
    auto copied = transfer::copy_file(target, dest);
    if (!copied) result = std::unexpected(std::string("ERROR, Copying file"));
  }
  return result;
}

}  // namespace qmr::transfer
