// TCP ports on the loopback address for the servers that tests and benchmarks start: one
// that is free now, a plain connection to one, and whether something already accepts on one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qmr::test {

namespace loopback_detail {

// 127.0.0.1 or ::1 with `port`, by `family` (AF_INET or AF_INET6).
inline socklen_t loopback_address(int family, std::uint16_t port, sockaddr_storage& ss) {
  ss = {};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof *a;
}

}  // namespace loopback_detail

// A port the system has just handed out on the loopback address and taken back.
inline std::uint16_t free_port(int family = AF_INET) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss;
  socklen_t len = loopback_detail::loopback_address(family, 0, ss);
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ::close(fd);
  return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A plain TCP connection to the port on the loopback address, or -1; the caller closes it.
inline int connect_to(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss;
  const socklen_t len = loopback_detail::loopback_address(family, port, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  ::close(fd);
  return -1;
}

inline int connect_to(std::uint16_t port) { return connect_to(AF_INET, port); }

// A connection to the port on the loopback address succeeds.
inline bool accepts(int family, std::uint16_t port) {
  const int fd = connect_to(family, port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

inline bool accepts(std::uint16_t port) { return accepts(AF_INET, port); }

}  // namespace qmr::test
