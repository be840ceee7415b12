// The way into an FTP server for one transfer, and the door to our FTP client: connect (plain
// TCP, or FTPS: implicit TLS first, then explicit TLS after "AUTH TLS" when that fails), read
// the greeting, log in as the item or the URL says, protect the data connections on TLS and
// ask for binary mode. `ftp_connect` gives the logged-in connection (data.hpp) that the FTP
// download (download.hpp) uses; its error is the transfer's failure (transfer_failure.hpp),
// as the other three files give it.
//
// The client's other rooms: the stream under every connection (tls_stream.hpp), commands and
// replies (control.hpp), the logged-in connection and its data connections (data.hpp). Every
// wait is bounded by the work item's time-out, every reply and listing by a size, and every
// reply, listing and file by the item's stall limit (a trickle of bytes, each within the
// time-out, fails once too few came in the window), so a misbehaving server can neither stall
// a run for ever nor make it allocate without end.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qmr-transfer/ftp/control.hpp"
#include "qmr-transfer/ftp/data.hpp"
#include "qmr-transfer/ftp/url.hpp"
#include "qmr-transfer/stall_guard.hpp"
#include "qmr-transfer/transfer_failure.hpp"
#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer::ftp {

// Connects and logs in as the item and the URL say; may append the note that the implicit
// TLS attempt failed to `details`. The error is the transfer's failure.
[[nodiscard]] std::expected<FtpConnection, TransferFailure> ftp_connect(const WorkItem& item, const FtpUrl& url,
                                                                        std::vector<std::string>& details);

// A plain control connection whose greeting (220) has been read. Error: the resolver's
// failure, else the client's (failure::Connection, failure::InvalidResponse, ...).
[[nodiscard]] std::expected<ControlChannel, TransferFailure> ftp_connect_plain(const std::string& host,
                                                                               std::uint16_t port,
                                                                               std::chrono::milliseconds timeout,
                                                                               StallLimit stall = {});

// The login of a transfer: the item's user, else the URL's, else anonymous.
struct Credentials {
  std::string user;
  std::string password;
};
Credentials login_credentials(const WorkItem& item, const FtpUrl& url);

}  // namespace qmr::transfer::ftp
