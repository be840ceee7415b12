#include "qmr-transfer/http/download.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/matcher.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-transfer/download_steps.hpp"
#include "qmr-transfer/http/client.hpp"
#include "qmr-transfer/http/links.hpp"
#include "qmr-transfer/http/page_encoding.hpp"
#include "qmr-transfer/transfer_failure.hpp"

namespace qmr::transfer {

namespace fs = std::filesystem;

namespace {

bool ends_with_separator(std::string_view text) { return !text.empty() && (text.back() == '/' || text.back() == '\\'); }

// A request for a file that was redirected to a URL ending in "/" reached a folder. One with a
// query after the "/" ("/get/?file=a.zip") is a script that serves files, and stays a file.
bool redirected_to_folder(std::string_view asked, std::string_view answered) {
  return answered != asked && answered.ends_with('/');
}

// The client's failure after the final response came: its body could not be read whole.
bool in_body(const TransferFailure& failure) {
  const auto* http = std::get_if<failure::Http>(&failure);
  return http && http->in_body;
}

struct FolderPage {
  std::string url;  // where the page was served from, after redirects: its links are relative to it
  std::string text;
};

// The media type of a Content-Type value, in lower case: "text/html" of
// "Text/HTML; charset=utf-8".
std::string media_type(std::string_view value) {
  value = value.substr(0, std::min(value.find(';'), value.size()));
  return domain::ascii_lowered(domain::trim_ascii(value, " \t"));
}

// A listing in another form (JSON, XML, plain text) holds no links to read: telling so beats
// a success that fetched nothing. A page without a Content-Type is read as HTML, as a
// browser would sniff it.
bool is_html_page(const HttpResponse& response) {
  const auto type = response.header("Content-Type");
  if (!type) return true;
  const std::string media = media_type(*type);
  return media == "text/html" || media == "application/xhtml+xml";
}

// The folder page, read whole; a body that cannot be read or is too large reads as empty.
std::expected<FolderPage, TransferFailure> folder_page(HttpClient& client, const HttpRequest& request) {
  std::string page;
  bool too_large = false;
  auto got = client.get(request, [&](std::span<const char> chunk) -> std::expected<void, TransferFailure> {
    too_large = page.size() + chunk.size() > kMaxFolderPage;
    if (too_large) return std::unexpected(failure::FolderPageTooLarge{});
    page.append(chunk.data(), chunk.size());
    return {};
  });
  if (!got) {
    if (!too_large && !in_body(got.error())) return std::unexpected(std::move(got.error()));
    // The body failed after the final response: no links, so no URL to resolve them against.
    return FolderPage{request.url, {}};
  }
  if (!is_html_page(*got)) {
    return std::unexpected(failure::Http{
        url_without_credentials(got->url), failure::NotHtml{std::string(*got->header("Content-Type"))}, {}, false});
  }
  // Read in the encoding the page declares, as a browser reads it: a Latin-1 page's "caf\xE9.zip"
  // is the file "café.zip", asked for as "caf%C3%A9.zip".
  std::string text = decoded_page(page, got->header("Content-Type"));
  return FolderPage{std::move(got->url), std::move(text)};
}

}  // namespace

std::size_t script_name_offset(std::string_view url) {
  const std::string lower = domain::ascii_lowered(url);
  static constexpr std::array<std::string_view, 4> kMarkers{"?file=", ".php?", ".asp?", ".aspx?"};
  std::size_t offset = 0;
  for (std::string_view marker : kMarkers) {
    auto at = std::string_view(lower).find(marker);
    if (at != std::string_view::npos) offset = std::max(offset, at + marker.size());
  }
  return offset;
}

namespace {

TransferOutcome download_all(const WorkItem& item, const ProgressCallback& progress, const DetailCallback& details);

}  // namespace

TransferOutcome http_download(const WorkItem& item, const ProgressCallback& progress, const DetailCallback& details) {
  // What the server sends (the texts of its errors, the locations it redirects to) stands
  // in these texts.
  return on_single_lines(download_all(item, progress, details));
}

namespace {

// The links of the source's folder page whose names match the source's pattern.
std::expected<std::vector<LinkEntry>, TransferFailure> matching_links(HttpClient& client, const WorkItem& item) {
  const std::string& source = item.source;
  auto slash = source.rfind('/');
  std::string folder = slash == std::string::npos ? source : source.substr(0, slash + 1);
  auto sep = source.find_last_of("/\\");
  std::string pattern = sep == std::string::npos ? source : source.substr(sep + 1);

  auto page = folder_page(client, add_basic_auth(HttpRequest{folder}, item, folder));
  if (!page) return std::unexpected(std::move(page.error()));
  std::vector<LinkEntry> entries;
  for (auto& link : html_links(page->url, page->text)) {
    if (domain::wildcard_match(pattern, link.name, true)) entries.push_back(std::move(link));
  }
  return entries;
}

// One entry's GET to `dest` through the landing steps.
std::expected<void, TransferFailure> fetch_entry(HttpClient& client, const WorkItem& item, const LinkEntry& entry,
                                                 const fs::path& dest, const std::string& counter,
                                                 const ProgressCallback& progress) {
  return fetch_to_destination(item, dest, counter, progress,
                              [&](FileSink& sink) -> std::expected<void, TransferFailure> {
                                auto got = client.get(add_basic_auth(HttpRequest{entry.url}, item, item.source),
                                                      [&](std::span<const char> chunk) { return sink.write(chunk); });
                                if (!got) return std::unexpected(std::move(got.error()));
                                // Without a HEAD answer the redirect to a folder shows only now: the index page
                                // written so far is never copied to the destination.
                                if (redirected_to_folder(entry.url, got->url))
                                  return std::unexpected(failure::HttpFolder{url_without_credentials(got->url)});
                                return {};
                              });
}

TransferOutcome download_all(const WorkItem& item, const ProgressCallback& progress, const DetailCallback& details) {
  if (progress) progress(progress::Starting{item.mode});
  auto made = HttpClient::make({item.timeout, item.timeout, item.stall});
  if (!made) return failed_outcome(made.error());
  HttpClient& client = *made;

  const std::string& source = item.source;
  const bool listing = source.find_first_of("*?#", script_name_offset(source)) != std::string::npos;

  std::vector<LinkEntry> entries;
  if (listing) {
    auto matched = matching_links(client, item);
    if (!matched) return failed_outcome(matched.error());
    // A folder without a matching file is not an error here, unlike over FTP.
    if (matched->empty()) return TransferOutcome{{}, {}, true};
    entries = std::move(*matched);
  } else {
    auto slash = source.rfind('/');
    entries.push_back(LinkEntry{source, slash == std::string::npos ? source : source.substr(slash + 1)});
  }

  DownloadResults results(details);
  std::size_t folders = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LinkEntry& entry = entries[i];
    const std::string counter = file_counter(i + 1, entries.size());
    const fs::path dest =
        listing || ends_with_separator(item.dest) ? dest_in_folder(item.dest, entry.name) : fs::path(item.dest);
    const std::string shown = url_without_credentials(entry.url);

    std::optional<std::chrono::sys_seconds> remote_time;
    auto head = client.head(add_basic_auth(HttpRequest{entry.url}, item, source));
    if (!head) {
      results.ignoring(shown, head.error());
    } else if (redirected_to_folder(entry.url, head->url)) {
      // A folder linked without its "/" (the server redirects it to the folder's URL): its
      // index page is no file of the folder, nor the file a single source names.
      const std::string folder_url = url_without_credentials(head->url);
      if (listing) {
        results.passed_over(fmt::format("{} Folder passed over. {} --> {}", counter, shown, folder_url));
        ++folders;
      } else {
        results.failed(counter, failure::HttpFolder{folder_url}, shown, dest);
      }
      continue;
    } else {
      std::optional<std::uint64_t> remote_size;
      if (auto length = head->header("Content-Length")) remote_size = parse_content_length(*length);
      if (auto modified = head->header("Last-Modified")) remote_time = parse_http_date(*modified);
      if (is_up_to_date(dest, remote_size, remote_time)) {
        if (progress) progress(progress::Text{counter});
        results.up_to_date();
        continue;
      }
    }

    auto fetched = fetch_entry(client, item, entry, dest, counter, progress);
    const auto* folder = fetched ? nullptr : std::get_if<failure::HttpFolder>(&fetched.error());
    if (listing && folder) {
      // A server that refuses HEAD: the folder is known by the GET's redirect alone, and is
      // passed over as the HEAD would have shown it.
      results.passed_over(fmt::format("{} Folder passed over. {} --> {}", counter, shown, folder->url));
      ++folders;
    } else if (fetched) {
      if (remote_time) set_last_write_time(dest, *remote_time);
      results.downloaded(counter, shown, dest);
    } else {
      results.failed(counter, fetched.error(), shown, dest);
    }
  }
  TransferOutcome outcome = std::move(results).finish();
  // Folders alone matched: as with no matching file at all, nothing to fetch is no error.
  if (listing && folders == entries.size()) outcome.ok = true;
  return outcome;
}

}  // namespace

}  // namespace qmr::transfer
