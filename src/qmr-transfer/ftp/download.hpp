// The FTP and FTP-over-TLS download of one work item: connect and log in, change to the
// URL's folder, list it, keep the files whose names match the URL's pattern, and fetch each
// one that is not up to date (a symbolic link with the size that SIZE tells) through a
// temporary file renamed over its destination, giving it the server's time.
// Called by run_transfer for an "ftp://" or "ftps://" source.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qmr-transfer/ftp/listing.hpp"
#include "qmr-transfer/ftp/url.hpp"
#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer::ftp {

TransferOutcome ftp_download(const WorkItem& item, const ProgressCallback& progress);

// A listing's unreadable lines each get a detail line, up to this many; the rest are
// counted in one line "... {n} more lines not read". In such a line the listing line and
// the parser's text are each cut to kMaxQuotedListingBytes (and "..."), so that a hostile
// listing can fill neither the memory nor the job log.
inline constexpr std::size_t kMaxUnreadableLinesShown = 100;
inline constexpr std::size_t kMaxQuotedListingBytes = 1024;

// Calls `each` with every line of a LIST reply's bytes, in order, as views into them: cut at
// its line feed, a carriage return before that removed; the text after the last line feed
// is a line when it is not empty.
void for_each_listing_line(std::string_view listing, const std::function<void(std::string_view)>& each);

// "ftp://host:2121/pub/a.zip": the URL of one listed file as the job log shows it, never
// with the user or the password; an IPv6 host in brackets.
std::string display_url(const FtpUrl& url, std::string_view name);

// The time in an MDTM reply: the first run of 14 digits standing as a word of its own,
// read as YYYYMMDDhhmmss of a valid date and time; taken as UTC. A time outside the
// program's date-time range is no time.
std::optional<std::chrono::sys_seconds> parse_mdtm_time(std::string_view reply);

// "213 1234": the size in a reply to SIZE, a decimal number alone on its one line; nothing
// for anything else.
std::optional<std::uint64_t> parse_size_reply(std::string_view reply);

// A listed name that could leave the destination folder, reach another file or forge a
// line of the job log: empty, ".", "..", or one holding "/", "\", ":" or a control
// character (NUL, CR, LF, anything below U+0020, U+007F).
bool is_unsafe_name(std::string_view name);

}  // namespace qmr::transfer::ftp
