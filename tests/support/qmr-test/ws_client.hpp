// A blocking WebSocket client for the tests and benchmarks of the web server on 127.0.0.1,
// every read bounded in time so that a silent server fails a check instead of hanging it;
// and the JSON the page sends (a job, a numbered command).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace qmr::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Runs one asynchronous operation on `io` for at most `limit`; an operation that hangs is
// cancelled (by closing `socket`) and reported as timed out, so a test never stalls. The
// limit is one that nothing right reaches, under the sanitizers on a busy machine too.
template <class Socket, class Start>
beast::error_code run_bounded(asio::io_context& io, Socket& socket, Start start,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  beast::error_code result = asio::error::timed_out;
  bool done = false;
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  io.restart();
  io.run_for(limit);
  if (!done) {
    beast::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    return asio::error::timed_out;
  }
  return result;
}

// A WebSocket client as a browser's would be, without the browser.
class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit WsClient(const tcp::endpoint& address, const std::string& target = "/api/ws", const Headers& headers = {})
      : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(address);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws_.read_message_max(128 * 1024 * 1024);
    websocket::response_type response;
    ws_.handshake(response, fmt::format("127.0.0.1:{}", address.port()), target, error_);
    status_ = response.result_int();
  }

  // A test's server: anything with the address it listens on.
  template <class Served>
  requires requires(const Served& s) {
    { s.address() } -> std::convertible_to<tcp::endpoint>;
  }
  explicit WsClient(const Served& server, const std::string& target = "/api/ws", const Headers& headers = {})
      : WsClient(server.address(), target, headers) {}

  bool open() const { return !error_; }
  unsigned status() const { return status_; }
  // The bound of each read from now on, for a test whose server has far more to do per message
  // than the default is meant for.
  void set_read_limit(std::chrono::seconds limit) { read_limit_ = limit; }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  // One message within the time limit.
  beast::error_code read(beast::flat_buffer& buffer) {
    return run_bounded(
        io_, beast::get_lowest_layer(ws_), [&](auto done) { ws_.async_read(buffer, done); }, read_limit_);
  }
  // The next text message; throws on a closed, failed or silent stream.
  std::string next_text() {
    beast::flat_buffer buffer;
    if (auto ec = read(buffer)) throw std::runtime_error("no message: " + ec.message());
    return beast::buffers_to_string(buffer.data());
  }
  nlohmann::json next() { return nlohmann::json::parse(next_text()); }
  // Reads until the stream ends; the error that ended it.
  beast::error_code read_to_end(std::vector<std::string>* texts = nullptr) {
    for (;;) {
      beast::flat_buffer buffer;
      if (auto ec = read(buffer)) return ec;
      if (texts) texts->push_back(beast::buffers_to_string(buffer.data()));
    }
  }
  websocket::close_reason close_reason() const { return ws_.reason(); }
  // Cuts the TCP connection without a closing handshake.
  void cut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }
  void close() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::error_code error_;
  unsigned status_ = 0;
  std::chrono::seconds read_limit_{60};
};

inline std::string job_json(const std::string& id, const std::string& description, bool enabled = true) {
  nlohmann::json job = {{"id", id},
                        {"mode", "download"},
                        {"description", description},
                        {"enabled", enabled},
                        {"days", 0},
                        {"time_from", 0},
                        {"time_to", 0},
                        {"max_retry", 0},
                        {"retry_wait", 0},
                        {"repeat_every", 0},
                        {"transfers", nlohmann::json::array()}};
  return job.dump();
}

inline std::string ws_command(std::uint64_t request_id, const std::string& command) {
  return fmt::format(R"({{"request_id":{},"command":{}}})", request_id, command);
}

}  // namespace qmr::test
