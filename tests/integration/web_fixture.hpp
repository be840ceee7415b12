// The real engine on a temporary root and the real web server in front of it on 127.0.0.1,
// port 0, with small blocking clients (HTTP and WebSocket) that talk to it over loopback.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "qmr-config/paths.hpp"
#include "qmr-domain/date_names.hpp"
#include "qmr-engine/runtime.hpp"
#include "qmr-server/cli.hpp"
#include "qmr-server/routes.hpp"
#include "qmr-server/web_server.hpp"
#include "qmr-test/ws_client.hpp"

namespace qmr::test {

// Makes a new folder under the system's temporary directory, named from the process id and a
// random 32-bit value written as eight hex digits. For example, pid 4321 and value 0x1a2b give
// qmr-web-4321-00001a2b.
inline std::filesystem::path fresh_root() {
  std::random_device random;
  auto root = std::filesystem::temp_directory_path() / fmt::format("qmr-web-{}-{:08x}", ::getpid(), random());
  std::filesystem::create_directories(root);
  return root;
}

class Server {
 public:
  // Starts the engine before the web server because the web server is built on the engine's
  // sender. Port 0 lets the system pick a free port, which local_addr then reports. The server's
  // thread is detached, so the destructor never joins it. A failed start throws with the server's
  // error text.
  explicit Server(std::optional<std::string> token = std::nullopt) : root_(fresh_root()) {
    engine_ = engine::start_engine(engine::EngineConfig{config::Paths(root_, ""), "", domain::italian_date_names()});
    server::WebOptions options{token, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    auto handle = server::start_web_server(engine_.sender, std::move(options));
    if (!handle) throw std::runtime_error(handle.error());
    address_ = handle->local_addr;
    handle->join_handle.detach();
  }
  // Stops the engine's thread before removing the root. Removal errors go into a discarded
  // error_code, so the destructor does not throw.
  ~Server() {
    stop_engine();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Ends the engine's host thread; the web server stays up in front of it.
  void stop_engine() {
    // Returns at once once the thread has been joined, so calling stop_engine in a test and again
    // in the destructor does nothing the second time.
    if (!engine_.thread.joinable()) return;
    engine_.stop();
    engine_.thread.join();
  }

  const tcp::endpoint& address() const { return address_; }
  std::string host() const { return fmt::format("127.0.0.1:{}", address_.port()); }
  const engine::EngineSender& engine() const { return engine_.sender; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  engine::EngineHandle engine_;
  tcp::endpoint address_;
};

struct Answer {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  std::string header(http::field field) const {
    auto it = headers.find(field);
    return it == headers.end() ? std::string("<none>") : std::string(it->value());
  }
};

// Sends `raw` (one or more requests as bytes) and reads one answer.
inline Answer exchange_raw(const tcp::endpoint& address, const std::string& raw, bool head = false) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(address);
  // The write's error is kept apart and not checked, so an early answer can still be read.
  beast::error_code write_ec;  // the server may answer (and close) before it has read it all
  asio::write(socket, asio::buffer(raw), write_ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lets a body of up to 64 MiB be parsed before the read fails.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer carries header fields but no body, so the parser must not wait for one.
  parser.skip(head);
  auto ec = run_bounded(io, socket, [&](auto done) { http::async_read(socket, buffer, parser, done); });
  if (ec) throw std::runtime_error("no answer: " + ec.message());
  Answer answer;
  auto& response = parser.get();
  answer.status = response.result_int();
  // Copies the fields and body out of the parser so the Answer outlives it.
  for (const auto& field : response) answer.headers.insert(field.name_string(), field.value());
  answer.body = response.body();
  return answer;
}

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> body = std::nullopt;
  std::optional<std::string> host = std::nullopt;  // the Host header; the server's own when absent
};

inline Answer exchange(const Server& server, const Request& request) {
  // Connection: close has the server end the connection after one answer. A Host in the request
  // replaces the server's own address, so a test can send a foreign one.
  std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", request.method, request.target,
                                request.host.value_or(server.host()));
  for (const auto& [name, value] : request.headers) raw += fmt::format("{}: {}\r\n", name, value);
  // The length is sent only when a body is given. An empty body sends "Content-Length: 0", while a
  // request without a body sends no length at all.
  if (request.body) raw += fmt::format("Content-Length: {}\r\n", request.body->size());
  raw += "\r\n";
  if (request.body) raw += *request.body;
  // Only the method HEAD makes exchange_raw read the answer without a body.
  return exchange_raw(server.address(), raw, request.method == "HEAD");
}

inline Answer get(const Server& server, const std::string& target) { return exchange(server, Request{"GET", target}); }

// The Content-Type can be changed, so a test can send a command with a type other than JSON.
inline Answer post_command(const Server& server, const std::string& body,
                           const std::string& content_type = "application/json") {
  return exchange(server, Request{"POST", "/api/command", {{"Content-Type", content_type}}, body});
}

}  // namespace qmr::test
