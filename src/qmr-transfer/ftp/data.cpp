#include "qmr-transfer/ftp/data.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qmr-posix/fd.hpp"
#include "qmr-posix/system_calls.hpp"

namespace qmr::transfer::ftp {

namespace {

std::optional<SocketAddress> peer_address(int fd) {
  SocketAddress a;
  a.length = sizeof a.storage;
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
  if (a.family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
}

std::uint16_t get_port(const SocketAddress& a) {
  if (a.family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

bool same_host(const SocketAddress& a, const SocketAddress& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b.storage)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&b.storage)->sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

std::optional<std::uint16_t> parse_pasv_port(std::string_view reply) {
  // The six numbers are the first run of "d,d,d,d,d,d" in the reply, with or without
  // parentheses around them.
  for (std::size_t start = 0; start < reply.size(); ++start) {
    if (reply[start] < '0' || reply[start] > '9') continue;
    if (start > 0 && reply[start - 1] >= '0' && reply[start - 1] <= '9') continue;
    unsigned values[6];
    std::size_t pos = start;
    int count = 0;
    for (; count < 6; ++count) {
      std::size_t digits = 0;
      unsigned v = 0;
      while (pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9' && digits < 4) {
        v = v * 10 + static_cast<unsigned>(reply[pos] - '0');
        ++pos;
        ++digits;
      }
      if (digits == 0 || v > 255) break;
      values[count] = v;
      if (count < 5) {
        if (pos >= reply.size() || reply[pos] != ',') break;
        ++pos;
      }
    }
    if (count == 6) return static_cast<std::uint16_t>(values[4] * 256 + values[5]);
  }
  return std::nullopt;
}

std::expected<Stream, TransferFailure> FtpConnection::open_data(std::string_view cmd) {
  if (data_open_) return std::unexpected(failure::DataConnectionOpen{});
  auto stream = passive ? open_passive(cmd) : open_active(cmd);
  if (!stream) return stream;
  if (tls) {
    auto* session = static_cast<SSL_SESSION*>(SSL_CTX_get_ex_data(tls.get(), session_index()));
    if (!session) session = SSL_get_session(control_.stream().ssl());
    auto secured = stream->start_tls(tls.get(), host, session);
    if (!secured) {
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
  if (open == std::string_view::npos || open + 1 >= reply.size()) return std::nullopt;
  const char delimiter = reply[open + 1];
  if (delimiter < 33 || delimiter > 126 || (delimiter >= '0' && delimiter <= '9')) return std::nullopt;
  std::size_t pos = open + 1;
  for (int i = 0; i < 3; ++i, ++pos)
    if (pos >= reply.size() || reply[pos] != delimiter) return std::nullopt;
  unsigned value = 0;
  std::size_t digits = 0;
  for (; pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9' && digits < 6; ++pos, ++digits)
    value = value * 10 + static_cast<unsigned>(reply[pos] - '0');
  if (digits == 0 || value == 0 || value > 65535) return std::nullopt;
  if (pos + 1 >= reply.size() || reply[pos] != delimiter || reply[pos + 1] != ')') return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<Stream, TransferFailure> FtpConnection::open_passive(std::string_view cmd) {
  // The data connection goes to the host we are already talking to: an address named in
  // the reply could point the client at any other machine.
  auto address = peer_address(control_.stream().fd());
  if (!address) return std::unexpected(connection_error(errno));
  // A reply to PASV can only name an IPv4 address, so over IPv6 the servers answer it with
  // an error or with no address at all; EPSV (RFC 2428) names the port alone.
  const bool extended = address->family() == AF_INET6;
  auto reply = extended ? control_.command("EPSV", {229}) : control_.command("PASV", {227});
  if (!reply) return std::unexpected(reply.error());
  auto port = extended ? parse_epsv_port(reply->text) : parse_pasv_port(reply->text);
  if (!port) return std::unexpected(failure::InvalidAddress{std::move(reply->text)});
  set_port(*address, *port);
  auto stream = tcp_connect(*address, timeout);
  if (!stream) return std::unexpected(stream.error());
  if (auto r = control_.command(cmd, {150, 125}); !r) return std::unexpected(r.error());
  return stream;
}

std::expected<Stream, TransferFailure> FtpConnection::open_active(std::string_view cmd) {
  auto local = local_address(control_.stream().fd());
  auto server = peer_address(control_.stream().fd());
  if (!local || !server) return std::unexpected(connection_error(errno));
  set_port(*local, 0);
  int listener = ::socket(local->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(connection_error(errno));
  Stream listening(listener, timeout);  // closes the listener whatever happens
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
    announce = fmt::format("PORT {},{},{},{},{},{}", b[0], b[1], b[2], b[3], port >> 8, port & 0xFF);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound->storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    announce = fmt::format("EPRT |2|{}|{}|", text, port);
  }
  if (auto r = control_.command(announce, {200}); !r) return std::unexpected(r.error());
  if (auto r = control_.command(cmd, {150, 125}); !r) return std::unexpected(r.error());

  auto deadline = deadline_after(timeout);
  for (;;) {
    if (auto w = wait_fd(listener, POLLIN, deadline); !w) {
      control_.expect_stray_reply();
      return std::unexpected(w.error());
    }
    SocketAddress from;
    from.length = sizeof from.storage;
    int fd = posix::retry_interrupted(::accept4, listener, reinterpret_cast<sockaddr*>(&from.storage), &from.length,
                                      SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return std::unexpected(connection_error(errno));
    }
    // Only the server may connect to the port we announced.
    if (!same_host(from, *server)) {
      posix::Fd(fd).reset();
      continue;
    }
    return Stream(fd, timeout);
  }
}

std::expected<Reply, TransferFailure> FtpConnection::finish_data() {
  data_open_ = false;
  return control_.expect({226, 250});
}

void FtpConnection::abandon_data() {
  data_open_ = false;
  control_.expect_stray_reply();
}

std::expected<std::string, TransferFailure> FtpConnection::list() {
  auto data = open_data("LIST");
  if (!data) return std::unexpected(data.error());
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
    const std::size_t want = std::min(kRead, kMaxHeld - have);
    all.resize(have + want);
    auto n = data->read_some(all.data() + have, want);
    all.resize(n ? have + *n : have);
    if (!n) {
      abandon_data();
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    if (all.size() > kMaxListingBytes) {
      abandon_data();
      return std::unexpected(failure::ListingTooLong{kMaxListingBytes});
    }
  }
  data->close();
  if (auto closing = finish_data(); !closing) return std::unexpected(closing.error());
  return all;
}

void FtpConnection::quit() {
  if (!control_.stream().is_open()) return;
  (void)control_.command("QUIT", {221});
  control_.stream().close();
}

}  // namespace qmr::transfer::ftp
