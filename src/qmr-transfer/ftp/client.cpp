/*
 * Runs the client side of FTP and FTPS over non-blocking sockets: host resolution, a Stream that
 * reads and writes either raw or through a TLS session with poll-based deadlines and a stall
 * watch, a ControlChannel that frames commands and multi-line replies, and an FtpConnection that
 * opens passive or active data connections and reads listings. ftp_connect drives the order:
 * connect, greeting, TLS (implicit first for a secure URL, explicit AUTH TLS as the fallback),
 * login, data protection, then binary type. The newest TLS session is kept on the connection's
 * context so each data connection can resume it. A pending stray reply is tracked so replies stay
 * paired with their commands.
 */
#include "qmr-transfer/ftp/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "qmr-posix/files.hpp"

namespace qmr::transfer::ftp {

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// An errno turned into a ConnectionError whose cause is the system's text for it; connection_error
// below gives the full "Connection error: ..." text of the same.
ConnectionError lost_connection(int err) { return ConnectionError{posix::system_text(err)}; }

std::string connection_error(int err) { return lost_connection(err).text(); }

// The cause every read or write reports once the peer has closed, unless the stream stalled first
// (closed_error).
const ConnectionError kClosed{"connection closed by the server"};

// The TLS layer's text for the latest failure of this thread, or `fallback`.
std::string tls_text(std::string_view fallback = "unknown TLS error") {
  // The last queued error is the most specific one; the queue is then emptied so a stale entry
  // cannot be quoted by a later failure. A code of 0 means nothing was queued, hence the fallback.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  // The bare reason text is preferred; the full code string stands in when the library has no
  // reason for the code.
  const char* reason = ERR_reason_error_string(code);
  return reason ? std::string(reason) : std::string(buffer);
}

// A socket BIO that writes with MSG_NOSIGNAL: a server that closes while we write must
// give an error, not a SIGPIPE that ends the whole program.
int bio_write(BIO* bio, const char* data, size_t length, size_t* written) {
  BIO_clear_retry_flags(bio);
  // The descriptor is the BIO's data pointer itself (set in Stream::start_tls), not something it
  // points to.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
  if (n < 0) {
    // A send that would block or was interrupted is marked retryable so the TLS layer reports
    // SSL_ERROR_WANT_WRITE and Stream waits with poll; any other error leaves the flags clear and
    // errno set for SSL_ERROR_SYSCALL.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return 0;
  }
  *written = static_cast<size_t>(n);
  return 1;
}

int bio_read(BIO* bio, char* data, size_t length, size_t* read) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  // The same scheme for reads: transient errors become SSL_ERROR_WANT_READ.
  ssize_t n = ::recv(fd, data, length, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return 0;
  }
  // A zero-byte recv is the peer's end of stream: a failure without a retry flag, so the TLS layer
  // treats it as an end of file rather than a wait.
  if (n == 0) return 0;
  *read = static_cast<size_t>(n);
  return 1;
}

long bio_ctrl(BIO* bio, int cmd, long, void* ptr) {
  switch (cmd) {
    // Nothing is buffered in this BIO, so a flush has nothing to do and succeeds.
    case BIO_CTRL_FLUSH:
      return 1;
    // Lets the TLS layer ask for the socket, both through the pointer and as the return value.
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      return static_cast<long>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    // Every other control is unsupported and answered with 0.
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  // Marked initialised at once; the descriptor is attached later with BIO_set_data.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Built on first use and kept for the program's lifetime; the static initialiser runs once even
  // with several threads.
  static BIO_METHOD* method = [] {
    // A fresh type index combined with the source/sink and descriptor flags, so the BIO counts as
    // a socket endpoint.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qmr-socket");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  // A host that parses as an IPv6 or IPv4 address is verified by IP and gets no SNI name
  // (start_tls).
  return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 || ::inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

std::optional<SocketAddress> peer_address(int fd) {
  SocketAddress a;
  a.length = sizeof a.storage;
  // Fails with errno set, which callers quote through connection_error.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) return std::nullopt;
  return a;
}

std::optional<SocketAddress> local_address(int fd) {
  SocketAddress a;
  a.length = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) return std::nullopt;
  return a;
}

void set_port(SocketAddress& a, std::uint16_t port) {
  // Writes the port in network byte order; a family other than AF_INET is treated as IPv6.
  if (a.family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
}

std::uint16_t get_port(const SocketAddress& a) {
  if (a.family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

// Compares addresses only, never ports, so any connection from the server's address matches.
bool same_host(const SocketAddress& a, const SocketAddress& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b.storage)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&b.storage)->sin6_addr, sizeof(in6_addr)) == 0;
}

// Waits for `events` on `fd` until `deadline` (none: as long as it takes).
std::expected<void, ConnectionError> wait_fd(int fd, short events, std::optional<steady::time_point> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Time left, rounded up to whole milliseconds so 0.2 ms left waits 1 ms instead of 0; below
      // zero becomes 0 (poll returns at once and the time-out is reported), and the cap of 2^30 ms
      // keeps the value in an int.
      auto left = std::chrono::ceil<milliseconds>(*deadline - steady::now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    // Any reported event counts, error and hang-up included; the read or write that follows
    // reports the actual error.
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return {};
    // No event before the deadline is reported as ETIMEDOUT; EINTR restarts the loop with the time
    // that remains.
    if (r == 0) return std::unexpected(lost_connection(ETIMEDOUT));
    if (errno != EINTR) return std::unexpected(lost_connection(errno));
  }
}

std::optional<steady::time_point> deadline_after(milliseconds timeout) {
  // A zero or negative time-out means no deadline at all, not an immediate one; implicit_attempt
  // relies on that for its TCP connect.
  if (timeout.count() <= 0) return std::nullopt;
  return steady::now() + timeout;
}

// The newest TLS session of a transfer, kept on its TLS context. Over TLS 1.3 a server may
// take each ticket once only, so every data connection resumes with the latest ticket that
// any connection of the transfer received, not the one of the control connection's handshake.
void free_session(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // Called when the context is freed, releasing the session still stored in its slot.
  if (ptr) SSL_SESSION_free(static_cast<SSL_SESSION*>(ptr));
}

int session_index() {
  // One slot index for the whole program, allocated on first use.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session);
  return index;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  // Called for each new session on any connection made from a context set up by tls_connector.
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  // The previous session is released before the new one takes its place, so the slot holds at most
  // one reference.
  if (auto* old = static_cast<SSL_SESSION*>(SSL_CTX_get_ex_data(ctx, session_index()))) SSL_SESSION_free(old);
  SSL_CTX_set_ex_data(ctx, session_index(), session);
  return 1;  // the reference is ours now
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Resolution and TLS set-up

std::expected<SocketAddress, TransferFailure> resolve_host(const std::string& host, std::uint16_t port) {
  // AF_UNSPEC accepts IPv4 and IPv6 alike; AI_NUMERICSERV because the service is always the port's
  // decimal text, so no service lookup happens.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM puts the real cause in errno; every other code has its own text.
    std::string text = rc == EAI_SYSTEM ? posix::system_text(errno) : ::gai_strerror(rc);
    return std::unexpected(failure::HostNotResolved{host, std::move(text)});
  }
  // The address list is freed on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  // Only the first address returned is used; one larger than SocketAddress can hold counts as not
  // found.
  if (!found || found->ai_addrlen > sizeof(sockaddr_storage))
    return std::unexpected(failure::HostNotFound{host});
  SocketAddress a;
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  a.length = found->ai_addrlen;
  return a;
}

std::expected<TlsConfig, TransferFailure> tls_connector() {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return std::unexpected(failure::Tls{tls_text()});
  // From here the context belongs to config, so the failing return below releases it.
  TlsConfig config(ctx, SSL_CTX_free);
  // TLS below 1.2 is refused; the system's default trust store is loaded for the peer check set
  // next.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(ctx) != 1)
    return std::unexpected(failure::Tls{tls_text()});
  // The handshake fails when the server's certificate does not verify; start_tls adds the host
  // name or IP it must match.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The data connections end at the server's close; the closing reply says whether all came.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Sessions are cached client-side but not in the library's own store: on_new_session receives
  // each one and keeps only the newest on the context.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  return config;
}

// ---------------------------------------------------------------------------------------
// Stream

Stream::Stream(int fd, milliseconds timeout) : fd_(fd), timeout_(timeout) {}

// The moved-from stream keeps no SSL pointer, so its destructor neither shuts down nor frees the
// session now owned here.
Stream::Stream(Stream&& other) noexcept
    : fd_(std::move(other.fd_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      timeout_(other.timeout_),
      stall_(other.stall_),
      stalled_(other.stalled_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // Whatever this stream held is shut down and closed before it takes over the other's.
    close();
    fd_ = std::move(other.fd_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    timeout_ = other.timeout_;
    stall_ = other.stall_;
    stalled_ = other.stalled_;
  }
  return *this;
}

Stream::~Stream() { close(); }

void Stream::close() {
  if (ssl_) {
    // Errors are cleared before and after so a shutdown on a dead socket leaves nothing in the
    // thread's queue for a later tls_text to quote.
    ERR_clear_error();
    SSL_shutdown(ssl_);  // our close_notify; the answer is not awaited
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  fd_.reset();
}

std::expected<void, std::string> Stream::start_tls(SSL_CTX* ctx, const std::string& host, void* session) {
  ERR_clear_error();
  // The SSL object is stored on the stream before the handshake; the handshake's failing paths
  // below free it and set it back to null, leaving the stream plain.
  ssl_ = SSL_new(ctx);
  if (!ssl_) return std::unexpected(fmt::format("Secure error: {}", tls_text()));
  BIO* bio = BIO_new(socket_bio_method());
  if (!bio) return std::unexpected(fmt::format("Secure error: {}", tls_text()));
  // The descriptor travels as the BIO's data pointer (bio_read, bio_write); one BIO serves both
  // directions and SSL_set_bio hands it to the SSL object.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.get())));
  SSL_set_bio(ssl_, bio, bio);
  // An IP literal is matched against the certificate's IP addresses and sends no SNI; a name is
  // sent as SNI and must match the certificate's host names.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  // A given session is offered for resumption; open_data passes the newest one kept on the
  // context.
  if (session) SSL_set_session(ssl_, static_cast<SSL_SESSION*>(session));
  // One deadline for the whole handshake, however many round trips it takes.
  auto deadline = deadline_after(timeout_);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    int err = SSL_get_error(ssl_, rc);
    std::expected<void, ConnectionError> waited;
    // The handshake needs the socket readable or writable; it resumes once poll says so.
    if (err == SSL_ERROR_WANT_READ) {
      waited = wait_fd(fd_.get(), POLLIN, deadline);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      waited = wait_fd(fd_.get(), POLLOUT, deadline);
    } else {
      // A failed certificate check explains the failure best, so it is named first; a system error
      // with an empty TLS queue comes next, quoted from errno or, with errno 0, reported as a
      // close during the handshake.
      long verify = SSL_get_verify_result(ssl_);
      std::string text;
      if (verify != X509_V_OK) {
        ERR_clear_error();
        text = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        text = errno != 0 ? posix::system_text(errno) : "connection closed during the handshake";
      } else {
        text = tls_text();
      }
      // The half-made session is dropped so the stream holds no SSL object.
      SSL_free(ssl_);
      ssl_ = nullptr;
      return std::unexpected(fmt::format("Secure error: {}", text));
    }
    if (!waited) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return std::unexpected(waited.error().text());
    }
  }
}

std::string ConnectionError::text() const { return fmt::format("Connection error: {}", cause); }

// Once the stall watch has tripped, every closed-stream error names the stall limit instead of the
// server's close.
ConnectionError Stream::closed_error() const {
  return stalled_ ? ConnectionError{stall_text(stall_.limit())} : kClosed;
}

std::expected<std::size_t, ConnectionError> Stream::count_read(std::size_t n) {
  // A zero count is the end of stream and bypasses the stall watch; other counts are reported to
  // it, and a refusal marks the stream stalled, which fails the reads and writes that follow.
  if (n == 0 || stall_.received(n, steady::now())) return n;
  stalled_ = true;
  return std::unexpected(closed_error());
}

ConnectionError Stream::wait_error(ConnectionError error) {
  // A wait that failed, by time-out for instance, is recast as the stall when the stall window has
  // run out.
  if (!stall_.stalled(steady::now())) return error;
  stalled_ = true;
  return closed_error();
}

std::expected<std::size_t, ConnectionError> Stream::read_some(char* buffer, std::size_t size) {
  // A stalled or closed stream fails at once without touching the socket.
  if (stalled_ || !fd_.is_open()) return std::unexpected(closed_error());
  auto deadline = deadline_after(timeout_);
  // A wait lasts no longer than the stall window, so that a trickle is told as soon as the
  // window is over.
  if (stall_.enabled() && (!deadline || stall_.window_end() < *deadline)) deadline = stall_.window_end();
  // Example: a 60 s time-out with the stall window ending in 10 s polls at most 10 s, then
  // wait_error decides between time-out and stall.
  for (;;) {
    if (!ssl_) {
      // Without TLS the socket is read directly: EINTR retries at once, EAGAIN waits with poll,
      // anything else is a lost connection.
      ssize_t n = ::recv(fd_.get(), buffer, size, 0);
      if (n >= 0) return count_read(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(lost_connection(errno));
      if (auto w = wait_fd(fd_.get(), POLLIN, deadline); !w) return std::unexpected(wait_error(w.error()));
      continue;
    }
    ERR_clear_error();
    std::size_t got = 0;
    // SSL_read_ex may need either direction, so WANT_READ and WANT_WRITE both lead to a poll and a
    // retry.
    int rc = SSL_read_ex(ssl_, buffer, size, &got);
    if (rc == 1) return count_read(got);
    int err = SSL_get_error(ssl_, rc);
    std::expected<void, ConnectionError> waited;
    switch (err) {
      // The server's close_notify: an orderly end, reported as 0 bytes.
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_WANT_READ:
        waited = wait_fd(fd_.get(), POLLIN, deadline);
        break;
      case SSL_ERROR_WANT_WRITE:
        waited = wait_fd(fd_.get(), POLLOUT, deadline);
        break;
      case SSL_ERROR_SYSCALL:
        // A system error quotes a queued TLS error first, then errno; with neither, the socket
        // simply closed, which also ends the data.
        if (ERR_peek_error() != 0) return std::unexpected(ConnectionError{tls_text()});
        if (errno != 0) return std::unexpected(lost_connection(errno));
        return 0;
      default:
        return std::unexpected(ConnectionError{tls_text()});
    }
    if (!waited) return std::unexpected(wait_error(waited.error()));
  }
}

std::expected<void, std::string> Stream::write_all(std::string_view data) {
  // Errors come back as ready texts here, unlike read_some's ConnectionError.
  if (stalled_ || !fd_.is_open()) return std::unexpected(closed_error().text());
  // One deadline covers the whole write, not each partial send.
  auto deadline = deadline_after(timeout_);
  while (!data.empty()) {
    if (!ssl_) {
      // MSG_NOSIGNAL makes a closed server an EPIPE error instead of a signal; a partial send
      // drops what went and loops for the rest.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(connection_error(errno));
      if (auto w = wait_fd(fd_.get(), POLLOUT, deadline); !w) return std::unexpected(w.error().text());
      continue;
    }
    ERR_clear_error();
    std::size_t written = 0;
    int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (rc == 1) {
      data.remove_prefix(written);
      continue;
    }
    // The same wait-and-retry scheme as read_some; a system error with nothing queued is errno's
    // text or, with errno 0, the server's close.
    int err = SSL_get_error(ssl_, rc);
    std::expected<void, ConnectionError> waited;
    if (err == SSL_ERROR_WANT_READ)
      waited = wait_fd(fd_.get(), POLLIN, deadline);
    else if (err == SSL_ERROR_WANT_WRITE)
      waited = wait_fd(fd_.get(), POLLOUT, deadline);
    else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return std::unexpected(errno != 0 ? connection_error(errno) : kClosed.text());
    else
      return std::unexpected(ConnectionError{tls_text()}.text());
    if (!waited) return std::unexpected(waited.error().text());
  }
  return {};
}

std::expected<Stream, std::string> tcp_connect(const SocketAddress& address, milliseconds timeout) {
  // Non-blocking from the start so the connect and every later read and write can be bounded by
  // poll; close-on-exec keeps it out of child processes.
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(connection_error(errno));
  // Owned by a Stream at once, so each failing return below closes the socket.
  Stream stream(fd, timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the connect goes
    // on as well, so both are awaited.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(connection_error(errno));
    if (auto w = wait_fd(fd, POLLOUT, deadline_after(timeout)); !w) return std::unexpected(w.error().text());
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the attempt ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(connection_error(err));
  }
  return stream;
}

// ---------------------------------------------------------------------------------------
// Control channel

std::expected<void, std::string> ControlChannel::send(std::string_view command) {
  // A line break inside a name or a login would let the text smuggle in a command of its
  // own; the command itself is not quoted, since it may hold the password.
  if (command.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(std::string("Invalid command: it holds a line break"));
  // A reply owed by a dropped data connection is read and discarded first so the reply to this
  // command is not taken for it; its own outcome is ignored.
  if (closing_pending_) {
    closing_pending_ = false;
    (void)read_reply();  // the closing reply of a data connection that was dropped
  }
  std::string line;
  line.reserve(command.size() + 2);
  line.append(command);
  // Commands end with CRLF as the protocol requires.
  line.append("\r\n");
  return stream_.write_all(line);
}

std::expected<std::string, std::string> ControlChannel::read_line() {
  for (;;) {
    // A complete line is taken from the buffer with its line end; bytes after it stay for the next
    // line or reply.
    if (std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      // reply_bytes_ sums the lines of the current reply (read_reply resets it), so a multi-line
      // reply is bounded as a whole.
      reply_bytes_ += line.size();
      if (reply_bytes_ > kMaxReplyBytes)
        return std::unexpected(fmt::format("Response too long: more than {} bytes", kMaxReplyBytes));
      return line;
    }
    // Checked before reading more, so a server that never sends a line end cannot grow the buffer
    // past the limit.
    if (reply_bytes_ + buffer_.size() > kMaxReplyBytes)
      return std::unexpected(fmt::format("Response too long: more than {} bytes", kMaxReplyBytes));
    char chunk[4096];
    auto n = stream_.read_some(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error().text());
    // A zero-byte read is the server's close, even in the middle of a line.
    if (*n == 0) return std::unexpected(kClosed.text());
    buffer_.append(chunk, *n);
  }
}

namespace {

// "ddd" followed by a blank, a "-" or the line end.
std::optional<std::pair<int, char>> reply_code(std::string_view line) {
  // Example: "230 Logged in" gives {230, ' '}, "211-Features" gives {211, '-'}, "230" alone gives
  // {230, '\n'}; "2300" and "ab1" give none.
  if (line.size() < 3) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  char mark = line.size() > 3 ? line[3] : '\n';
  if (mark != ' ' && mark != '-' && mark != '\r' && mark != '\n') return std::nullopt;
  return std::pair{code, mark};
}

}  // namespace

std::expected<Reply, std::string> ControlChannel::read_reply() {
  // Each reply gets its own byte budget and a fresh stall window.
  reply_bytes_ = 0;
  stream_.restart_stall_window();
  auto first = read_line();
  if (!first) return std::unexpected(first.error());
  auto code = reply_code(*first);
  // A first line without a valid code fails the reply.
  if (!code) return std::unexpected(std::string("Response contains an invalid syntax"));
  Reply reply{code->first, std::move(*first)};
  // A "-" after the code opens a multi-line reply, collected until a line carries the same code
  // followed by anything but "-"; lines with other codes or none are text, as in "211-Features", "
  // SIZE", "211 End".
  if (code->second == '-') {
    for (;;) {
      auto line = read_line();
      if (!line) return std::unexpected(line.error());
      reply.text += *line;
      auto c = reply_code(*line);
      if (c && c->first == reply.code && c->second != '-') break;
    }
  }
  // The line end that closes the reply is the protocol's, not the server's text: every
  // message made of the reply would otherwise show it written out.
  if (reply.text.ends_with('\n')) reply.text.pop_back();
  if (reply.text.ends_with('\r')) reply.text.pop_back();
  return reply;
}

std::expected<Reply, std::string> ControlChannel::expect(std::initializer_list<int> accepted) {
  auto reply = read_reply();
  if (!reply) return reply;
  // Any code not listed fails with the code and text quoted.
  for (int code : accepted)
    if (reply->code == code) return reply;
  return std::unexpected(fmt::format("Invalid response: [{}] {}", reply->code, reply->text));
}

std::expected<Reply, std::string> ControlChannel::command(std::string_view command,
                                                          std::initializer_list<int> accepted) {
  if (auto sent = send(command); !sent) return std::unexpected(sent.error());
  return expect(accepted);
}

// ---------------------------------------------------------------------------------------
// Data connections

std::optional<std::uint16_t> parse_pasv_port(std::string_view reply) {
  // The six numbers are the first run of "d,d,d,d,d,d" in the reply, with or without
  // parentheses around them.
  for (std::size_t start = 0; start < reply.size(); ++start) {
    // A run must start at a digit with no digit before it, so the reply code "227" is tried once
    // as a whole and not again as "27" or "7".
    if (reply[start] < '0' || reply[start] > '9') continue;
    if (start > 0 && reply[start - 1] >= '0' && reply[start - 1] <= '9') continue;
    unsigned values[6];
    std::size_t pos = start;
    int count = 0;
    for (; count < 6; ++count) {
      std::size_t digits = 0;
      unsigned v = 0;
      // At most four digits per number so v cannot overflow; a value above 255 ends this run.
      while (pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9' && digits < 4) {
        v = v * 10 + static_cast<unsigned>(reply[pos] - '0');
        ++pos;
        ++digits;
      }
      if (digits == 0 || v > 255) break;
      values[count] = v;
      if (count < 5) {
        // Every number but the last must be followed by a comma.
        if (pos >= reply.size() || reply[pos] != ',') break;
        ++pos;
      }
    }
    // Only the last two numbers are used, as p1*256+p2; the address numbers are checked but
    // ignored. Example: "227 Entering Passive Mode (192,168,1,2,19,136)": the run at "227" stops
    // at the blank, the one at "192" gives 19*256+136 = 5000.
    if (count == 6) return static_cast<std::uint16_t>(values[4] * 256 + values[5]);
  }
  return std::nullopt;
}

std::expected<Stream, std::string> FtpConnection::open_data(std::string_view cmd) {
  // One data connection at a time; finish_data or abandon_data clears the flag.
  if (data_open_) return std::unexpected(std::string("Data connection is already open"));
  auto stream = passive ? open_passive(cmd) : open_active(cmd);
  if (!stream) return stream;
  if (tls) {
    // The newest session kept on the context (on_new_session) is resumed; before any is kept, the
    // control connection's own session stands in.
    auto* session = static_cast<SSL_SESSION*>(SSL_CTX_get_ex_data(tls.get(), session_index()));
    if (!session) session = SSL_get_session(control_.stream().ssl());
    auto secured = stream->start_tls(tls.get(), host, session);
    if (!secured) {
      // The transfer command has already been answered with 150 or 125, so its closing reply will
      // still come and must be read before the next command.
      control_.expect_stray_reply();
      return std::unexpected(secured.error());
    }
  }
  data_open_ = true;
  return stream;
}

std::optional<std::uint16_t> parse_epsv_port(std::string_view reply) {
  // "(" then the delimiter three times, the port, the delimiter and ")": the network
  // protocol and the address are left empty in a reply to EPSV.
  const std::size_t open = reply.find('(');
  // After the first "(" there must be at least the delimiter.
  if (open == std::string_view::npos || open + 1 >= reply.size()) return std::nullopt;
  const char delimiter = reply[open + 1];
  // The delimiter may be any printable ASCII character but a digit, since it must be told apart
  // from the port.
  if (delimiter < 33 || delimiter > 126 || (delimiter >= '0' && delimiter <= '9')) return std::nullopt;
  std::size_t pos = open + 1;
  for (int i = 0; i < 3; ++i, ++pos)
    if (pos >= reply.size() || reply[pos] != delimiter) return std::nullopt;
  unsigned value = 0;
  std::size_t digits = 0;
  // At most six digits so the value cannot overflow; 0 and values above 65535 are refused.
  // Example: "229 Entering Extended Passive Mode (|||6446|)" gives delimiter "|" and port 6446.
  for (; pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9' && digits < 6; ++pos, ++digits)
    value = value * 10 + static_cast<unsigned>(reply[pos] - '0');
  if (digits == 0 || value == 0 || value > 65535) return std::nullopt;
  // The port must be closed by the same delimiter and then ")".
  if (pos + 1 >= reply.size() || reply[pos] != delimiter || reply[pos + 1] != ')') return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<Stream, std::string> FtpConnection::open_passive(std::string_view cmd) {
  // The data connection goes to the host we are already talking to: an address named in
  // the reply could point the client at any other machine.
  auto address = peer_address(control_.stream().fd());
  if (!address) return std::unexpected(connection_error(errno));
  // A reply to PASV can only name an IPv4 address, so over IPv6 the servers answer it with
  // an error or with no address at all; EPSV (RFC 2428) names the port alone.
  const bool extended = address->family() == AF_INET6;
  // Over IPv6 EPSV, answered with 229; otherwise PASV, answered with 227.
  auto reply = extended ? control_.command("EPSV", {229}) : control_.command("PASV", {227});
  if (!reply) return std::unexpected(reply.error());
  auto port = extended ? parse_epsv_port(reply->text) : parse_pasv_port(reply->text);
  if (!port) return std::unexpected(fmt::format("Invalid address: {}", reply->text));
  // Only the port is taken from the reply; the address stays the control connection's peer.
  set_port(*address, *port);
  auto stream = tcp_connect(*address, timeout);
  if (!stream) return stream;
  // The transfer command goes out only once the data connection stands; 150 or 125 say the server
  // is starting.
  if (auto r = control_.command(cmd, {150, 125}); !r) return std::unexpected(r.error());
  return stream;
}

std::expected<Stream, std::string> FtpConnection::open_active(std::string_view cmd) {
  auto local = local_address(control_.stream().fd());
  auto server = peer_address(control_.stream().fd());
  if (!local || !server) return std::unexpected(connection_error(errno));
  // The listener binds to the local address of the control connection, which the server reaches,
  // with port 0 so the kernel picks a free port, read back from the bound socket.
  set_port(*local, 0);
  int listener = ::socket(local->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(connection_error(errno));
  Stream listening(listener, timeout);  // closes the listener whatever happens
  // A backlog of 1: only the server's one connection is awaited.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&local->storage), local->length) != 0 || ::listen(listener, 1) != 0)
    return std::unexpected(connection_error(errno));
  auto bound = local_address(listener);
  if (!bound) return std::unexpected(connection_error(errno));
  std::uint16_t port = get_port(*bound);

  std::string announce;
  char text[INET6_ADDRSTRLEN] = {};
  if (bound->family() == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound->storage);
    auto* b = reinterpret_cast<const unsigned char*>(&a->sin_addr);
    // PORT lists the address bytes in network order and the port as two bytes: port 5000 becomes
    // 19,136.
    announce = fmt::format("PORT {},{},{},{},{},{}", b[0], b[1], b[2], b[3], port >> 8, port & 0xFF);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound->storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    // IPv6 is announced through EPRT, family 2, with the address as text.
    announce = fmt::format("EPRT |2|{}|{}|", text, port);
  }
  // The server must accept the address before the command that makes it connect.
  if (auto r = control_.command(announce, {200}); !r) return std::unexpected(r.error());
  if (auto r = control_.command(cmd, {150, 125}); !r) return std::unexpected(r.error());

  auto deadline = deadline_after(timeout);
  for (;;) {
    // A server that never connects leaves its reply to the command unread, which the next send
    // consumes.
    if (auto w = wait_fd(listener, POLLIN, deadline); !w) {
      control_.expect_stray_reply();
      return std::unexpected(w.error().text());
    }
    SocketAddress from;
    from.length = sizeof from.storage;
    int fd =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&from.storage), &from.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Transient accept failures, a connection aborted before it was taken among them, keep the
      // wait going under the same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(connection_error(errno));
    }
    // Only the server may connect to the port we announced.
    if (!same_host(from, *server)) {
      // A connection from any other address is dropped and the wait goes on.
      posix::Fd(fd).reset();
      continue;
    }
    return Stream(fd, timeout);
  }
}

std::expected<Reply, std::string> FtpConnection::finish_data() {
  data_open_ = false;
  // The flag is cleared before the reply is read, so a failed reply does not block the next data
  // connection; 226 or 250 close the transfer.
  return control_.expect({226, 250});
}

void FtpConnection::abandon_data() {
  data_open_ = false;
  // The server's closing reply is left for the next send to read and discard.
  control_.expect_stray_reply();
}

std::expected<std::string, std::string> FtpConnection::list() {
  auto data = open_data("LIST");
  if (!data) return std::unexpected(data.error());
  // The listing's reads are watched for stalls like the control connection's.
  data->watch_stall(stall);
  // Read straight into the one buffer the listing is kept in: a copy per line would cost
  // many times the listing's size for short lines.
  // The whole bound and one byte (that byte tells a listing too long) are reserved at once:
  // only the pages that the listing fills become memory, and the buffer never moves, so
  // neither the copies of a growing buffer nor the freed smaller ones add to it.
  std::string all;
  constexpr std::size_t kRead = 64 * 1024;
  constexpr std::size_t kMaxHeld = kMaxListingBytes + 1;
  all.reserve(kMaxHeld);
  for (;;) {
    const std::size_t have = all.size();
    // Each read is capped by the chunk size and by what remains of the bound, so the string never
    // grows past kMaxHeld and never reallocates.
    const std::size_t want = std::min(kRead, kMaxHeld - have);
    all.resize(have + want);
    auto n = data->read_some(all.data() + have, want);
    // The string is cut back to the bytes actually read, or to what it held before when the read
    // failed.
    all.resize(n ? have + *n : have);
    if (!n) {
      abandon_data();
      return std::unexpected(n.error().text());
    }
    if (*n == 0) break;
    // Reaching kMaxHeld, one byte over the limit, proves the listing too long; the server's
    // closing reply is then left for later.
    if (all.size() > kMaxListingBytes) {
      abandon_data();
      return std::unexpected(fmt::format("Listing too long: more than {} bytes", kMaxListingBytes));
    }
  }
  data->close();
  // The listing counts only when the server's closing reply confirms it.
  if (auto closing = finish_data(); !closing) return std::unexpected(closing.error());
  return all;
}

void FtpConnection::quit() {
  // A closed control connection is left alone; a failed or unexpected QUIT reply does not stop the
  // close.
  if (!control_.stream().is_open()) return;
  (void)control_.command("QUIT", {221});
  control_.stream().close();
}

// ---------------------------------------------------------------------------------------
// Connecting and logging in

Credentials login_credentials(const WorkItem& item, const FtpUrl& url) {
  // The item's user wins over the URL's, which wins over anonymous; the item's password goes with
  // its user, and a URL user without a password logs in with an empty one.
  if (!item.user.empty()) return {item.user, item.password};
  if (url.user) return {*url.user, url.password.value_or("")};
  return {"anonymous", "anonymous@"};
}

std::expected<ControlChannel, TransferFailure> ftp_connect_plain(const std::string& host, std::uint16_t port,
                                                                 milliseconds timeout, StallLimit stall) {
  auto address = resolve_host(host, port);
  if (!address) return std::unexpected(address.error());
  auto stream = tcp_connect(*address, timeout);
  if (!stream) return std::unexpected(failure::Client{stream.error()});
  stream->watch_stall(stall);
  // TCP_NODELAY sends each short command line at once instead of coalescing it; a failure to set
  // it is ignored.
  int one = 1;
  ::setsockopt(stream->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ControlChannel control(std::move(*stream));
  // The server's greeting must be 220 before any command.
  if (auto greeting = control.expect({220}); !greeting) return std::unexpected(failure::Client{greeting.error()});
  return control;
}

namespace {

// The implicit attempt: TCP without a time-out of its own, then TLS, then the greeting.
std::expected<ControlChannel, std::string> implicit_attempt(const SocketAddress& address, const TlsConfig& tls,
                                                            const std::string& host, milliseconds timeout,
                                                            StallLimit stall) {
  // A zero time-out gives the TCP connect no deadline; the item's time-out applies from the
  // handshake on.
  auto stream = tcp_connect(address, milliseconds(0));
  if (!stream) return std::unexpected(stream.error());
  stream->set_timeout(timeout);
  stream->watch_stall(stall);
  int one = 1;
  ::setsockopt(stream->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // TLS starts straight after the connect, before the greeting, with no session to resume.
  if (auto secured = stream->start_tls(tls.get(), host, nullptr); !secured) return std::unexpected(secured.error());
  ControlChannel control(std::move(*stream));
  if (auto greeting = control.expect({220}); !greeting) return std::unexpected(greeting.error());
  return control;
}

std::expected<void, std::string> protect_data(ControlChannel& control) {
  // PBSZ 0 then PROT P ask for the data connections to be protected by TLS as well; both must be
  // answered with 200.
  if (auto r = control.command("PBSZ 0", {200}); !r) return std::unexpected(r.error());
  if (auto r = control.command("PROT P", {200}); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::expected<FtpConnection, TransferFailure> ftp_connect(const WorkItem& item, const FtpUrl& url,
                                                          std::vector<std::string>& details) {
  FtpConnection conn;
  conn.passive = item.passive;
  conn.timeout = item.timeout;
  conn.stall = item.stall;
  conn.host = url.host;
  bool implicit = false;

  // Plain FTP on port 21 unless the URL names one.
  if (!url.secure) {
    auto control = ftp_connect_plain(url.host, url.port.value_or(21), item.timeout, item.stall);
    if (!control) return std::unexpected(control.error());
    conn.control_ = std::move(*control);
  } else {
    // A secure URL tries implicit TLS first, on port 990 unless the URL names one.
    std::uint16_t implicit_port = url.port.value_or(990);
    auto address = resolve_host(url.host, implicit_port);
    if (!address) return std::unexpected(address.error());
    auto tls = tls_connector();
    if (!tls) return std::unexpected(tls.error());
    auto attempt = implicit_attempt(*address, *tls, url.host, item.timeout, item.stall);
    if (attempt) {
      conn.control_ = std::move(*attempt);
      // The context that made the handshake is kept so the data connections share its sessions.
      conn.tls = *tls;
      implicit = true;
    } else {
      // The failed implicit attempt is noted in the details and explicit TLS follows on port 21
      // unless the URL names a port, in which case both attempts use it.
      details.push_back(fmt::format("FTPS implicito su {}:{} non riuscito ({}), provo esplicito", url.host,
                                    implicit_port, attempt.error()));
      auto control = ftp_connect_plain(url.host, url.port.value_or(21), item.timeout, item.stall);
      if (!control) return std::unexpected(control.error());
      // A context of its own for the explicit connection, whose session slot starts empty.
      auto tls2 = tls_connector();
      if (!tls2) return std::unexpected(tls2.error());
      // AUTH TLS must be answered with 234 before the handshake runs on the same control
      // connection; the data channel is then protected before login.
      if (auto r = control->command("AUTH TLS", {234}); !r) return std::unexpected(failure::Tls{r.error()});
      if (auto s = control->stream().start_tls(tls2->get(), url.host, nullptr); !s)
        return std::unexpected(failure::Tls{s.error()});
      if (auto p = protect_data(*control); !p) return std::unexpected(failure::Tls{p.error()});
      conn.control_ = std::move(*control);
      conn.tls = *tls2;
    }
  }

  Credentials login = login_credentials(item, url);
  auto user = conn.control_.command("USER " + login.user, {230, 331});
  if (!user) return std::unexpected(failure::Client{user.error()});
  // 230 means logged in without a password; only 331 asks for PASS.
  if (user->code == 331) {
    if (auto pass = conn.control_.command("PASS " + login.password, {230}); !pass)
      return std::unexpected(failure::Client{pass.error()});
  }
  // Over implicit TLS the data channel is protected only after login.
  if (implicit) {
    if (auto p = protect_data(conn.control_); !p) return std::unexpected(failure::Tls{p.error()});
  }
  // Image type, so file bytes arrive unchanged.
  if (auto type = conn.control_.command("TYPE I", {200}); !type)
    return std::unexpected(failure::Client{type.error()});
  return conn;
}

}  // namespace qmr::transfer::ftp
