#include "qmr-engine/joblog.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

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

std::expected<void, IoError> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto made = create_parent(path); !made) return made;
  // Never through a link, and only into a regular file: a link planted at a log's name
  // would make the host append to whatever it points at, a FIFO would hold it in open.
  auto fd = posix::open_regular(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (!fd) return std::unexpected(from_code(fd.error()));
  if (auto failed = posix::write_all(fd->get(), bytes)) return std::unexpected(from_code(failed));
  return {};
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

std::string joblog_end_block(LocalDateTime now, domain::JobMode mode) {
  return fmt::format("\r\n{} {} END\r\n{}", joblog_time_text(now), mode_word(mode), run_separator());
}

std::vector<std::string_view> split_runs(std::string_view text) {
  std::vector<std::string_view> blocks;
  const auto separator = run_separator();
  std::size_t start = 0;
  for (;;) {
    const auto found = text.find(separator, start);
    const auto piece = text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start);
    if (!piece.empty()) blocks.push_back(piece);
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

std::expected<void, IoError> trim_job_log(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(from_code(ec));
  if (size <= kJobLogTrimSize) return {};
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  const auto text = domain::utf8_lossy(*bytes);
  const auto blocks = split_runs(text);
  const std::size_t first = blocks.size() > kJobLogKeptRuns ? blocks.size() - kJobLogKeptRuns : 0;
  std::string kept;
  for (std::size_t i = first; i < blocks.size(); ++i) {
    kept.append(blocks[i]);
    kept.append(run_separator());
  }
  // The kept runs go to a sibling that is then renamed over the log, so that a crash or a
  // kill in the middle leaves the old log or the new one, never a cut one.
  // A leftover of a trim that was cut short (or a link planted there) is replaced.
  auto aside = path;
  aside += ".tmp";
  auto saved = posix::save_atomically(kept, path, aside, posix::OnFailure::discard_sibling);
  if (!saved) return std::unexpected(from_code(saved.error()));
  return {};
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
