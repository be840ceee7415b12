// The WebSocket session under load, against the real engine and web server in this process
// (loopback only, bounded in count and time).
//
//   bench_web_ws load    200 sessions follow 1,000 commands (save_job and run_now) while 50 more
//                  sessions are cut abruptly halfway; every complete session must see every
//                  event in order without a gap. Three rounds; after each, the bridge threads
//                  left and the resident memory are printed.
//   bench_web_ws bench   events per second fanned out to 1, 10 and 100 sessions, and the median
//                  time from a command sent over the socket to its reply.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qmr-config/paths.hpp"
#include "qmr-domain/date_names.hpp"
#include "qmr-engine/runtime.hpp"
#include "qmr-server/cli.hpp"
#include "qmr-server/web_server.hpp"
#include "../tests/support/threads.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using qmr::test::threads_named;

// Resident memory after giving freed heap pages back, so that what is counted is what lives.
long rss_kib() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Served {
  std::filesystem::path root;
  qmr::engine::EngineHandle engine;
  tcp::endpoint address;
};

Served start() {
  Served s;
  s.root = std::filesystem::temp_directory_path() / fmt::format("qmr-web-bench-{}", ::getpid());
  std::filesystem::create_directories(s.root);
  s.engine = qmr::engine::start_engine(
      qmr::engine::EngineConfig{qmr::config::Paths(s.root, ""), "", qmr::domain::italian_date_names()});
  auto handle = qmr::server::start_web_server(
      s.engine.sender, qmr::server::WebOptions{std::nullopt, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)});
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().c_str());
    std::exit(1);
  }
  s.address = handle->local_addr;
  handle->join_handle.detach();
  return s;
}

class Ws {
 public:
  explicit Ws(const tcp::endpoint& address) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(address);
    ws_.read_message_max(128 * 1024 * 1024);
    ws_.handshake(fmt::format("127.0.0.1:{}", address.port()), "/api/ws");
    ws_.text(true);
  }
  json next() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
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
};

std::string job_json(const std::string& id, const std::string& description) {
  return json{{"id", id},       {"mode", "download"}, {"description", description}, {"enabled", true},
              {"days", 0},      {"time_from", 0},     {"time_to", 0},             {"max_retry", 0},
              {"retry_wait", 0}, {"repeat_every", 0}, {"transfers", json::array()}}
      .dump();
}

std::string command(std::uint64_t id, const std::string& cmd) {
  return fmt::format(R"({{"request_id":{},"command":{}}})", id, cmd);
}

// Sends a command on the driver's session and waits for its reply.
json call(Ws& driver, std::uint64_t id, const std::string& cmd) {
  driver.send(command(id, cmd));
  for (;;) {
    json message = driver.next();
    if (message["kind"] == "reply" && message["request_id"] == id) return message;
  }
}

bool is_marker(const json& message, const std::string& marker) {
  return message["kind"] == "event" && message["event"]["type"] == "job" && message["event"]["description"] == marker;
}

// Follows the events until the marker job event; counts gaps against the snapshot's number.
struct Follower {
  std::atomic<bool> ready{false};
  std::uint64_t events = 0;
  std::uint64_t gaps = 0;
  std::uint64_t last = 0;
  std::string error;
};

void follow(const tcp::endpoint& address, Follower& f, const std::string& marker, std::optional<int> cut_after) {
  try {
    Ws ws(address);
    json first = ws.next();
    std::uint64_t expected = first["seq"].get<std::uint64_t>() + 1;
    f.ready = true;
    for (;;) {
      json message = ws.next();
      if (message["kind"] != "event") continue;
      std::uint64_t seq = message["seq"];
      if (seq != expected) ++f.gaps;
      expected = seq + 1;
      f.last = seq;
      ++f.events;
      if (cut_after && static_cast<int>(f.events) >= *cut_after) {
        ws.cut();
        return;
      }
      if (is_marker(message, marker)) {
        ws.close();
        return;
      }
    }
  } catch (const std::exception& e) {
    f.error = e.what();
    f.ready = true;
  }
}

void watchdog(int seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fprintf(stderr, "bench_web_ws: not done within %d s\n", seconds);
    std::_Exit(1);
  }).detach();
}

int load(int rounds) {
  watchdog(600);
  Served s = start();
  Ws driver(s.address);
  driver.next();
  std::uint64_t rid = 1;
  std::string saved_id = call(driver, rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "carico")))
                             ["result"]["Ok"]["id"];
  std::string run_id = call(driver, rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "corsa")))
                           ["result"]["Ok"]["id"];
  std::printf("load: 200 sessions, 1000 commands, 50 sessions cut halfway; rss at start %ld KiB\n", rss_kib());
  for (int round = 1; round <= rounds; ++round) {
    const std::string marker = fmt::format("FINE-{}", round);
    std::vector<Follower> full(200), cut(50);
    std::vector<std::thread> threads;
    for (auto& f : full) threads.emplace_back(follow, s.address, std::ref(f), marker, std::nullopt);
    for (auto& f : cut) threads.emplace_back(follow, s.address, std::ref(f), marker, 1000);
    for (auto& f : full)
      while (!f.ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& f : cut)
      while (!f.ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto begin = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      if (i % 2 == 0) {
        call(driver, rid++,
             fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(saved_id, fmt::format("carico {}", i))));
      } else {
        call(driver, rid++, fmt::format(R"({{"cmd":"run_now","id":"{}"}})", run_id));
      }
    }
    call(driver, rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(saved_id, marker)));
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::uint64_t gaps = 0, min_events = UINT64_MAX, max_events = 0, last_min = UINT64_MAX, last_max = 0;
    int errors = 0;
    for (auto& f : full) {
      gaps += f.gaps;
      min_events = std::min(min_events, f.events);
      max_events = std::max(max_events, f.events);
      last_min = std::min(last_min, f.last);
      last_max = std::max(last_max, f.last);
      if (!f.error.empty()) ++errors;
    }
    // The bridge threads of ended sessions end at the engine's next event.
    call(driver, rid++, R"({"cmd":"run_now","id":"nessuno"})");
    call(driver, rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(saved_id, "dopo")));
    for (int i = 0; i < 200 && threads_named("qmr-ws-bridge") > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf(
        "round %d: %.1f s; events per session %llu..%llu, last seq %llu..%llu, gaps %llu, errors %d; "
        "bridge threads left %d (the driver's 1); rss %ld KiB\n",
        round, seconds, static_cast<unsigned long long>(min_events), static_cast<unsigned long long>(max_events),
        static_cast<unsigned long long>(last_min), static_cast<unsigned long long>(last_max),
        static_cast<unsigned long long>(gaps), errors, threads_named("qmr-ws-bridge"), rss_kib());
  }
  std::filesystem::remove_all(s.root);
  std::fflush(stdout);
  std::_Exit(0);
}

int bench() {
  watchdog(600);
  Served s = start();
  Ws driver(s.address);
  driver.next();
  std::uint64_t rid = 1;
  std::string job_id = call(driver, rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "banco")))
                           ["result"]["Ok"]["id"];
  const int commands = 300;  // each save_job gives 3 events
  for (int sessions : {1, 10, 100}) {
    const std::string marker = fmt::format("FINE-{}", sessions);
    std::vector<Follower> followers(sessions);
    std::vector<std::thread> threads;
    for (auto& f : followers) threads.emplace_back(follow, s.address, std::ref(f), marker, std::nullopt);
    for (auto& f : followers)
      while (!f.ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto begin = Clock::now();
    // Sent without waiting for the replies, so that the engine produces as fast as it can.
    for (int i = 0; i < commands; ++i)
      driver.send(command(rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(job_id, std::to_string(i)))));
    driver.send(command(rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(job_id, marker))));
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::uint64_t delivered = 0;
    for (auto& f : followers) delivered += f.events;
    std::printf("fan-out to %3d sessions: %llu events delivered in %.3f s = %.0f events/s\n", sessions,
                static_cast<unsigned long long>(delivered), seconds, delivered / seconds);
  }
  std::vector<double> micros;
  for (int i = 0; i < 500; ++i) {
    auto begin = Clock::now();
    call(driver, rid++, R"({"cmd":"run_now","id":"nessuno"})");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("command to reply over the socket (500 run_now): median %.0f us, p99 %.0f us\n", micros[micros.size() / 2],
              micros[micros.size() * 99 / 100]);
  std::filesystem::remove_all(s.root);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load") return load(argc > 2 ? std::atoi(argv[2]) : 3);
  if (mode == "bench") return bench();
  std::fprintf(stderr, "usage: bench_web_ws load|bench\n");
  return 2;
}
