/*
 * Downloads the files of one FTP folder that match the URL's wildcard. ftp_download parses the URL
 * and logs in, then after_login changes folder and lists it. It reads the listing twice: first to
 * note unreadable lines and count matches, then to fetch each match. For each file, Fetch::one
 * takes the remote time from MDTM or the listing and skips files already up to date. Otherwise it
 * retrieves the file over a data connection into a sink and stamps its time. The connection is
 * quit whatever the outcome.
 */
#include "qmr-transfer/ftp/download.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qmr-domain/matcher.hpp"
#include "qmr-posix/utf8_cut.hpp"
#include "qmr-transfer/download_steps.hpp"
#include "qmr-transfer/ftp/data.hpp"
#include "qmr-transfer/ftp/login.hpp"

namespace qmr::transfer::ftp {

namespace fs = std::filesystem;

std::string display_url(const FtpUrl& url, std::string_view name) {
  std::string host = url.host.find(':') != std::string::npos ? fmt::format("[{}]", url.host) : url.host;
  std::string port = url.port ? fmt::format(":{}", *url.port) : std::string();
  std::string dir = url.dir.empty() ? std::string() : url.dir + "/";
  return fmt::format("{}://{}{}/{}{}", url.secure ? "ftps" : "ftp", host, port, dir, name);
}

std::optional<std::chrono::sys_seconds> parse_mdtm_time(std::string_view reply) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_word = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  for (std::size_t i = 0; i + 14 <= reply.size(); ++i) {
    // The digits must start a word; one preceded by a letter, digit or '_' is skipped.
    if (i > 0 && is_word(reply[i - 1])) continue;
    std::size_t j = i;
    while (j < reply.size() && is_digit(reply[j])) ++j;
    // Exactly 14 digits with no word character after; a longer run is passed over whole, since i
    // lands on its end before the loop's ++i.
    if (j - i != 14 || (j < reply.size() && is_word(reply[j]))) {
      i = j > i ? j - 1 : i;
      continue;
    }
    auto num = [&](std::size_t at, std::size_t len) {
      int v = 0;
      for (std::size_t k = 0; k < len; ++k) v = v * 10 + (reply[at + k] - '0');
      return v;
    };
    using namespace std::chrono;
    // The 14 digits are read as four of year, then two each of month, day, hour, minute and
    // second.
    year_month_day ymd{year(num(i, 4)), month(static_cast<unsigned>(num(i + 4, 2))),
                       day(static_cast<unsigned>(num(i + 6, 2)))};
    int h = num(i + 8, 2), m = num(i + 10, 2), s = num(i + 12, 2);
    // ymd.ok() rejects month 13 or day 31 of a 30-day month; a second of 60 is rejected too.
    if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
    const sys_seconds at = sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
    if (!is_known_time(at)) return std::nullopt;
    return at;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_size_reply(std::string_view reply) {
  // Only a one-line reply with code 213 and a blank is read; "213-" fails.
  if (!reply.starts_with("213 ")) return std::nullopt;
  std::string_view number = domain::trim_ascii(reply.substr(4), " \t\r\n");
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value*10+digit fits only when value is at most (UINT64_MAX-digit)/10, so a number past 64
    // bits gives nothing.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_unsafe_name(std::string_view name) {
  // Names that are empty, "." or "..", or that hold a separator, a drive colon or a control
  // character, are refused.
  return name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos ||
         holds_control_character(name);
}

void for_each_listing_line(std::string_view listing, const std::function<void(std::string_view)>& each) {
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t nl = listing.find('\n', start);
    // A last line without '\n' is still passed on; a trailing '\n' yields no empty line, because
    // the loop ends at the listing's end. "a\r\nb" gives "a" and "b".
    const std::size_t end = nl == std::string_view::npos ? listing.size() : nl;
    std::size_t cut = end;
    if (cut > start && listing[cut - 1] == '\r') --cut;
    each(listing.substr(start, cut - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

namespace {

// At most `max` bytes of the text, cut before a whole character, and "..." when cut.
std::string_view cut_to(std::string_view text, std::size_t max, bool& cut) {
  cut = text.size() > max;
  return posix::utf8_cut(text, max);
}

// One detail line of a listing line that cannot be read, its parts cut to a bound: a hostile
// server may send one line of the listing's whole size, and the parser quotes it too.
std::string unreadable_line_detail(std::string_view line, std::string_view error) {
  bool line_cut = false, error_cut = false;
  std::string_view shown_line = cut_to(line, kMaxQuotedListingBytes, line_cut);
  std::string_view shown_error = cut_to(error, kMaxQuotedListingBytes, error_cut);
  return fmt::format("Error while parsing line: \"{}{}\". {}{}", shown_line, line_cut ? "..." : "", shown_error,
                     error_cut ? "..." : "");
}

struct Fetch {
  const WorkItem& item;
  const ProgressCallback& progress;
  const FtpUrl& url;
  FtpConnection& conn;
  DownloadResults& results;
  // One read buffer is reused for every file of the run.
  std::vector<char> buffer = std::vector<char>(kDownloadChunk);

  void one(const ListEntry& entry, const fs::path& dest, const std::string& counter) {
    const std::string shown = display_url(url, entry.name);

    std::optional<std::chrono::sys_seconds> remote;
    // A refused MDTM does not fail the file; the listing's time may stand in.
    auto mdtm = conn.command("MDTM " + entry.name, {213});
    std::optional<TransferFailure> mdtm_error;
    if (mdtm) {
      remote = parse_mdtm_time(mdtm->text);
      if (!remote) mdtm_error = failure::InvalidResponse{mdtm->code, mdtm->text};
    } else {
      mdtm_error = std::move(mdtm.error());
    }
    if (!remote && entry.time)
      remote = std::chrono::sys_seconds(std::chrono::floor<std::chrono::seconds>(entry.time->time_since_epoch()));
    // mdtm_error is always set here, since remote is empty only when MDTM failed or its reply
    // could not be read.
    if (!remote) results.ignoring(shown, *mdtm_error);

    // A link is listed with its own size, never the file's: SIZE tells the file's, and
    // without it the time alone decides.
    std::optional<std::uint64_t> size = entry.size;
    // The size is only asked for when a time exists, since without one the file is always fetched.
    if (entry.link && remote) size = remote_size(entry.name);
    if (remote && is_up_to_date(dest, size, remote)) {
      if (progress) progress(progress::Text{counter});
      results.up_to_date();
      return;
    }

    auto fetched =
        fetch_to_destination(item, dest, counter, progress, [&](FileSink& sink) { return retrieve(entry.name, sink); });
    if (!fetched) {
      results.failed(counter, fetched.error(), shown, dest);
      return;
    }
    // The remote time is stamped on the file so that a later run finds it up to date.
    if (remote) set_last_write_time(dest, *remote);
    results.downloaded(counter, shown, dest);
  }

  std::optional<std::uint64_t> remote_size(const std::string& name) {
    auto reply = conn.command("SIZE " + name, {213});
    // A refused SIZE leaves the size unknown rather than failing the file.
    if (!reply) return std::nullopt;
    return parse_size_reply(reply->text);
  }

  std::expected<void, TransferFailure> retrieve(const std::string& name, FileSink& sink) {
    auto data = conn.open_data("RETR " + name);
    if (!data) return std::unexpected(std::move(data.error()));
    data->watch_stall(conn.stall);
    for (;;) {
      auto n = data->read_some(buffer.data(), buffer.size());
      if (!n) {
        // The closing reply of this transfer is set aside, so the next command is not answered
        // with it.
        conn.abandon_data();
        // A failed read keeps only what the system said.
        return std::unexpected(failure::ConnectionLost{std::move(n.error().cause)});
      }
      if (*n == 0) break;
      if (auto written = sink.write({buffer.data(), *n}); !written) {
        conn.abandon_data();
        return written;
      }
    }
    // The data connection is closed before the closing reply is awaited.
    data->close();
    if (auto closing = conn.finish_data(); !closing) return std::unexpected(std::move(closing.error()));
    return {};
  }
};

TransferOutcome after_login(const WorkItem& item, const ProgressCallback& progress, const FtpUrl& url,
                            FtpConnection& conn, DownloadResults& results) {
  if (!url.dir.empty()) {
    // A refused CWD fails the whole item.
    if (auto cwd = conn.command("CWD " + url.dir, {200, 250}); !cwd)
      return std::move(results).fail(failure::FolderRefused{url.dir, {}, failure::cause_of(std::move(cwd.error()))});
  }
  auto listing = conn.list();
  if (!listing) return std::move(results).fail(listing.error());

  // The listing is read twice in place, so that what it holds costs no memory beyond its
  // own bytes: once for the lines that cannot be read and the number of matching files
  // (the file counter needs it), once more to fetch them.
  const auto matching = [&](const std::expected<std::optional<ListEntry>, std::string>& parsed) {
    // A line counts only when it parsed to an entry, its name is acceptable and it matches the
    // wildcard.
    return parsed && *parsed && !is_unsafe_name((*parsed)->name) &&
           domain::wildcard_match(url.name, (*parsed)->name, true);
  };
  std::size_t count = 0;
  std::size_t unreadable = 0;
  for_each_listing_line(*listing, [&](std::string_view line) {
    auto parsed = parse_list_line(line);
    if (!parsed) {
      // Only the first kMaxUnreadableLinesShown lines get a detail: with a limit of 10 and 25 bad
      // lines, ten details and "... 15 more lines not read".
      if (++unreadable <= kMaxUnreadableLinesShown) results.note(unreadable_line_detail(line, parsed.error()));
      return;
    }
    if (matching(parsed)) ++count;
  });
  if (unreadable > kMaxUnreadableLinesShown)
    results.note(fmt::format("... {} more lines not read", unreadable - kMaxUnreadableLinesShown));
  // With no match, nothing is fetched or written.
  if (count == 0) return std::move(results).fail(failure::NoMatchingFiles{});

  std::error_code ec;
  // The destination is a folder when it ends in a separator or is an existing directory; ec
  // swallows the error, so a missing path counts as a file.
  const bool into_folder = item.dest.ends_with('/') || item.dest.ends_with('\\') || fs::is_directory(item.dest, ec);
  Fetch fetch{item, progress, url, conn, results};
  std::size_t position = 0;
  for_each_listing_line(*listing, [&](std::string_view line) {
    auto parsed = parse_list_line(line);
    // Each line is parsed again, since the first pass kept nothing but counts.
    if (!matching(parsed)) return;
    const ListEntry& entry = **parsed;
    fs::path dest = into_folder ? dest_in_folder(item.dest, entry.name) : fs::path(item.dest);
    // position counts matching files only, so counters run from 1 to count.
    fetch.one(entry, dest, file_counter(++position, count));
  });
  return std::move(results).finish();
}

}  // namespace

TransferOutcome ftp_download(const WorkItem& item, const ProgressCallback& progress, const DetailCallback& details) {
  if (progress) progress(progress::Starting{item.mode});
  auto url = parse_ftp_url(item.source);
  if (!url) return on_single_lines(failed_outcome(url.error()));

  std::vector<std::string> connect_lines;
  auto conn = ftp_connect(item, *url, connect_lines);
  DownloadResults results(details);
  // The connection's lines are noted even when the connection failed.
  for (std::string& line : connect_lines) results.note(std::move(line));
  if (!conn) return on_single_lines(std::move(results).fail(conn.error()));

  TransferOutcome outcome = after_login(item, progress, *url, *conn, results);
  // QUIT is sent after success and failure alike.
  conn->quit();
  // Replies and listing lines of the server stand in these texts.
  return on_single_lines(std::move(outcome));
}

}  // namespace qmr::transfer::ftp
