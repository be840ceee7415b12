// The WebSocket session under load, against the real engine and web server in this process
// (loopback only, bounded in count and time).
//
//   bench_web_ws load    200 sessions follow 1,000 commands (save_job and run_now) while 50 more
//                  sessions are cut abruptly halfway; every complete session must see every
//                  event in order without a gap. Three rounds; after each, the sessions
//                  left and the resident memory are printed.
//   bench_web_ws bench   events per second fanned out to 1, 10 and 100 sessions, and the median
//                  time from a command sent over the socket to its reply.
//   bench_web_ws flood   2,000 save_job frames sent at once on one session: all answered? the
//                  peak thread count and resident memory while they are carried out.
//   bench_web_ws idle [seconds]   1,000 idle sessions held (60 s by default) while GET /api/info
//                  is asked ten times a second; the times of its answers.
//   bench_web_ws stuck   10 sessions that never read while 100 saves of a 1 MiB description go
//                  by on an eleventh; the peak resident memory and the sessions left.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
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

#include "qmr-config/paths.hpp"
#include "qmr-domain/date_names.hpp"
#include "qmr-engine/runtime.hpp"
#include "qmr-server/cli.hpp"
#include "qmr-server/session.hpp"
#include "qmr-server/web_server.hpp"
#include "qmr-test/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using qmr::test::job_json;
using qmr::test::ws_command;

// The "Threads:" or another "Name: value" line of /proc/self/status, as a number.
long status_value(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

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

// The tests' client; a refused handshake ends the run, as a load figure without the sessions
// it claims would mislead.
class Ws : public qmr::test::WsClient {
 public:
  explicit Ws(const tcp::endpoint& address) : WsClient(address) {
    if (!open()) throw std::runtime_error(fmt::format("handshake refused ({})", status()));
  }
};

// Sends a command on the driver's session and waits for its reply.
json call(Ws& driver, std::uint64_t id, const std::string& cmd) {
  driver.send(ws_command(id, cmd));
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
    // Read as text: the envelope's keys are sorted, so "seq" is its last member. A full
    // parse of every message would make the followers, not the server, what is measured.
    const std::string marker_member = fmt::format(R"("description":"{}")", marker);
    for (;;) {
      const std::string text = ws.next_text();
      if (!text.starts_with(R"({"event":)")) continue;  // only an event envelope starts so
      const std::size_t at = text.rfind(R"("seq":)");
      if (at == std::string::npos) throw std::runtime_error("event without seq: " + text.substr(0, 200));
      std::uint64_t seq = std::strtoull(text.c_str() + at + 6, nullptr, 10);
      if (seq != expected) ++f.gaps;
      expected = seq + 1;
      f.last = seq;
      ++f.events;
      if (cut_after && static_cast<int>(f.events) >= *cut_after) {
        ws.cut();
        return;
      }
      if (text.find(marker_member) != std::string::npos && is_marker(json::parse(text), marker)) {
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
  std::string saved_id = call(
      driver, rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "carico")))["result"]["Ok"]["id"];
  std::string run_id =
      call(driver, rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "corsa")))["result"]["Ok"]["id"];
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
    call(driver, rid++, R"({"cmd":"run_now","id":"nessuno"})");
    call(driver, rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(saved_id, "dopo")));
    for (int i = 0; i < 200 && qmr::server::live_sessions() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf(
        "round %d: %.1f s; events per session %llu..%llu, last seq %llu..%llu, gaps %llu, errors %d; "
        "sessions left %zu (the driver's 1); threads %ld; rss %ld KiB\n",
        round, seconds, static_cast<unsigned long long>(min_events), static_cast<unsigned long long>(max_events),
        static_cast<unsigned long long>(last_min), static_cast<unsigned long long>(last_max),
        static_cast<unsigned long long>(gaps), errors, qmr::server::live_sessions(), status_value("Threads"), rss_kib());
  }
  std::filesystem::remove_all(s.root);
  std::fflush(stdout);
  std::_Exit(0);
}

int flood() {
  watchdog(600);
  Served s = start();
  Ws driver(s.address);
  driver.next();
  std::string id =
      call(driver, 1, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "piena")))["result"]["Ok"]["id"];
  const long threads_before = status_value("Threads");
  const long rss_before = rss_kib();
  std::atomic<bool> running{true};
  std::atomic<long> peak_threads{threads_before}, peak_rss{rss_before};
  std::thread sampler([&] {
    while (running) {
      peak_threads = std::max(peak_threads.load(), status_value("Threads"));
      peak_rss = std::max(peak_rss.load(), status_value("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  constexpr int kCommands = 2000;
  auto begin = Clock::now();
  for (int i = 0; i < kCommands; ++i)
    driver.send(ws_command(100 + i, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(id, std::to_string(i)))));
  int answered = 0;
  while (answered < kCommands) {
    json message = driver.next();
    if (message["kind"] == "reply" && message["result"].contains("Ok")) ++answered;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  running = false;
  sampler.join();
  std::printf(
      "flood: %d of %d save_job answered in %.2f s; threads %ld before, peak %ld; rss %ld KiB before, "
      "peak %ld KiB\n",
      answered, kCommands, seconds, threads_before, peak_threads.load(), rss_before, peak_rss.load());
  std::filesystem::remove_all(s.root);
  std::fflush(stdout);
  std::_Exit(0);
}

// Raises this process's soft limit of open files: 1,000 sessions are 2,000 descriptors here.
void raise_open_files() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// One GET /api/info on a fresh connection; microseconds to the whole answer, or -1.
double info_micros(const tcp::endpoint& address) {
  auto begin = Clock::now();
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(address);
    http::request<http::empty_body> request{http::verb::get, "/api/info", 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", address.port()));
    request.set(http::field::connection, "close");
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result_int() != 200) return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

int idle(int seconds) {
  watchdog(seconds + 300);
  raise_open_files();
  Served s = start();
  std::vector<std::unique_ptr<Ws>> sessions;
  auto begin = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    sessions.push_back(std::make_unique<Ws>(s.address));
    sessions.back()->next();  // the snapshot
  }
  std::printf("idle: 1000 sessions open in %.2f s; threads %ld, rss %ld KiB\n",
              std::chrono::duration<double>(Clock::now() - begin).count(), status_value("Threads"), rss_kib());
  std::vector<double> micros;
  int failed = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    double t = info_micros(s.address);
    if (t < 0)
      ++failed;
    else
      micros.push_back(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::sort(micros.begin(), micros.end());
  std::printf(
      "idle: %zu GET /api/info over %d s with 1000 sessions open: median %.0f us, p99 %.0f us, max %.0f us, "
      "%d failed; threads %ld, rss %ld KiB\n",
      micros.size(), seconds, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(), failed,
      status_value("Threads"), rss_kib());
  sessions.clear();
  for (int i = 0; i < 100 && qmr::server::live_sessions() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("idle: sessions closed; sessions left %zu, threads %ld\n", qmr::server::live_sessions(),
              status_value("Threads"));
  std::filesystem::remove_all(s.root);
  std::fflush(stdout);
  std::_Exit(0);
}

int stuck() {
  watchdog(600);
  Served s = start();
  std::vector<std::unique_ptr<Ws>> stuck;  // read nothing after the handshake
  for (int i = 0; i < 10; ++i) stuck.push_back(std::make_unique<Ws>(s.address));
  Ws driver(s.address);
  driver.next();
  for (int i = 0; i < 200 && qmr::server::live_sessions() < 11; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const long rss_before = rss_kib();
  std::atomic<bool> running{true};
  std::atomic<long> peak_rss{rss_before};
  std::thread sampler([&] {
    while (running) {
      peak_rss = std::max(peak_rss.load(), status_value("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::string description(1024 * 1024, 'x');
  std::string id;
  std::uint64_t rid = 1;
  auto begin = Clock::now();
  for (int i = 0; i < 100; ++i) {
    json reply = call(driver, rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(id, description)));
    if (id.empty()) id = reply["result"]["Ok"]["id"];
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  running = false;
  sampler.join();
  for (int i = 0; i < 100 && qmr::server::live_sessions() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf(
      "stuck: 100 saves of 1 MiB in %.2f s with 10 sessions that never read; rss %ld KiB before, peak "
      "%ld KiB (VmHWM %ld KiB); sessions left %zu of 11\n",
      seconds, rss_before, peak_rss.load(), status_value("VmHWM"), qmr::server::live_sessions());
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
  std::string job_id =
      call(driver, rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "banco")))["result"]["Ok"]["id"];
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
      driver.send(
          ws_command(rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(job_id, std::to_string(i)))));
    driver.send(ws_command(rid++, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(job_id, marker))));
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
  std::printf("command to reply over the socket (500 run_now): median %.0f us, p99 %.0f us\n",
              micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
  std::filesystem::remove_all(s.root);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load") return load(argc > 2 ? std::atoi(argv[2]) : 3);
  if (mode == "bench") return bench();
  if (mode == "flood") return flood();
  if (mode == "idle") return idle(argc > 2 ? std::atoi(argv[2]) : 60);
  if (mode == "stuck") return stuck();
  std::fprintf(stderr, "usage: bench_web_ws load|bench|flood|idle [seconds]|stuck\n");
  return 2;
}
