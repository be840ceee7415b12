// The HTTP and HTTPS download of one work item, called by `run_transfer` for a download
// whose source is an "http://" or "https://" URL.
//
// The source names one file (single mode) or, when it holds "*", "?" or "#" after the
// position `script_name_offset` gives, every link of a folder page whose name matches the
// pattern that ends the source (listing mode; the page is decoded in its own encoding,
// `decoded_page`, and its links read by `html_links` against the URL the page was finally
// served from). A listed name that the server redirects to an address ending in "/", on
// the HEAD or, where HEAD is refused, on the GET, is a folder, passed over. Each file is asked for with HEAD first: when
// the local copy has the size and is not older than what the server tells (each of
// "Content-Length" and "Last-Modified" tested on its own, when given), it is up to date and
// not fetched. Otherwise it is fetched with GET through a temporary ".hrf" file, copied to
// its destination and given the server's time. The file counter, temporary files, detail
// lines and outcome rule are those of the FTP download (download_steps.hpp).
//
//   is_http_url("HTTPS://srv/a.zip")                       // true
//   script_name_offset("http://srv/get.php?id=7")          // 19: the "?" is a query
//   http_download({.source = "http://srv/files/*.zip", .dest = "/in"}, progress)
//     // GET http://srv/files/, then each matching link into /in/<name>
#pragma once

#include <cstddef>
#include <string_view>

#include "qmr-transfer/http/url.hpp"
#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer {

// The byte position from which the URL is searched for wildcards: the largest end of the
// first "?file=", ".php?", ".asp?" or ".aspx?" (ASCII case ignored), or 0 without any.
std::size_t script_name_offset(std::string_view url);

// The folder page is read whole, at most this many bytes; a larger one has no links.
inline constexpr std::size_t kMaxFolderPage = 10 * 1024 * 1024;

// The detail lines go to `details` as they arise when it is given, else into the outcome.
TransferOutcome http_download(const WorkItem& item, const ProgressCallback& progress,
                              const DetailCallback& details = {});

}  // namespace qmr::transfer
