/*
 * Opens the control connection of one FTP transfer and logs in. `ftp_connect` picks plain TCP or
 * FTPS. For FTPS it first tries implicit TLS through `implicit_attempt`; when that fails it falls
 * back to a plain connection upgraded by "AUTH TLS". It then sends USER, and PASS when asked,
 * protects the data connections with `protect_data` on TLS, and sets binary mode. The connect
 * limiter's turn is held from before the TCP connect until the greeting is read or the attempt
 * fails.
 */
#include "qmr-transfer/ftp/login.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

#include <fmt/format.h>

#include "qmr-transfer/ftp/connect_limit.hpp"

namespace qmr::transfer::ftp {

namespace {

using std::chrono::milliseconds;

}  // namespace

// A non-empty item user wins together with the item's password, even an empty one; a URL user
// without a password logs in with "".
Credentials login_credentials(const WorkItem& item, const FtpUrl& url) {
  if (!item.user.empty()) return {item.user, item.password};
  if (url.user) return {*url.user, url.password.value_or("")};
  return {"anonymous", "anonymous@"};
}

std::expected<ControlChannel, TransferFailure> ftp_connect_plain(const std::string& host, std::uint16_t port,
                                                                 milliseconds timeout, StallLimit stall) {
  auto address = resolve_host(host, port);
  if (!address) return std::unexpected(address.error());
  // Until the greeting: the server has taken the connection off its queue by then.
  const auto turn = connect_limiter().acquire(server_key(*address));
  auto stream = tcp_connect(*address, timeout);
  if (!stream) return std::unexpected(stream.error());
  stream->watch_stall(stall);
  // The result of setsockopt is not checked; the connection works without it.
  int one = 1;
  ::setsockopt(stream->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ControlChannel control(std::move(*stream));
  if (auto greeting = control.expect({220}); !greeting) return std::unexpected(greeting.error());
  return control;
}

namespace {

// The implicit attempt: TCP without a time-out of its own, then TLS, then the greeting.
std::expected<ControlChannel, TransferFailure> implicit_attempt(const SocketAddress& address, const TlsConfig& tls,
                                                                const std::string& host, milliseconds timeout,
                                                                StallLimit stall) {
  // This connect waits as long as the system lets it; one to a port that drops what comes
  // gives its place back after the item's time-out, so that it does not hold up the runs
  // behind it for minutes.
  auto turn = connect_limiter().acquire(server_key(address));
  // A zero time-out gives the connect no deadline; after `timeout` the notice releases the turn
  // while the connect goes on.
  auto stream = tcp_connect(address, milliseconds(0), SlowConnect{timeout, [&] { turn.release(); }});
  if (!stream) return std::unexpected(stream.error());
  // Only from here on are reads, writes and the handshake bounded by the item's time-out.
  stream->set_timeout(timeout);
  stream->watch_stall(stall);
  int one = 1;
  ::setsockopt(stream->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (auto secured = stream->start_tls(tls.get(), host, nullptr); !secured) return std::unexpected(secured.error());
  ControlChannel control(std::move(*stream));
  if (auto greeting = control.expect({220}); !greeting) return std::unexpected(greeting.error());
  return control;
}

// The client's failure on the way into TLS, quoted as the transfer's TLS failure.
failure::Tls tls_failure(TransferFailure cause) { return failure::Tls{{}, failure::cause_of(std::move(cause))}; }

std::expected<void, TransferFailure> protect_data(ControlChannel& control) {
  // PBSZ 0 must come before PROT P; both must answer 200.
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

  if (!url.secure) {
    auto control = ftp_connect_plain(url.host, url.port.value_or(21), item.timeout, item.stall);
    if (!control) return std::unexpected(control.error());
    conn.control_ = std::move(*control);
  } else {
    std::uint16_t implicit_port = url.port.value_or(990);
    auto address = resolve_host(url.host, implicit_port);
    if (!address) return std::unexpected(address.error());
    auto tls = tls_connector();
    if (!tls) return std::unexpected(tls.error());
    auto attempt = implicit_attempt(*address, *tls, url.host, item.timeout, item.stall);
    if (attempt) {
      conn.control_ = std::move(*attempt);
      conn.tls = *tls;
      implicit = true;
    } else {
      details.push_back(fmt::format("FTPS implicito su {}:{} non riuscito ({}), provo esplicito", url.host,
                                    implicit_port, failure_reason(attempt.error())));
      // Explicit FTPS needs its own plain connection and a fresh TLS context; the failed attempt's
      // stream is already gone.
      auto control = ftp_connect_plain(url.host, url.port.value_or(21), item.timeout, item.stall);
      if (!control) return std::unexpected(control.error());
      auto tls2 = tls_connector();
      if (!tls2) return std::unexpected(tls2.error());
      // Failures from AUTH TLS onward are reported as TLS failures, not as plain connection
      // failures.
      if (auto r = control->command("AUTH TLS", {234}); !r) return std::unexpected(tls_failure(r.error()));
      if (auto s = control->stream().start_tls(tls2->get(), url.host, nullptr); !s)
        return std::unexpected(tls_failure(s.error()));
      // On the explicit path the data connections are protected before login; on the implicit
      // path, after it.
      if (auto p = protect_data(*control); !p) return std::unexpected(tls_failure(p.error()));
      conn.control_ = std::move(*control);
      conn.tls = *tls2;
    }
  }

  Credentials login = login_credentials(item, url);
  auto user = conn.control_.command("USER " + login.user, {230, 331});
  if (!user) return std::unexpected(user.error());
  // A 230 reply to USER means no password is needed, so PASS is sent only after 331.
  if (user->code == 331) {
    if (auto pass = conn.control_.command("PASS " + login.password, {230}); !pass)
      return std::unexpected(pass.error());
  }
  if (implicit) {
    if (auto p = protect_data(conn.control_); !p) return std::unexpected(tls_failure(p.error()));
  }
  // Binary mode keeps the server from rewriting line endings, so file sizes match what SIZE
  // reports.
  if (auto type = conn.control_.command("TYPE I", {200}); !type) return std::unexpected(type.error());
  return conn;
}

}  // namespace qmr::transfer::ftp
