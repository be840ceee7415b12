// Our FTP client: the control connection (plain TCP, implicit TLS, or explicit TLS after
// "AUTH TLS"), its replies, and the data connections (passive through PASV over IPv4 and
// EPSV over IPv6, active through PORT or EPRT), each wrapped in TLS on a protected
// connection with the control connection's TLS session resumed (servers that insist on
// session reuse refuse it otherwise). Every wait is bounded by the work item's time-out,
// every reply and listing by a size, and every reply, listing and file by the item's stall
// limit (a trickle of bytes, each within the time-out, fails once too few came in the
// window), so a misbehaving server can neither stall a run for ever nor make it allocate
// without end. `ftp_connect` gives the logged-in connection that the download uses.
//
// The client's error texts, which the callers quote in a failure (transfer_failure.hpp):
//   "Connection error: {system text}"      connect, read, write, time-out, closed connection
//   "Connection error: {stall_text}"       too few bytes within the stall window
//   "Secure error: {TLS text}"             a failed TLS handshake
//   "Invalid response: [{code}] {reply}"   a reply code the step does not accept
//   "Response contains an invalid syntax"  a reply that is no reply
//   "Invalid address: {reply}"             an address in a reply that cannot be read
//   "Data connection is already open"
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-posix/fd.hpp"
#include "qmr-transfer/ftp/url.hpp"
#include "qmr-transfer/stall_guard.hpp"
#include "qmr-transfer/transfer_failure.hpp"
#include "qmr-transfer/work_item.hpp"

#include <openssl/types.h>

namespace qmr::transfer::ftp {

// Bounds on what a server can make us hold: one reply (all its lines), and a listing.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;
inline constexpr std::size_t kMaxListingBytes = 64 * 1024 * 1024;

struct Reply {
  int code = 0;
  std::string text;  // every line as received, each with its code; the last without its line end
};

// A resolved socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// The first address that resolution gives. Errors: failure::HostNotResolved with the
// system's text, failure::HostNotFound.
[[nodiscard]] std::expected<SocketAddress, TransferFailure> resolve_host(const std::string& host,
                                                                         std::uint16_t port);

// The TLS client set-up: the system's trust store, the server's name checked, TLS 1.2 at
// least. Error: failure::Tls with the TLS layer's text.
using TlsConfig = std::shared_ptr<SSL_CTX>;
[[nodiscard]] std::expected<TlsConfig, TransferFailure> tls_connector();

// Why a stream could not be read: the system's or the TLS layer's text, the server's close,
// or the stall (stall_text). The client's own text of it is "Connection error: {cause}".
struct ConnectionError {
  std::string cause;
  std::string text() const;
};

// A TCP connection, optionally inside TLS, with a time-out on every wait.
class Stream {
 public:
  Stream() = default;
  Stream(int fd, std::chrono::milliseconds timeout);
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  bool is_open() const { return fd_.is_open(); }
  bool is_tls() const { return ssl_ != nullptr; }
  int fd() const { return fd_.get(); }
  SSL* ssl() const { return ssl_; }
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // From now on a read fails as stalled when fewer than `limit.min_bytes` came within
  // `limit.window`; every later read or write of a stalled stream gives the same error (what
  // a reply left half read would put out of step), until it is closed.
  void watch_stall(StallLimit limit) { stall_ = StallGuard(limit); }
  // A new stall window from now, as a new reply begins.
  void restart_stall_window() { stall_.restart(StallGuard::Clock::now()); }

  // Client handshake with `host` as the server's name (SNI and the name check); `session`
  // is resumed when given. Error: "Secure error: {TLS text}" or a connection error.
  [[nodiscard]] std::expected<void, std::string> start_tls(SSL_CTX* ctx, const std::string& host, void* session);
  // Some bytes, or 0 at the end of the stream.
  [[nodiscard]] std::expected<std::size_t, ConnectionError> read_some(char* buffer, std::size_t size);
  [[nodiscard]] std::expected<void, std::string> write_all(std::string_view data);
  // Ends TLS politely (without waiting for the answer) and closes.
  void close();

 private:
  // The error of a stream that can no longer be used: closed, or stalled.
  ConnectionError closed_error() const;
  // Counts what a read gave; the stall error once the window is over, which the stream keeps.
  [[nodiscard]] std::expected<std::size_t, ConnectionError> count_read(std::size_t n);
  // The error of a failed wait, or the stall when the window is over.
  [[nodiscard]] ConnectionError wait_error(ConnectionError error);

  posix::Fd fd_;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds timeout_{0};  // 0: wait as long as the system allows
  StallGuard stall_;
  bool stalled_ = false;
};

// TCP connect; `timeout` 0 waits as long as the system allows. Error: "Connection error: ...".
[[nodiscard]] std::expected<Stream, std::string> tcp_connect(const SocketAddress& address,
                                                             std::chrono::milliseconds timeout);

// The control connection: commands out, replies in.
class ControlChannel {
 public:
  ControlChannel() = default;
  explicit ControlChannel(Stream stream) : stream_(std::move(stream)) {}

  Stream& stream() { return stream_; }
  [[nodiscard]] std::expected<void, std::string> send(std::string_view command);
  [[nodiscard]] std::expected<Reply, std::string> read_reply();
  // The reply must carry one of `accepted`, else "Invalid response: [{}] {}".
  [[nodiscard]] std::expected<Reply, std::string> expect(std::initializer_list<int> accepted);
  [[nodiscard]] std::expected<Reply, std::string> command(std::string_view command,
                                                          std::initializer_list<int> accepted);
  // A data connection was dropped before its closing reply: that reply is read and set
  // aside before the next command, so that it is not taken for the answer to it.
  void expect_stray_reply() { closing_pending_ = true; }

 private:
  [[nodiscard]] std::expected<std::string, std::string> read_line();

  Stream stream_;
  std::string buffer_;
  std::size_t reply_bytes_ = 0;
  bool closing_pending_ = false;
};

// A logged-in connection, ready for CWD, LIST, MDTM and RETR.
class FtpConnection {
 public:
  FtpConnection() = default;
  FtpConnection(FtpConnection&&) noexcept = default;
  FtpConnection& operator=(FtpConnection&&) noexcept = default;

  ControlChannel& control() { return control_; }
  [[nodiscard]] std::expected<Reply, std::string> command(std::string_view cmd, std::initializer_list<int> accepted) {
    return control_.command(cmd, accepted);
  }
  // Opens the data connection for `cmd` (LIST, RETR): PASV/EPSV or PORT/EPRT, the command and
  // its preliminary reply (150 or 125), the server's connection when active, TLS.
  [[nodiscard]] std::expected<Stream, std::string> open_data(std::string_view cmd);
  // After the data connection ended: the closing reply, 226 or 250.
  [[nodiscard]] std::expected<Reply, std::string> finish_data();
  // The data connection was dropped on an error, without its closing reply.
  void abandon_data();
  // LIST and the bytes of its listing as received, at most kMaxListingBytes (the lines are
  // read from it in place, see for_each_listing_line).
  [[nodiscard]] std::expected<std::string, std::string> list();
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
  [[nodiscard]] std::expected<Stream, std::string> open_passive(std::string_view cmd);
  [[nodiscard]] std::expected<Stream, std::string> open_active(std::string_view cmd);

  ControlChannel control_;
  bool data_open_ = false;
};

// Connects and logs in as the item and the URL say; may append the note that the implicit
// TLS attempt failed to `details`. The error is the transfer's failure.
[[nodiscard]] std::expected<FtpConnection, TransferFailure> ftp_connect(const WorkItem& item, const FtpUrl& url,
                                                                        std::vector<std::string>& details);

// A plain control connection whose greeting (220) has been read. Error: the resolver's
// failure, else failure::Client with the client's text.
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

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the port; nothing when unreadable.
std::optional<std::uint16_t> parse_pasv_port(std::string_view reply);

// "229 Entering Extended Passive Mode (|||6446|)": the port (1 to 65535); nothing when
// unreadable. Any printable delimiter but a digit, the same four times (RFC 2428).
std::optional<std::uint16_t> parse_epsv_port(std::string_view reply);

}  // namespace qmr::transfer::ftp
