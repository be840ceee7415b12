// The WebSocket session against the real engine: snapshot first, numbered events, replies,
// bad frames, the ends of a session, and the upgrade's own checks (token, Origin, Host).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <boost/asio/read_until.hpp>

#include "qmr-server/session.hpp"
#include "qmr-test/wait.hpp"
#include "web_fixture.hpp"

namespace qmr::test {
namespace {

using ::testing::StartsWith;
using json = nlohmann::json;

std::string upgrade_request(const Server& server) {
  return fmt::format(
      "GET /api/ws HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      server.host());
}

// A raw connection upgraded by hand, for tests that read the bytes themselves: the socket
// and what came back up to the end of the answer's head (and any bytes read past it).
std::pair<tcp::socket, std::string> raw_upgrade(asio::io_context& io, const Server& server) {
  tcp::socket socket(io);
  socket.connect(server.address());
  asio::write(socket, asio::buffer(upgrade_request(server)));
  std::string bytes;
  auto ec = run_bounded(
      io, socket, [&](auto done) { asio::async_read_until(socket, asio::dynamic_buffer(bytes), "\r\n\r\n", done); });
  if (ec) throw std::runtime_error("no answer to the upgrade: " + ec.message());
  return {std::move(socket), std::move(bytes)};
}

// Reads messages until the reply with `request_id`, collecting the event envelopes on the way.
json reply_for(WsClient& client, std::uint64_t request_id, std::vector<json>* events = nullptr) {
  for (;;) {
    json message = client.next();
    if (message["kind"] == "reply" && message["request_id"] == request_id) return message;
    if (events && message["kind"] == "event") events->push_back(message);
  }
}

TEST(WebSocketSession, SnapshotFirstThenSaveJobEventsInNumberOrder) {
  Server server;
  WsClient client(server);
  ASSERT_TRUE(client.open()) << client.status();
  json first = client.next();
  ASSERT_EQ(first["kind"], "event");
  ASSERT_EQ(first["event"]["type"], "snapshot");
  const std::uint64_t seq = first["seq"];
  EXPECT_EQ(first.dump().substr(0, 9), R"({"event":)");

  client.send(ws_command(1, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "nuovo"))));
  std::vector<json> events;
  json reply = reply_for(client, 1, &events);
  EXPECT_EQ(reply["result"]["Ok"]["type"], "created");
  // The reply may overtake its events: read on until all three have come.
  while (events.size() < 3) events.push_back(client.next());
  std::vector<std::string> types;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["seq"], seq + 1 + i);
    types.push_back(events[i]["event"]["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"order", "log", "job"}));
  EXPECT_EQ(events[2]["event"]["description"], "nuovo");
}

TEST(WebSocketSession, TwoCommandsWithoutWaitingAreBothAnswered) {
  Server server;
  WsClient client(server);
  ASSERT_TRUE(client.open());
  client.send(ws_command(7, R"({"cmd":"run_now","id":"a"})"));
  client.send(ws_command(8, R"({"cmd":"job_log","id":"b"})"));
  std::set<std::uint64_t> answered;
  while (answered.size() < 2) {
    json message = client.next();
    if (message["kind"] == "reply") {
      answered.insert(message["request_id"].get<std::uint64_t>());
      EXPECT_EQ(message["result"]["Err"]["type"], "unknown_job");
    }
  }
  EXPECT_EQ(answered, (std::set<std::uint64_t>{7, 8}));
}

TEST(WebSocketSession, BadFramesGetOneErrorEachAndTheSessionGoesOn) {
  Server server;
  WsClient client(server);
  ASSERT_TRUE(client.open());
  ASSERT_EQ(client.next()["event"]["type"], "snapshot");
  const char* bad[] = {
      "not json",
      R"({"request_id":1,"command":{"cmd":"fly"}})",
      R"({"command":{"cmd":"export_profile"}})",
  };
  for (const char* frame : bad) {
    SCOPED_TRACE(frame);
    client.send(frame);
    json message = client.next();
    EXPECT_EQ(message["kind"], "error");
    EXPECT_EQ(message.size(), 2u);  // kind and message, no request id
    EXPECT_FALSE(message["message"].get<std::string>().empty());
  }
  client.send_binary("{\"request_id\":5,\"command\":{\"cmd\":\"run_now\",\"id\":\"z\"}}");
  client.send(ws_command(6, R"({"cmd":"run_now","id":"z"})"));
  // The binary frame got nothing: the next message that is not an event is the reply to 6.
  for (;;) {
    json message = client.next();
    if (message["kind"] == "event") continue;
    EXPECT_EQ(message["kind"], "reply");
    EXPECT_EQ(message["request_id"], 6);
    break;
  }
}

TEST(WebSocketSession, ErrorEnvelopeCarriesTheDecoderPosition) {
  Server server;
  WsClient client(server);
  ASSERT_TRUE(client.open());
  client.send("{\"request_id\":");
  for (;;) {
    json message = client.next();
    if (message["kind"] != "error") continue;
    EXPECT_THAT(message["message"].get<std::string>(), ::testing::HasSubstr(" at line 1 column "));
    break;
  }
}

TEST(WebSocketSession, ClientGoneMidCommandLeavesTheEngineConsistent) {
  Server server;
  {
    WsClient client(server);
    ASSERT_TRUE(client.open());
    client.send(ws_command(1, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "orfano"))));
    client.cut();
  }
  EXPECT_TRUE(eventually([&] {
    Answer snapshot = get(server, "/api/snapshot");
    return snapshot.status == 200 && json::parse(snapshot.body)["jobs"].size() == 1;
  }));
  // The engine still answers and still counts its events without a gap.
  WsClient next(server);
  ASSERT_TRUE(next.open());
  json first = next.next();
  next.send(ws_command(2, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "secondo"))));
  std::vector<json> events;
  reply_for(next, 2, &events);
  while (events.empty()) events.push_back(next.next());
  EXPECT_EQ(events.front()["seq"], first["seq"].get<std::uint64_t>() + 1);
}

TEST(WebSocketSession, SessionIsFreedWithItsConnectionWithoutWaitingForAnEvent) {
  Server server;  // no jobs: nothing brings an event
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "closed");
    {
      WsClient client(server);
      ASSERT_TRUE(client.open());
      client.next();
      EXPECT_TRUE(eventually([] { return server::live_sessions() == 1; }));
      cut ? client.cut() : client.close();
    }
    EXPECT_TRUE(eventually([] { return server::live_sessions() == 0; }));
  }
}

TEST(WebSocketSession, SessionOfAClientThatNeverReadsEndsPastTheBound) {
  Server server;
  WsClient stuck(server);  // reads nothing after the handshake
  ASSERT_TRUE(stuck.open());
  WsClient driver(server);
  ASSERT_TRUE(driver.open());
  EXPECT_TRUE(eventually([] { return server::live_sessions() == 2; }));
  // Each save_job sends the description once in full (the job event; the log event keeps
  // 4 KiB of its line): 40 x 1 MiB is well past the bound, the largest message and whatever
  // the socket buffers of both ends hold (loopback buffers grow to several MiB).
  const std::string description(1024 * 1024, 'x');
  std::string id;
  for (std::uint64_t i = 1; i <= 40; ++i) {
    driver.send(ws_command(i, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json(id, description))));
    json reply = reply_for(driver, i);
    if (id.empty()) id = reply["result"]["Ok"]["id"];
  }
  // The stuck session has ended; the driver's stays.
  EXPECT_TRUE(eventually([] { return server::live_sessions() == 1; }));
  driver.send(ws_command(99, R"({"cmd":"set_enabled","id":")" + id + R"(","enabled":false})"));
  EXPECT_EQ(reply_for(driver, 99)["result"]["Ok"]["type"], "done");
}

TEST(WebSocketSession, LargeSnapshotAloneNeverEndsASession) {
  Server server;
  // Ten jobs of almost 2 MiB each (the command route's body limit) make a snapshot beyond
  // the session's outgoing bound.
  const std::string description(2'000'000, 'y');
  for (int i = 0; i < 10; ++i) {
    Answer saved = post_command(server, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", description)));
    ASSERT_EQ(saved.status, 200u) << saved.body;
  }
  WsClient client(server);
  ASSERT_TRUE(client.open());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the whole snapshot is queued
  json first = client.next();
  ASSERT_EQ(first["event"]["type"], "snapshot");
  EXPECT_EQ(first["event"]["jobs"].size(), 10u);
  EXPECT_GT(first.dump().size(), server::kSessionPendingLimit);
  client.send(ws_command(1, R"({"cmd":"run_now","id":"nessuno"})"));
  EXPECT_EQ(reply_for(client, 1)["result"]["Err"]["type"], "unknown_job");
}

TEST(WebSocketSession, LargeMessageGoesAsOneTextFrame) {
  Server server;
  // A snapshot well past the layer's write buffer of 128 KiB.
  Answer saved =
      post_command(server, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", std::string(300 * 1024, 'z'))));
  ASSERT_EQ(saved.status, 200u);
  asio::io_context io;
  auto [socket, bytes] = raw_upgrade(io, server);
  ASSERT_THAT(bytes, StartsWith("HTTP/1.1 101"));
  bytes.erase(0, bytes.find("\r\n\r\n") + 4);
  auto read_at_least = [&](std::size_t n) {
    if (bytes.size() >= n) return;
    auto read_ec = run_bounded(io, socket, [&](auto done) {
      asio::async_read(socket, asio::dynamic_buffer(bytes), asio::transfer_at_least(n - bytes.size()), done);
    });
    ASSERT_FALSE(read_ec) << read_ec.message();
  };
  read_at_least(10);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  ASSERT_EQ(byte(0), 0x81) << "FIN and text opcode";
  ASSERT_EQ(byte(1), 127) << "unmasked, 64-bit length";
  std::uint64_t length = 0;
  for (std::size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
  read_at_least(10 + length);
  json snapshot = json::parse(bytes.substr(10, length));
  EXPECT_EQ(snapshot["event"]["type"], "snapshot");
  EXPECT_EQ(snapshot["event"]["jobs"][0]["description"].get<std::string>().size(), 300u * 1024);
}

// The "Threads:" line of /proc/self/status: every thread of this process, the server's included.
int process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(WebSocketSession, FloodOfCommandsIsAnsweredWithABoundedNumberOfThreads) {
  Server server;
  WsClient client(server);
  ASSERT_TRUE(client.open());
  ASSERT_EQ(client.next()["event"]["type"], "snapshot");
  client.send(ws_command(1, fmt::format(R"({{"cmd":"save_job","job":{}}})", job_json("", "piena"))));
  const std::string id = reply_for(client, 1)["result"]["Ok"]["id"];
  const int before = process_threads();
  ASSERT_GT(before, 0);

  std::atomic<bool> flooding{true};
  std::atomic<int> peak{before};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), process_threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Each save rewrites the configuration, so the engine is slower than the frames arrive
  // and the waits pile up.
  constexpr std::uint64_t kCommands = 2000;
  for (std::uint64_t i = 0; i < kCommands; ++i) {
    const std::uint64_t rid = 100 + i;
    client.send(i % 4 == 0 ? ws_command(rid, fmt::format(R"({{"cmd":"save_job","job":{}}})",
                                                         job_json(id, fmt::format("piena {}", i))))
                           : ws_command(rid, R"({"cmd":"job_log","id":"nessuno"})"));
  }
  std::set<std::uint64_t> answered;
  while (answered.size() < kCommands) {
    json message = client.next();
    if (message["kind"] != "reply") continue;
    const std::uint64_t rid = message["request_id"];
    EXPECT_TRUE(answered.insert(rid).second) << rid;
    EXPECT_EQ(message["result"].contains("Ok"), rid % 4 == 0) << message.dump();
  }
  flooding = false;
  sampler.join();
  EXPECT_EQ(*answered.begin(), 100u);
  EXPECT_EQ(*answered.rbegin(), 100 + kCommands - 1);
  // The pool's bound plus the server's fixed threads, with room to spare; a thread per
  // waiting command would be hundreds.
  EXPECT_LT(peak.load(), before + 24) << "threads before the flood: " << before;
}

TEST(WebSocketSession, EngineGoneBeforeTheSessionGivesOneClosingFrameWithoutCode) {
  Server server;
  server.stop_engine();
  // Read the raw bytes: after the 101 answer comes exactly one closing frame without
  // payload (no code, no reason), then the end of the connection.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(server.address());
  asio::write(socket, asio::buffer(upgrade_request(server)));
  std::string bytes;
  auto ec = run_bounded(io, socket, [&](auto done) { asio::async_read(socket, asio::dynamic_buffer(bytes), done); });
  EXPECT_EQ(ec, asio::error::eof);
  ASSERT_THAT(bytes, StartsWith("HTTP/1.1 101"));
  EXPECT_EQ(bytes.substr(bytes.find("\r\n\r\n") + 4), std::string("\x88\x00", 2));
}

TEST(WebSocketSession, EngineGoneDuringTheSessionEndsIt) {
  Server server;
  WsClient client(server);
  ASSERT_TRUE(client.open());
  client.next();
  server.stop_engine();
  auto ec = client.read_to_end();
  EXPECT_TRUE(ec);  // the connection is dropped
}

// ---- the upgrade ---------------------------------------------------------------------------

TEST(WebSocketUpgrade, TokenIsRequired) {
  Server server("s3cret");
  WsClient without(server);
  EXPECT_FALSE(without.open());
  EXPECT_EQ(without.status(), 401u);
  WsClient with(server, "/api/ws?token=s3cret");
  ASSERT_TRUE(with.open());
  EXPECT_EQ(with.next()["event"]["type"], "snapshot");
  WsClient header(server, "/api/ws", {{"Authorization", "Bearer s3cret"}});
  EXPECT_TRUE(header.open());
}

TEST(WebSocketUpgrade, ForeignOriginIsRefusedAndStartsNoSession) {
  Server server;
  struct Case {
    std::string origin;
    bool open;
  };
  const Case cases[] = {
      {"http://evil.example", false},
      {"http://evil.example:" + std::to_string(server.address().port()), false},
      {"http://127.0.0.1", false},  // another port
      {"null", false},
      {"http://" + server.host(), true},
      {"HTTP://" + server.host(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    WsClient client(server, "/api/ws", {{"Origin", c.origin}});
    EXPECT_EQ(client.open(), c.open);
    EXPECT_EQ(client.status(), c.open ? 101u : 403u);
    if (c.open) {
      EXPECT_EQ(client.next()["event"]["type"], "snapshot");
    }
  }
  EXPECT_TRUE(eventually([] { return server::live_sessions() <= 2; }));
  WsClient no_origin(server);
  EXPECT_TRUE(no_origin.open());
}

TEST(WebSocketUpgrade, AtMostAThousandSessionsAtOnce) {
  Server server;
  asio::io_context io;
  // Raw connections that stop after the 101 answer: one descriptor each on this side.
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < server::kSessionLimit; ++i) {
    auto [socket, head] = raw_upgrade(io, server);
    held.push_back(std::move(socket));
    ASSERT_THAT(head, StartsWith("HTTP/1.1 101")) << i;
  }
  Request refused{"GET",
                  "/api/ws",
                  {{"Connection", "Upgrade"},
                   {"Upgrade", "websocket"},
                   {"Sec-WebSocket-Version", "13"},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}};
  Answer answer = exchange(server, refused);
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, "troppe sessioni aperte");
  // The other routes still answer, and a session that ends gives its place to the next.
  EXPECT_EQ(get(server, "/api/info").status, 200u);
  held.back().close();
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    WsClient client(server);
    return client.open() && client.next()["event"]["type"] == "snapshot";
  }));
}

TEST(WebSocketUpgrade, ForeignOriginIsRefusedAlsoWithTheToken) {
  Server server("s3cret");
  WsClient foreign(server, "/api/ws?token=s3cret", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status(), 403u);
  WsClient own(server, "/api/ws?token=s3cret", {{"Origin", "http://" + server.host()}});
  EXPECT_TRUE(own.open());
}

TEST(WebHostCheck, ForeignHostIsRefusedOnEveryApiRouteWithoutToken) {
  Server server;
  const Request requests[] = {
      {"GET", "/api/info"},
      {"GET", "/api/snapshot"},
      {"POST", "/api/command", {{"Content-Type", "application/json"}}, R"({"cmd":"export_profile"})"},
      {"GET",
       "/api/ws",
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}},
  };
  for (Request request : requests) {
    SCOPED_TRACE(request.target);
    request.host = "evil.example:8090";
    Answer answer = exchange(server, request);
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body, "host non consentito");
  }
  // The page itself stays open, and loopback names pass with any port.
  Request page{"GET", "/"};
  page.host = "evil.example:8090";
  EXPECT_EQ(exchange(server, page).status, 200u);
  for (const char* host : {"localhost:1", "LOCALHOST", "127.9.8.7:8090", "[::1]:8090", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Request info{"GET", "/api/info"};
    info.host = host;
    EXPECT_EQ(exchange(server, info).status, 200u);
  }
  for (const char* host : {"127.0.0.1.evil.example", "localhost.evil.example", "[::2]:8090", "0.0.0.0:8090"}) {
    SCOPED_TRACE(host);
    Request info{"GET", "/api/info"};
    info.host = host;
    EXPECT_EQ(exchange(server, info).status, 403u);
  }
}

TEST(WebHostCheck, WithTokenTheTokenAloneDecides) {
  Server server("s3cret");
  Request with{"GET", "/api/info?token=s3cret"};
  with.host = "evil.example:8090";
  EXPECT_EQ(exchange(server, with).status, 200u);
  Request without{"GET", "/api/info"};
  without.host = "evil.example:8090";
  EXPECT_EQ(exchange(server, without).status, 401u);
}

}  // namespace
}  // namespace qmr::test
