#include "qmr-transfer/ftp/tls_stream.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <variant>

#include "qmr-posix/files.hpp"
#include "qmr-posix/system_calls.hpp"

namespace qmr::transfer::ftp {

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr std::size_t kTlsReadBuffer = 64 * 1024;
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Ciphers = "ECDHE+AES128+AESGCM:ALL:!COMPLEMENTOFDEFAULT:!eNULL";

// The TLS layer's text for the latest failure of this thread, or `fallback`.
std::string tls_text(std::string_view fallback = "unknown TLS error") {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(buffer);
}

// The socket under a TLS connection, and whether its last read took all it had (it returned
// less than asked, or nothing yet): a read that would only wait is not tried then.
struct SocketBio {
  int fd = -1;
  bool drained = false;
};

SocketBio& socket_of(BIO* bio) { return *static_cast<SocketBio*>(BIO_get_data(bio)); }

// Asks the BIO whether its socket's last read took all there was.
constexpr int kCtrlDrained = 0x5100;

// A socket BIO that writes with MSG_NOSIGNAL: a server that closes while we write must
// give an error, not a SIGPIPE that ends the whole program.
int bio_write(BIO* bio, const char* data, size_t length, size_t* written) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(socket_of(bio).fd, data, length, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return 0;
  }
  *written = static_cast<size_t>(n);
  return 1;
}

int bio_read(BIO* bio, char* data, size_t length, size_t* read) {
  BIO_clear_retry_flags(bio);
  SocketBio& socket = socket_of(bio);
  ssize_t n = ::recv(socket.fd, data, length, 0);
  socket.drained = n < 0 || static_cast<size_t>(n) < length;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return 0;
  }
  if (n == 0) return 0;
  *read = static_cast<size_t>(n);
  return 1;
}

long bio_ctrl(BIO* bio, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = socket_of(bio).fd;
      return socket_of(bio).fd;
    case kCtrlDrained:
      return socket_of(bio).drained ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  auto* socket = new (std::nothrow) SocketBio;
  if (!socket) return 0;
  BIO_set_data(bio, socket);
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qmr-socket");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 || ::inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

// The newest TLS session of a transfer, kept on its TLS context (session_index). Over TLS 1.3
// a server may take each ticket once only, so every data connection resumes with the latest
// ticket that any connection of the transfer received, not the one of the control
// connection's handshake.
void free_session(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr) SSL_SESSION_free(static_cast<SSL_SESSION*>(ptr));
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  if (auto* old = static_cast<SSL_SESSION*>(SSL_CTX_get_ex_data(ctx, session_index()))) SSL_SESSION_free(old);
  SSL_CTX_set_ex_data(ctx, session_index(), session);
  return 1;  // the reference is ours now
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared with the control channel and the data connections

failure::Connection connection_error(int err) { return failure::Connection{posix::system_error(err)}; }

const failure::Connection kClosed{failure::Closed{}};

// Waits for `events` on `fd` until `deadline` (none: as long as it takes).
std::expected<void, failure::Connection> wait_fd(int fd, short events, std::optional<steady::time_point> deadline) {
  // Each try waits only for what is left until the deadline.
  const int r = posix::retry_interrupted([&] {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<milliseconds>(*deadline - steady::now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, wait_ms);
  });
  if (r > 0) return {};
  if (r == 0) return std::unexpected(connection_error(ETIMEDOUT));
  return std::unexpected(connection_error(errno));
}

std::optional<steady::time_point> deadline_after(milliseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return steady::now() + timeout;
}

int session_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session);
  return index;
}

// ---------------------------------------------------------------------------------------
// Resolution and TLS set-up

std::expected<SocketAddress, TransferFailure> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? posix::system_text(errno) : ::gai_strerror(rc);
    return std::unexpected(failure::HostNotResolved{host, std::move(text)});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  if (!found || found->ai_addrlen > sizeof(sockaddr_storage)) return std::unexpected(failure::HostNotFound{host});
  SocketAddress a;
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  a.length = found->ai_addrlen;
  return a;
}

std::expected<TlsConfig, TransferFailure> tls_connector() {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return std::unexpected(failure::Tls{tls_text()});
  TlsConfig config(ctx, SSL_CTX_free);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(ctx) != 1)
    return std::unexpected(failure::Tls{tls_text()});
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // AES-128-GCM asked for first: as sound as AES-256 for a transfer, and about a third less
  // work per byte on both ends, which share the processors when the server is on this
  // machine. The rest of the default set stays, in its order, for servers that offer
  // nothing else (the second list is the default one, "DEFAULT", with those in front).
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1)
    return std::unexpected(failure::Tls{tls_text()});
  // The data connections end at the server's close; the closing reply says whether all came.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Records are read ahead into a buffer of several, one system call for many instead of
  // two (header, body) for each.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBuffer);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  return config;
}

// ---------------------------------------------------------------------------------------
// Stream

Stream::Stream(int fd, milliseconds timeout) : fd_(fd), timeout_(timeout) {}

Stream::Stream(Stream&& other) noexcept
    : fd_(std::move(other.fd_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      timeout_(other.timeout_),
      stall_(other.stall_),
      stalled_(other.stalled_),
      deferred_(std::exchange(other.deferred_, std::nullopt)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    timeout_ = other.timeout_;
    stall_ = other.stall_;
    stalled_ = other.stalled_;
    deferred_ = std::exchange(other.deferred_, std::nullopt);
  }
  return *this;
}

Stream::~Stream() { close(); }

void Stream::close() {
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // our close_notify; the answer is not awaited
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  deferred_.reset();
  fd_.reset();
}

std::expected<void, TransferFailure> Stream::start_tls(SSL_CTX* ctx, const std::string& host, void* session) {
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  if (!ssl_) return std::unexpected(failure::Secure{tls_text()});
  BIO* bio = BIO_new(socket_bio_method());
  if (!bio) return std::unexpected(failure::Secure{tls_text()});
  socket_of(bio).fd = fd_.get();
  SSL_set_bio(ssl_, bio, bio);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  if (session) SSL_set_session(ssl_, static_cast<SSL_SESSION*>(session));
  auto deadline = deadline_after(timeout_);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    int err = SSL_get_error(ssl_, rc);
    std::expected<void, failure::Connection> waited;
    if (err == SSL_ERROR_WANT_READ) {
      waited = wait_fd(fd_.get(), POLLIN, deadline);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      waited = wait_fd(fd_.get(), POLLOUT, deadline);
    } else {
      long verify = SSL_get_verify_result(ssl_);
      failure::HandshakeCause cause;
      if (verify != X509_V_OK) {
        ERR_clear_error();
        cause = failure::CertificateRefused{X509_verify_cert_error_string(verify)};
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno != 0)
          cause = posix::system_error(errno);
        else
          cause = failure::ClosedInHandshake{};
      } else {
        cause = tls_text();
      }
      SSL_free(ssl_);
      ssl_ = nullptr;
      return std::unexpected(failure::Secure{std::move(cause)});
    }
    if (!waited) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return std::unexpected(waited.error());
    }
  }
}

failure::Connection Stream::closed_error() const {
  return stalled_ ? failure::Connection{failure::Stalled{stall_.limit()}} : kClosed;
}

std::expected<std::size_t, failure::Connection> Stream::count_read(std::size_t n) {
  if (n == 0 || stall_.received(n, steady::now())) return n;
  stalled_ = true;
  return std::unexpected(closed_error());
}

failure::Connection Stream::wait_error(failure::Connection error) {
  if (!stall_.stalled(steady::now())) return error;
  stalled_ = true;
  return closed_error();
}

std::expected<std::size_t, failure::Connection> Stream::read_some(char* buffer, std::size_t size) {
  if (stalled_ || !fd_.is_open()) return std::unexpected(closed_error());
  if (deferred_) return std::exchange(deferred_, std::nullopt).value();
  auto deadline = deadline_after(timeout_);
  // A wait lasts no longer than the stall window, so that a trickle is told as soon as the
  // window is over.
  if (stall_.enabled() && (!deadline || stall_.window_end() < *deadline)) deadline = stall_.window_end();
  for (;;) {
    if (!ssl_) {
      ssize_t n = posix::retry_interrupted(::recv, fd_.get(), buffer, size, 0);
      if (n >= 0) return count_read(static_cast<std::size_t>(n));
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(connection_error(errno));
      if (auto w = wait_fd(fd_.get(), POLLIN, deadline); !w) return std::unexpected(wait_error(w.error()));
      continue;
    }
    ERR_clear_error();
    std::size_t got = 0;
    int rc = SSL_read_ex(ssl_, buffer, size, &got);
    if (rc == 1) return count_read(got + read_ready(buffer + got, size - got));
    short events = 0;
    auto result = tls_read_failure(SSL_get_error(ssl_, rc), events);
    if (events == 0) return result;
    if (auto w = wait_fd(fd_.get(), events, deadline); !w) return std::unexpected(wait_error(w.error()));
  }
}

std::expected<std::size_t, failure::Connection> Stream::tls_read_failure(int err, short& events) {
  switch (err) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
      events = POLLIN;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      events = POLLOUT;
      return 0;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() != 0) return std::unexpected(failure::Connection{tls_text()});
      if (errno != 0) return std::unexpected(connection_error(errno));
      return 0;
    default:
      return std::unexpected(failure::Connection{tls_text()});
  }
}

std::size_t Stream::read_ready(char* buffer, std::size_t size) {
  // One read hands out one record (16 KiB at most). The records that are here already,
  // decrypted, read ahead or still in the socket, are taken too, without waiting for more:
  // the caller then writes and reports a whole chunk for one call, and a fast stream costs
  // a few large writes of the file instead of many small ones. A socket that gave all it
  // had is not asked again: that read would only find it empty.
  std::size_t total = 0;
  BIO* socket = SSL_get_rbio(ssl_);
  while (total < size && (SSL_has_pending(ssl_) == 1 || BIO_ctrl(socket, kCtrlDrained, 0, nullptr) == 0)) {
    ERR_clear_error();
    std::size_t got = 0;
    const int rc = SSL_read_ex(ssl_, buffer + total, size - total, &got);
    if (rc == 1) {
      total += got;
      continue;
    }
    // Nothing more yet: the next read waits. The end or an error is the next read's result,
    // after the bytes that came before it.
    short events = 0;
    auto result = tls_read_failure(SSL_get_error(ssl_, rc), events);
    if (events == 0) deferred_ = std::move(result);
    break;
  }
  return total;
}

std::expected<void, failure::Connection> Stream::write_all(std::string_view data) {
  if (stalled_ || !fd_.is_open()) return std::unexpected(closed_error());
  auto deadline = deadline_after(timeout_);
  while (!data.empty()) {
    if (!ssl_) {
      ssize_t n = posix::retry_interrupted(::send, fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(connection_error(errno));
      if (auto w = wait_fd(fd_.get(), POLLOUT, deadline); !w) return std::unexpected(w.error());
      continue;
    }
    ERR_clear_error();
    std::size_t written = 0;
    int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (rc == 1) {
      data.remove_prefix(written);
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    std::expected<void, failure::Connection> waited;
    if (err == SSL_ERROR_WANT_READ)
      waited = wait_fd(fd_.get(), POLLIN, deadline);
    else if (err == SSL_ERROR_WANT_WRITE)
      waited = wait_fd(fd_.get(), POLLOUT, deadline);
    else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return std::unexpected(errno != 0 ? connection_error(errno) : kClosed);
    else
      return std::unexpected(failure::Connection{tls_text()});
    if (!waited) return std::unexpected(waited.error());
  }
  return {};
}

std::expected<Stream, failure::Connection> tcp_connect(const SocketAddress& address, milliseconds timeout,
                                                       const SlowConnect& slow) {
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(connection_error(errno));
  Stream stream(fd, timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(connection_error(errno));
    const auto deadline = deadline_after(timeout);
    if (slow.notice && slow.after.count() > 0 && (!deadline || slow.after < timeout)) {
      if (auto w = wait_fd(fd, POLLOUT, deadline_after(slow.after)); !w) {
        const auto* code = std::get_if<std::error_code>(&w.error().cause);
        if (code == nullptr || code->value() != ETIMEDOUT) return std::unexpected(w.error());
        slow.notice();
      }
    }
    if (auto w = wait_fd(fd, POLLOUT, deadline); !w) return std::unexpected(w.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(connection_error(err));
  }
  return stream;
}

}  // namespace qmr::transfer::ftp
