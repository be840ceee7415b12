// The byte stream under every connection of the FTP client: a TCP socket, wrapped in TLS
// once `start_tls` has run (the server's name checked, a TLS session resumed when given),
// with a time-out on every wait and the item's stall limit on its reads. It owns the name
// resolution, the connect, the TLS client set-up (which keeps the transfer's newest TLS
// session for the data connections to resume) and the socket BIO that writes without
// SIGPIPE. The control channel (control.hpp), the data connections (data.hpp) and the login
// (login.hpp) are built on it; the first two share its waits and errors through the helpers
// at the end.
//
// Its failures (transfer_failure.hpp), kept as their parts until the job log's text is made:
//   failure::Connection   connect, read, write, time-out, closed connection (the system's
//                         error, the TLS layer's text, failure::Closed), or the stall
//                         (failure::Stalled: too few bytes within the stall window)
//   failure::Secure       a failed TLS handshake
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qmr-posix/fd.hpp"
#include "qmr-transfer/stall_guard.hpp"
#include "qmr-transfer/transfer_failure.hpp"

#include <openssl/types.h>

namespace qmr::transfer::ftp {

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
  // is resumed when given. Error: failure::Secure or failure::Connection.
  [[nodiscard]] std::expected<void, TransferFailure> start_tls(SSL_CTX* ctx, const std::string& host, void* session);
  // Some bytes, or 0 at the end of the stream.
  [[nodiscard]] std::expected<std::size_t, failure::Connection> read_some(char* buffer, std::size_t size);
  [[nodiscard]] std::expected<void, failure::Connection> write_all(std::string_view data);
  // Ends TLS politely (without waiting for the answer) and closes.
  void close();

 private:
  // The error of a stream that can no longer be used: closed, or stalled.
  failure::Connection closed_error() const;
  // Counts what a read gave; the stall error once the window is over, which the stream keeps.
  [[nodiscard]] std::expected<std::size_t, failure::Connection> count_read(std::size_t n);
  // What the TLS layer holds already and what the socket has brought, up to `size` bytes,
  // without waiting; an end or an error met on the way becomes `deferred_`.
  std::size_t read_ready(char* buffer, std::size_t size);
  // A failed TLS read (SSL_get_error's `err`): `events` to wait for and no result, or the
  // end (0) or the error, read at once (errno, the TLS layer's queue).
  std::expected<std::size_t, failure::Connection> tls_read_failure(int err, short& events);
  // The error of a failed wait, or the stall when the window is over.
  [[nodiscard]] failure::Connection wait_error(failure::Connection error);

  posix::Fd fd_;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds timeout_{0};  // 0: wait as long as the system allows
  StallGuard stall_;
  bool stalled_ = false;
  // The end or the error that came right behind the bytes a read returned: the next read's.
  std::optional<std::expected<std::size_t, failure::Connection>> deferred_;
};

// Told once when a connect is still under way after `after` (and goes on waiting).
struct SlowConnect {
  std::chrono::milliseconds after{0};
  std::function<void()> notice;
};

// TCP connect; `timeout` 0 waits as long as the system allows.
[[nodiscard]] std::expected<Stream, failure::Connection> tcp_connect(const SocketAddress& address,
                                                                     std::chrono::milliseconds timeout,
                                                                     const SlowConnect& slow = {});

// What the control channel and the data connections share with the stream: its waits and its
// failures of a lost connection.

// The system's error `err` as the failure of a connection.
failure::Connection connection_error(int err);
// The server closed the connection.
extern const failure::Connection kClosed;
// Waits for `events` on `fd` until `deadline` (none: as long as it takes).
[[nodiscard]] std::expected<void, failure::Connection> wait_fd(
    int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);
// `timeout` from now; none for 0 or less, which waits as long as the system allows.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::milliseconds timeout);
// Where a TLS context made by tls_connector keeps the newest TLS session that any connection
// of the transfer received (an SSL_SESSION*, or none yet).
int session_index();

}  // namespace qmr::transfer::ftp
