// The logged-in FTP connection and its data connections: passive through PASV over IPv4 and
// EPSV over IPv6, always to the host the control connection talks to, or active through PORT
// or EPRT, taking the server's connection only; each wrapped in TLS on a protected connection
// with the transfer's newest TLS session resumed (servers that insist on session reuse
// refuse it otherwise). A listing is held whole, at most kMaxListingBytes. `ftp_connect`
// (login.hpp) makes the connection; the FTP download (download.hpp) lists and fetches on it.
//
// Its failures (transfer_failure.hpp), beside the control channel's (control.hpp):
//   failure::InvalidAddress       an address in a reply that cannot be read
//   failure::DataConnectionOpen   a second data connection asked for
//   failure::ListingTooLong       more than kMaxListingBytes
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-transfer/ftp/control.hpp"
#include "qmr-transfer/ftp/tls_stream.hpp"
#include "qmr-transfer/ftp/url.hpp"
#include "qmr-transfer/stall_guard.hpp"
#include "qmr-transfer/transfer_failure.hpp"
#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer::ftp {

// The most a server can make us hold of one listing.
inline constexpr std::size_t kMaxListingBytes = 64 * 1024 * 1024;

// A logged-in connection, ready for CWD, LIST, MDTM and RETR.
class FtpConnection {
 public:
  FtpConnection() = default;
  FtpConnection(FtpConnection&&) noexcept = default;
  FtpConnection& operator=(FtpConnection&&) noexcept = default;

  ControlChannel& control() { return control_; }
  [[nodiscard]] std::expected<Reply, TransferFailure> command(std::string_view cmd, std::initializer_list<int> accepted) {
    return control_.command(cmd, accepted);
  }
  // Opens the data connection for `cmd` (LIST, RETR): PASV/EPSV or PORT/EPRT, the command and
  // its preliminary reply (150 or 125), the server's connection when active, TLS.
  [[nodiscard]] std::expected<Stream, TransferFailure> open_data(std::string_view cmd);
  // After the data connection ended: the closing reply, 226 or 250.
  [[nodiscard]] std::expected<Reply, TransferFailure> finish_data();
  // The data connection was dropped on an error, without its closing reply.
  void abandon_data();
  // LIST and the bytes of its listing as received, at most kMaxListingBytes (the lines are
  // read from it in place, see for_each_listing_line).
  [[nodiscard]] std::expected<std::string, TransferFailure> list();
  // "QUIT", its outcome ignored; the connection is closed.
  void quit();

  // Set up by ftp_connect.
  bool passive = false;
  std::chrono::milliseconds timeout{10'000};
  StallLimit stall;  // of the control connection's replies and of every data connection
  TlsConfig tls;     // set when every data connection is wrapped in TLS
  std::string host;

 private:
  friend std::expected<FtpConnection, TransferFailure> ftp_connect(const WorkItem&, const FtpUrl&,
                                                                   std::vector<std::string>&);
  [[nodiscard]] std::expected<Stream, TransferFailure> open_passive(std::string_view cmd);
  [[nodiscard]] std::expected<Stream, TransferFailure> open_active(std::string_view cmd);

  ControlChannel control_;
  bool data_open_ = false;
};

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the port; nothing when unreadable.
std::optional<std::uint16_t> parse_pasv_port(std::string_view reply);

// "229 Entering Extended Passive Mode (|||6446|)": the port (1 to 65535); nothing when
// unreadable. Any printable delimiter but a digit, the same four times (RFC 2428).
std::optional<std::uint16_t> parse_epsv_port(std::string_view reply);

}  // namespace qmr::transfer::ftp
