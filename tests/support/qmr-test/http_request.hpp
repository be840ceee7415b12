// One HTTP/1.1 request to a server on 127.0.0.1 over a fresh connection, read until the
// server closes it, with a limit on every wait: a server that stalls fails the check that
// called it instead of hanging the test. For tests of the real executable, which talk to it
// only as any client would.
//
//   auto answer = test::http_request(port, "POST", "/api/command", R"({"cmd":"snapshot"})", 5s);
//   ASSERT_TRUE(answer) << "not answered";
//   EXPECT_EQ(answer->status, 200);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace qmr::test {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// `body`, when not empty, goes with Content-Type application/json. Nothing when the
// connection failed, no whole answer came before the server closed, or a wait passed `limit`.
inline std::optional<HttpAnswer> http_request(std::uint16_t port, const std::string& method, const std::string& target,
                                              const std::string& body, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  if (!body.empty()) request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  request += "\r\n";
  request += body;
  ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string bytes;
  char buffer[65536];
  for (ssize_t got = 0; ok && (got = ::recv(fd, buffer, sizeof buffer, 0)) != 0;) {
    if (got < 0)
      ok = false;
    else
      bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  const auto head_end = bytes.find("\r\n\r\n");
  if (!ok || !bytes.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return std::nullopt;
  return HttpAnswer{std::atoi(bytes.c_str() + 9), bytes.substr(head_end + 4)};
}

}  // namespace qmr::test
