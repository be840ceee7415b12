// The FTP and FTP-over-TLS download of one work item: connect and log in, change to the
// URL's folder, list it, keep the files whose names match the URL's pattern, and fetch each
// one that is not up to date through a temporary file, giving it the server's time.
// Called by run_transfer for an "ftp://" or "ftps://" source.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "qmr-transfer/ftp/listing.hpp"
#include "qmr-transfer/ftp/url.hpp"
#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer::ftp {

TransferOutcome ftp_download(const WorkItem& item, const ProgressCallback& progress);

// "ftp://host:2121/pub/a.zip": the URL of one listed file as the job log shows it, never
// with the user or the password; an IPv6 host in brackets.
std::string display_url(const FtpUrl& url, std::string_view name);

// The time in an MDTM reply: the first run of 14 digits standing as a word of its own,
// read as YYYYMMDDhhmmss of a valid date and time; taken as UTC.
std::optional<std::chrono::sys_seconds> parse_mdtm_time(std::string_view reply);

// A listed name that could leave the destination folder or is no file: empty, ".", "..",
// or one holding "/", "\" or ":".
bool is_unsafe_name(std::string_view name);

}  // namespace qmr::transfer::ftp
