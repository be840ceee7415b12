#include "qmr-engine/joblog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "qmr-domain/text.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-posix/files.hpp"
#include "qmr-transfer/shown_url.hpp"

namespace qmr::engine {

namespace {

IoError from_code(std::error_code code) { return {code, code.message()}; }

std::expected<void, IoError> create_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(from_code(ec));
  return {};
}

bool is_out_of_descriptors(std::error_code code) {
  return code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
}

// Descriptors held in reserve for the logs. When the process has run out of descriptors
// the run that could open nothing must still be able to say so: a log that must be opened
// then gets one of these, lent for its open. A run thread may take the number between its
// release and the log's open, so there are several, lent in turn until the open succeeds;
// with the logs of running jobs held open (HeldLog), an open is rare: a run's start, the
// day's first service-log line, the logs of runs that have ended.
class SpareDescriptors {
 public:
  static constexpr std::size_t kCount = 4;
  // Takes those missing (early, at the engine's START line, while descriptors are plenty).
  // Only the host thread writes logs; the lock is for the tests' engines.
  static void reserve() {
    const std::lock_guard lock(mutex());
    take();
  }
  // `open` again with one spare after another closed, while it fails for want of
  // descriptors; then takes back what it can.
  template <class Open>
  static auto open_lending(Open&& open) {
    const std::lock_guard lock(mutex());
    auto fd = open();
    for (auto& spare : spares()) {
      if (fd || !is_out_of_descriptors(fd.error())) break;
      if (!spare.is_open()) continue;
      spare.reset();
      fd = open();
    }
    take();
    return fd;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::array<posix::Fd, kCount>& spares() {
    static std::array<posix::Fd, kCount> fds;
    return fds;
  }
  static void take() {
    for (auto& spare : spares()) {
      if (!spare.is_open()) spare = posix::open_retrying("/dev/null", O_RDONLY | O_CLOEXEC).value_or(posix::Fd());
    }
  }
};

// Writes a log record in one write(2), so that it lands whole or not at all: on a disk that
// fills up halfway, the part that went in is cut off again, and the next record starts on a
// line of its own instead of glued to half of this one.
std::expected<void, IoError> append_whole(int fd, std::string_view bytes) {
  using posix::retry_interrupted;
  const posix::SystemCalls& sys = posix::real_calls();
  const ssize_t n = retry_interrupted(sys.write, fd, bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(from_code(posix::system_error()));
  if (static_cast<std::size_t>(n) == bytes.size()) return {};
  // Appending put the offset at the old end, and the short write moved it by n.
  const off_t start = retry_interrupted(sys.lseek, fd, 0, SEEK_CUR) - n;
  if (start >= 0) (void)retry_interrupted(sys.ftruncate, fd, start);
  return std::unexpected(IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
}

std::string_view result_word(domain::JobMode mode) {
  switch (mode) {
    case domain::JobMode::download:
      return "DOWNLOADED";
    case domain::JobMode::upload:
      return "UPLOADED";
    case domain::JobMode::file_copy:
      return "COPIED";
    case domain::JobMode::application:
      return "EXECUTED";
  }
  return "DOWNLOADED";
}

}  // namespace

namespace {

// Creates the missing parent folders and opens the log for appending, as append_to_file says.
std::expected<posix::Fd, IoError> open_for_append(const std::filesystem::path& path) {
  SpareDescriptors::reserve();
  if (auto made = create_parent(path); !made) return std::unexpected(made.error());
  // Never through a link, and only into a regular file: a link planted at a log's name
  // would make the host append to whatever it points at, a FIFO would hold it in open.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  auto fd = SpareDescriptors::open_lending([&] { return posix::open_regular(path, kFlags, 0666); });
  if (!fd) return std::unexpected(from_code(fd.error()));
  return std::move(*fd);
}

}  // namespace

std::expected<void, IoError> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  auto fd = open_for_append(path);
  if (!fd) return std::unexpected(fd.error());
  return append_whole(fd->get(), bytes);
}

std::expected<void, IoError> HeldLog::open(const std::filesystem::path& path) {
  if (path != path_) {
    // Another name (the next day's service log): what the old one kept goes there first if
    // it can; it cannot go into the new one.
    (void)flush();
    pending_.clear();
    fd_.reset();
    path_ = path;
  }
  if (fd_.is_open()) {
    // The name must still lead to the file held: a log moved, deleted or replaced by hand
    // is opened again, as a log written by name would be.
    struct stat named {};
    struct stat held {};
    const posix::SystemCalls& sys = posix::real_calls();
    if (posix::retry_interrupted(sys.fstatat, AT_FDCWD, path_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        posix::retry_interrupted(sys.fstat, fd_.get(), &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      fd_.reset();
    }
  }
  if (fd_.is_open()) return {};
  auto fd = open_for_append(path_);
  if (!fd) return std::unexpected(fd.error());
  fd_ = std::move(*fd);
  return {};
}

std::expected<void, IoError> HeldLog::append(const std::filesystem::path& path, std::string_view bytes) {
  if (auto opened = open(path); !opened) {
    // Out of descriptors the record waits for the next write or flush, when runs that
    // ended have given theirs back; any other failure loses it, as a write by name would.
    if (is_out_of_descriptors(opened.error().code) && pending_.size() + bytes.size() <= kHeldLogPendingBytes) {
      pending_.append(bytes);
    }
    return opened;
  }
  if (!pending_.empty()) {
    (void)append_whole(fd_.get(), pending_);
    pending_.clear();
  }
  return append_whole(fd_.get(), bytes);
}

bool HeldLog::flush() {
  if (pending_.empty()) return true;
  if (path_.empty() || !open(path_)) return false;
  (void)append_whole(fd_.get(), pending_);
  pending_.clear();
  return true;
}

std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path) {
  auto fd = posix::open_regular(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!fd) return std::unexpected(from_code(fd.error()));
  auto bytes = posix::read_all(fd->get());
  if (!bytes) return std::unexpected(from_code(bytes.error()));
  return std::move(*bytes);
}

std::string_view run_separator() {
  static constexpr std::string_view kSeparator = "============================================================\r\n\r\n";
  return kSeparator;
}

std::string_view mode_word(domain::JobMode mode) {
  switch (mode) {
    case domain::JobMode::download:
      return "DOWNLOAD";
    case domain::JobMode::upload:
      return "UPLOAD";
    case domain::JobMode::file_copy:
      return "COPY FILE";
    case domain::JobMode::application:
      return "EXECUTE APPLICATION";
  }
  return "DOWNLOAD";
}

std::string joblog_time_text(LocalDateTime at) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const auto ms = duration_cast<milliseconds>(at - day).count();  // within [0, 86'400'000)
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string joblog_date_text(LocalDateTime at, const domain::DateNames& names) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const weekday wd{day};
  const auto s = duration_cast<seconds>(at - day).count();
  return fmt::format("{} {} {} {}   {:02}:{:02}:{:02}", names.long_days[wd.c_encoding()], unsigned{ymd.day()},
                     names.long_months[unsigned{ymd.month()} - 1], int{ymd.year()}, s / 3600, s / 60 % 60, s % 60);
}

std::string joblog_start_block(LocalDateTime now, LocalDateTime run_at, RunKind kind, std::optional<RetryNote> retry,
                               std::string_view description, const domain::DateNames& names) {
  const auto time = joblog_time_text(now);
  std::string block = fmt::format("{} {} START AT {}", time, kind == RunKind::manual ? "MANUAL" : "AUTOMATIC",
                                  joblog_date_text(run_at, names));
  if (retry) block += fmt::format(" (Retry {} / {})", retry->count, retry->max_retry);
  block += "\r\n";
  // Each text of the job goes on its own line as it stands, control characters shown, so that
  // a description typed with a line break (or a run separator) cannot forge lines or runs.
  block += fmt::format("{}          {}\r\n\r\n", time, domain::one_line(description));
  return block;
}

std::string joblog_item_line(LocalDateTime now, domain::JobMode mode, std::string_view source, std::string_view dest,
                             const transfer::TransferOutcome& outcome) {
  // A user and password typed into a URL are the server's, not the log's (mode 0644).
  const std::string shown_source = domain::one_line(transfer::url_without_credentials(source));
  const std::string shown_dest = domain::one_line(transfer::url_without_credentials(dest));
  std::string result;
  switch (mode) {
    case domain::JobMode::download:
      result = fmt::format("{} {} ---> {}", result_word(mode), shown_source, shown_dest);
      break;
    case domain::JobMode::upload:
      result = fmt::format("{} {} ---> {}", result_word(mode), shown_dest, shown_source);
      break;
    case domain::JobMode::file_copy:
    case domain::JobMode::application:
      result = fmt::format("{} {} {}", result_word(mode), shown_source, shown_dest);
      break;
  }
  const auto time = joblog_time_text(now);
  std::string text;
  if (outcome.ok) {
    text = fmt::format("{} {}\r\n", time, result);
  } else {
    text = fmt::format("{} NOT {}\r\n{:28}{}\r\n\r\n", time, result, "", domain::one_line(outcome.message));
  }
  if (!outcome.details.empty()) {
    for (std::size_t i = 0; i < outcome.details.size(); ++i) {
      if (i > 0) text += "\r\n";
      text += domain::one_line(outcome.details[i]);
    }
    text += "\r\n";
  }
  return text;
}

std::string joblog_detail_line(std::string_view line) { return domain::one_line(line) + "\r\n"; }

std::string joblog_end_block(LocalDateTime now, domain::JobMode mode) {
  return fmt::format("\r\n{} {} END\r\n{}", joblog_time_text(now), mode_word(mode), run_separator());
}

namespace {

// "14:30:00.012 AUTOMATIC START AT " or "... MANUAL START AT " at the start of `line`: the
// first line of a START block. Every text of a job is written on one line of its own
// (one_line), so no description, path or server text can begin a line with it.
bool is_start_line(std::string_view line) {
  static constexpr std::string_view kTime = "00:00:00.000 ";
  if (line.size() < kTime.size()) return false;
  for (std::size_t i = 0; i < kTime.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kTime[i] == '0' ? !digit : line[i] != kTime[i]) return false;
  }
  const auto rest = line.substr(kTime.size());
  return rest.starts_with("AUTOMATIC START AT ") || rest.starts_with("MANUAL START AT ");
}

// A piece between separators, cut before every START line that does not open it: a run
// cut short by a crash (or one without enabled transfers) never got its END, and the run
// after it is a run of its own all the same.
void add_runs_of_piece(std::string_view piece, std::vector<std::string_view>& blocks) {
  std::size_t begin = 0;
  for (std::size_t end = piece.find("\r\n"); end != std::string_view::npos; end = piece.find("\r\n", end + 2)) {
    const std::size_t line = end + 2;
    if (!is_start_line(piece.substr(line))) continue;
    blocks.push_back(piece.substr(begin, line - begin));
    begin = line;
  }
  if (begin < piece.size()) blocks.push_back(piece.substr(begin));
}

}  // namespace

std::vector<std::string_view> split_runs(std::string_view text) {
  std::vector<std::string_view> blocks;
  const auto separator = run_separator();
  std::size_t start = 0;
  for (;;) {
    const auto found = text.find(separator, start);
    const auto piece = text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start);
    if (!piece.empty()) add_runs_of_piece(piece, blocks);
    if (found == std::string_view::npos) break;
    start = found + separator.size();
  }
  return blocks;
}

std::string job_log_newest_first(std::string_view text) {
  const auto blocks = split_runs(text);
  std::string view;
  view.reserve(text.size() + run_separator().size());
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    view.append(*it);
    view.append(run_separator());
  }
  return view;
}

std::string job_log_kept_runs(std::string_view bytes) {
  const auto text = domain::utf8_lossy(bytes);
  const auto blocks = split_runs(text);
  const std::size_t first = blocks.size() > kJobLogKeptRuns ? blocks.size() - kJobLogKeptRuns : 0;
  std::string kept;
  for (std::size_t i = first; i < blocks.size(); ++i) {
    kept.append(blocks[i]);
    kept.append(run_separator());
  }
  return kept;
}

std::expected<void, IoError> trim_job_log(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(from_code(ec));
  if (size <= kJobLogTrimSize) return {};
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  const auto kept = job_log_kept_runs(*bytes);
  // The kept runs go to a sibling that is then renamed over the log, so that a crash or a
  // kill in the middle leaves the old log or the new one, never a cut one.
  // A leftover of a trim that was cut short (or a link planted there) is replaced.
  auto aside = path;
  aside += ".tmp";
  auto saved = posix::save_atomically(kept, path, aside, posix::OnFailure::discard_sibling);
  if (!saved) return std::unexpected(from_code(saved.error()));
  return {};
}

namespace {

// "hh:mm:ss" as seconds after midnight.
std::optional<int> parse_hms(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const char hi = text[i * 3];
    const char lo = text[i * 3 + 1];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return std::nullopt;
    parts[i] = (hi - '0') * 10 + (lo - '0');
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return (parts[0] * 60 + parts[1]) * 60 + parts[2];
}

// joblog_date_text read back: "<day> <d> <month> <yyyy>   hh:mm:ss".
std::optional<LocalDateTime> parse_date_text(std::string_view text, const domain::DateNames& names) {
  const auto gap = text.rfind("   ");
  if (gap == std::string_view::npos) return std::nullopt;
  const auto seconds = parse_hms(text.substr(gap + 3));
  if (!seconds) return std::nullopt;
  std::vector<std::string_view> words;
  for (auto date = text.substr(0, gap); !date.empty();) {
    const auto blank = date.find(' ');
    words.push_back(date.substr(0, blank));
    date = blank == std::string_view::npos ? std::string_view() : date.substr(blank + 1);
  }
  if (words.size() < 4) return std::nullopt;
  const auto number = [](std::string_view word) -> std::optional<int> {
    if (word.empty() || word.size() > 5) return std::nullopt;
    int n = 0;
    for (char c : word) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const auto year = number(words[words.size() - 1]);
  const auto day = number(words[words.size() - 3]);
  unsigned month = 0;
  for (unsigned m = 0; m < names.long_months.size(); ++m) {
    if (names.long_months[m] == words[words.size() - 2]) month = m + 1;
  }
  if (!year || !day || month == 0) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  return LocalDateTime(std::chrono::local_days(ymd)) + std::chrono::seconds(*seconds);
}

// "hh:mm:ss.mmm <mode word> END": the END block's line, which nothing else can be (every
// other line with a time has a result word or START after it).
bool is_end_line(std::string_view line) {
  if (line.size() < 13 || !parse_hms(line.substr(0, 8)) || line[8] != '.' || line[12] != ' ') return false;
  const auto rest = line.substr(13);
  for (auto mode : {domain::JobMode::download, domain::JobMode::upload, domain::JobMode::file_copy,
                    domain::JobMode::application}) {
    const auto word = mode_word(mode);
    if (rest.size() == word.size() + 4 && rest.starts_with(word) && rest.ends_with(" END")) return true;
  }
  return false;
}

}  // namespace

namespace {

// The START line that opens `block`, read back: its time of day, the run's date-time and
// the count of its retry note. None when the block opens with no START line.
struct StartLine {
  std::int64_t ms = 0;
  CutRun run;
};
std::optional<StartLine> read_start_line(std::string_view block, const domain::DateNames& names) {
  std::string_view start = block.substr(0, block.find("\r\n"));
  static constexpr std::string_view kStartAt = " START AT ";
  const auto at = start.find(kStartAt);
  if (!is_start_line(start) || at == std::string_view::npos) return std::nullopt;
  StartLine line;
  const auto seconds = parse_hms(start.substr(0, 8));
  if (!seconds) return std::nullopt;
  line.ms = *seconds * 1000LL + (start[9] - '0') * 100 + (start[10] - '0') * 10 + (start[11] - '0');
  std::string_view rest = start.substr(at + kStartAt.size());
  static constexpr std::string_view kRetry = " (Retry ";
  if (const auto note = rest.find(kRetry); note != std::string_view::npos) {
    std::uint32_t count = 0;
    bool digits = false;
    for (char c : rest.substr(note + kRetry.size())) {
      if (c < '0' || c > '9' || count > 100'000'000) break;
      count = count * 10 + static_cast<std::uint32_t>(c - '0');
      digits = true;
    }
    if (digits) line.run.retry_count = count;
    rest = rest.substr(0, note);
  }
  line.run.run_at = parse_date_text(rest, names);
  return line;
}

}  // namespace

std::optional<CutRun> last_run_cut_short(std::string_view text, const domain::DateNames& names) {
  const auto blocks = split_runs(text);
  if (blocks.empty()) return std::nullopt;
  std::string_view block = blocks.back();
  // The END line is the block's last: the separator after it was cut off by split_runs.
  std::string_view last = block;
  if (last.ends_with("\r\n")) last.remove_suffix(2);
  if (const auto cut = last.rfind("\r\n"); cut != std::string_view::npos) last.remove_prefix(cut + 2);
  if (is_end_line(last)) return std::nullopt;
  const auto start = read_start_line(block, names);
  return start ? start->run : CutRun{};
}

std::optional<LocalDateTime> last_start_moment(std::string_view text, const domain::DateNames& names,
                                               LocalDateTime latest) {
  const auto blocks = split_runs(text);
  if (blocks.empty()) return std::nullopt;
  const auto start = read_start_line(blocks.back(), names);
  if (!start || !start->run.run_at) return std::nullopt;
  using namespace std::chrono;
  const LocalDateTime run_at = *start->run.run_at;
  LocalDateTime moment = LocalDateTime(floor<days>(run_at)) + milliseconds(start->ms);
  if (moment < run_at - hours(12)) moment += days(1);
  if (moment > latest) moment -= days(1);
  return moment;
}

bool last_run_failed(std::string_view text) {
  const auto blocks = split_runs(text);
  if (blocks.empty()) return false;
  const auto last = blocks.back();
  for (std::string_view mark : {"NOT DOWNLOADED", "NOT UPLOADED", "NOT EXECUTED", "NOT COPIED"}) {
    if (last.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace qmr::engine
