#include "qmr-transfer/ftp/download.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qmr-domain/matcher.hpp"
#include "qmr-transfer/download.hpp"
#include "qmr-transfer/ftp/client.hpp"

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
  auto is_word = [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  for (std::size_t i = 0; i + 14 <= reply.size(); ++i) {
    if (i > 0 && is_word(reply[i - 1])) continue;
    std::size_t j = i;
    while (j < reply.size() && is_digit(reply[j])) ++j;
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
    year_month_day ymd{year(num(i, 4)), month(static_cast<unsigned>(num(i + 4, 2))),
                       day(static_cast<unsigned>(num(i + 6, 2)))};
    int h = num(i + 8, 2), m = num(i + 10, 2), s = num(i + 12, 2);
    if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
    return sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
  }
  return std::nullopt;
}

bool is_unsafe_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos;
}

namespace {

// The system's part of a client error: a failed read keeps only what the system said.
std::string system_part(const std::string& client_error) {
  constexpr std::string_view prefix = "Connection error: ";
  if (client_error.starts_with(prefix)) return client_error.substr(prefix.size());
  return client_error;
}

struct Fetch {
  const WorkItem& item;
  const ProgressCallback& progress;
  const FtpUrl& url;
  FtpConnection& conn;
  DownloadResults& results;
  std::vector<char> buffer = std::vector<char>(kDownloadChunk);

  void one(const ListEntry& entry, const fs::path& dest, const std::string& counter) {
    const std::string shown = display_url(url, entry.name);

    std::optional<std::chrono::sys_seconds> remote;
    auto mdtm = conn.command("MDTM " + entry.name, {213});
    std::string mdtm_error;
    if (mdtm) {
      remote = parse_mdtm_time(mdtm->text);
      if (!remote) mdtm_error = fmt::format("Invalid response: [{}] {}", mdtm->code, mdtm->text);
    } else {
      mdtm_error = mdtm.error();
    }
    if (!remote && entry.time)
      remote = std::chrono::sys_seconds(std::chrono::floor<std::chrono::seconds>(entry.time->time_since_epoch()));
    if (!remote) results.ignoring(shown, mdtm_error);

    if (remote && is_up_to_date(dest, entry.size, remote)) {
      if (progress) progress(progress::Text{counter});
      results.up_to_date();
      return;
    }

    auto fetched = fetch_to_destination(item, dest, counter, progress, [&](FileSink& sink) {
      return retrieve(entry.name, sink);
    });
    if (!fetched) {
      results.failed(counter, fetched.error(), shown, dest);
      return;
    }
    if (remote) set_last_write_time(dest, *remote);
    results.downloaded(counter, shown, dest);
  }

  std::expected<void, std::string> retrieve(const std::string& name, FileSink& sink) {
    auto data = conn.open_data("RETR " + name);
    if (!data) return std::unexpected(fmt::format("ERROR, {}", data.error()));
    for (;;) {
      auto n = data->read_some(buffer.data(), buffer.size());
      if (!n) {
        conn.abandon_data();
        return std::unexpected(fmt::format("ERROR, {}", system_part(n.error())));
      }
      if (*n == 0) break;
      if (auto written = sink.write({buffer.data(), *n}); !written) {
        conn.abandon_data();
        return written;
      }
    }
    data->close();
    if (auto closing = conn.finish_data(); !closing) return std::unexpected(fmt::format("ERROR, {}", closing.error()));
    return {};
  }
};

TransferOutcome after_login(const WorkItem& item, const ProgressCallback& progress, const FtpUrl& url,
                            FtpConnection& conn, DownloadResults& results) {
  if (!url.dir.empty()) {
    if (auto cwd = conn.command("CWD " + url.dir, {200, 250}); !cwd)
      return std::move(results).fail(fmt::format("ERROR, {}: {}", url.dir, cwd.error()));
  }
  auto lines = conn.list();
  if (!lines) return std::move(results).fail(fmt::format("ERROR, {}", lines.error()));

  std::vector<ListEntry> entries;
  for (const std::string& line : *lines) {
    auto parsed = parse_list_line(line);
    if (!parsed) {
      results.note(fmt::format("Error while parsing line: \"{}\". {}", line, parsed.error()));
      continue;
    }
    if (!*parsed || is_unsafe_name((*parsed)->name)) continue;
    if (domain::wildcard_match(url.name, (*parsed)->name, true)) entries.push_back(std::move(**parsed));
  }
  if (entries.empty()) return std::move(results).fail("ERROR, No matching files found");

  std::error_code ec;
  const bool into_folder = item.dest.ends_with('/') || item.dest.ends_with('\\') || fs::is_directory(item.dest, ec);
  Fetch fetch{item, progress, url, conn, results};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ListEntry& entry = entries[i];
    fs::path dest = into_folder ? dest_in_folder(item.dest, entry.name) : fs::path(item.dest);
    fetch.one(entry, dest, file_counter(i + 1, entries.size()));
  }
  return std::move(results).finish();
}

}  // namespace

TransferOutcome ftp_download(const WorkItem& item, const ProgressCallback& progress) {
  if (progress) progress(progress::Starting{item.mode});
  auto url = parse_ftp_url(item.source);
  if (!url) return TransferOutcome{url.error(), {}, false};

  std::vector<std::string> connect_lines;
  auto conn = ftp_connect(item, *url, connect_lines);
  DownloadResults results;
  for (std::string& line : connect_lines) results.note(std::move(line));
  if (!conn) return std::move(results).fail(conn.error());

  TransferOutcome outcome = after_login(item, progress, *url, *conn, results);
  conn->quit();
  return outcome;
}

}  // namespace qmr::transfer::ftp
