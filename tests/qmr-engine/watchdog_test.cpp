// The watchdog client speaking to a real UDP socket on 127.0.0.1: the datagrams field by
// field, their timing under ticks driven at chosen instants (every datagram's POS tells
// which tick sent it, so nothing depends on real time), and the socket's life.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "qmr-test/wait.hpp"

namespace qmr::engine {
namespace {

using namespace std::chrono_literals;
using namespace test;

std::vector<std::string> texts(const std::vector<UdpListener::Datagram>& datagrams) {
  std::vector<std::string> out;
  for (const auto& d : datagrams) out.push_back(d.text);
  return out;
}

// The POS of every STATUS datagram, in seconds after 08:00:00.
std::vector<double> status_seconds(const std::vector<UdpListener::Datagram>& datagrams) {
  static const std::regex pos(R"(/POS:(\d+) )");
  std::vector<double> out;
  for (const auto& d : datagrams) {
    std::smatch m;
    if (d.text.starts_with("/COMMAND:STATUS") && std::regex_search(d.text, m, pos)) {
      out.push_back(static_cast<double>(std::stoll(m[1]) - k0800) / 1000.0);
    }
  }
  return out;
}

const std::string kPid = std::to_string(::getpid());

TEST(WatchdogMachine, NameFromTheEnvironment) {
  struct Case {
    std::optional<std::string> computername;
    std::optional<std::string> hostname;
    std::string expected;
  };
  const Case cases[] = {{"PC1", "h", "PC1"},
                        {"", "h", ""},  // set but empty still counts
                        {std::nullopt, "h", "h"},
                        {"bad\xFF", "h", "h"},  // not valid UTF-8
                        {std::nullopt, std::nullopt, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EnvOverride computer("COMPUTERNAME", c.computername);
    EnvOverride host("HOSTNAME", c.hostname);
    EXPECT_EQ(machine_name(), c.expected);
    EXPECT_EQ(WatchdogClient("", "", "0.1.0").machine(), c.expected);
  }
}

class WatchdogTest : public test::EngineFixture {
 protected:
  EnvOverride computer{"COMPUTERNAME", "PC1"};
  UdpListener listener;

  config::WatchdogSettings to_listener(std::uint64_t interval = 2000, std::string label = "L") const {
    return {true, "127.0.0.1", listener.port(), interval, std::move(label)};
  }
};

TEST_F(WatchdogTest, DatagramsFieldByField) {
  WatchdogClient named("north", "", "0.1.0");
  named.apply(to_listener());
  EXPECT_EQ(named.status_message(" /STATUS:PLAY /POS:52200000 /POSDAYS:0"),
            "/COMMAND:STATUS \"/FROM_APPLICATION:QUILLMERE\" \"/MACHINEFROM:PC1\" \"/CH:QUILLMERE-north-PC1\" "
            "\"/CHN:Quillmere (north)\" \"/LABEL:L\" \"/VALUE:\"/VRN:0.1.0\" /PID:" +
                kPid + " /STATUS:PLAY /POS:52200000 /POSDAYS:0\"");

  WatchdogClient unnamed("", "--root /srv \"q\"", "0.1.0");
  unnamed.apply(to_listener(2000, "a \"b\""));
  EXPECT_EQ(unnamed.status_message(" \t "),
            "/COMMAND:STATUS \"/FROM_APPLICATION:QUILLMERE\" \"/MACHINEFROM:PC1\" \"/CMDLINE:--root /srv \"q\"\" "
            "\"/CH:QUILLMERE-PC1\" \"/CHN:Quillmere\" \"/LABEL:a \"b\"\" \"/VALUE:\"/VRN:0.1.0\" /PID:" +
                kPid + "\"");

  // Over the wire: the queued datagram after the step's STATUS, then EXIT.
  named.queue("/COMMAND:MAIL-SEND /ERR:1 \"/VALUE:Error downloading X\"");
  named.tick(base, " /STATUS:PLAY /POS:1 /POSDAYS:0");
  named.send_exit();
  auto got = listener.drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, named.status_message(" /STATUS:PLAY /POS:1 /POSDAYS:0"));
  EXPECT_EQ(
      got[1].text,
      "\"/FROM_APPLICATION:QUILLMERE\" \"/MACHINEFROM:PC1\" \"/CH:QUILLMERE-north-PC1\" \"/CHN:Quillmere (north)\" "
      "\"/LABEL:L\" /COMMAND:MAIL-SEND /ERR:1 \"/VALUE:Error downloading X\"");
  EXPECT_EQ(
      got[2].text,
      "/COMMAND:EXIT \"/FROM_APPLICATION:QUILLMERE\" \"/MACHINEFROM:PC1\" \"/CHN:Quillmere (north)\" \"/LABEL:L\"");
  EXPECT_EQ(got[0].from_port, got[2].from_port);  // one socket for all of them
  EXPECT_TRUE(named.queued().empty());
}

// Ticks every 250 ms for 8 s; the tick's watchdog step comes at most once a second.
TEST_F(WatchdogTest, StatusTimingUnderTheTick) {
  struct Case {
    std::uint64_t interval;
    std::vector<double> seconds;
  };
  const Case cases[] = {{2000, {0, 2, 4, 6, 8}},
                        {500, {0, 1, 2, 3, 4, 5, 6, 7, 8}},  // the step is the limit
                        {1500, {0, 2, 4, 6, 8}},
                        {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    write_config(std::vector<domain::Job>{}, to_listener(c.interval));
    EngineState state(engine_config());
    for (int k = 0; k <= 32; ++k) {
      state.tick(local_at(2026, 1, 5, 8) + k * 250ms, base + k * 250ms);
    }
    EXPECT_THAT(status_seconds(listener.drain()), ElementsAreArray(c.seconds));
  }
}

TEST_F(WatchdogTest, NothingLeavesWithoutAnAddressOrALabel) {
  struct Case {
    const char* what;
    config::WatchdogSettings settings;
    bool active;
  };
  const Case cases[] = {
      {"no address", {true, "", listener.port(), 2000, "L"}, true},
      {"port 0", {true, "127.0.0.1", 0, 2000, "L"}, true},
      {"no label", {true, "127.0.0.1", listener.port(), 2000, ""}, false},
      {"disabled", {false, "127.0.0.1", listener.port(), 2000, "L"}, false},
      {"name that does not resolve", {true, "no-such-host.invalid", listener.port(), 2000, "L"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WatchdogClient client("", "", "0.1.0");
    // A name that finds no address, answered here rather than by a name server off this machine.
    client.set_lookup([](const std::string&) { return std::optional<std::uint32_t>{}; }, 2s);
    client.apply(c.settings);
    EXPECT_EQ(client.active(), c.active);
    client.queue("/COMMAND:MAIL-SEND");
    client.tick(base, "");
    client.send_exit();
    EXPECT_THAT(listener.drain(50ms), IsEmpty());
    EXPECT_TRUE(client.queued().empty());
    EXPECT_EQ(client.last_status().has_value(), c.active);  // built and "sent" all the same
  }
}

TEST_F(WatchdogTest, IntervalZeroDropsTheQueueButStillSaysGoodbye) {
  WatchdogClient client("", "", "0.1.0");
  client.apply(to_listener(0));
  client.queue("/COMMAND:MAIL-SEND");
  client.tick(base, "");
  EXPECT_TRUE(client.queued().empty());
  client.tick(base + 5s, "");
  client.send_exit();
  EXPECT_THAT(texts(listener.drain()), ElementsAre(StartsWith("/COMMAND:EXIT ")));
}

TEST_F(WatchdogTest, SwitchingOffSendsOneExitWithTheOldSettings) {
  write_config(std::vector<domain::Job>{}, to_listener(2000, "old"));
  EngineState state(engine_config());
  state.tick(local_at(2026, 1, 5, 8), base);
  ASSERT_EQ(listener.drain().size(), 1u);  // the first STATUS

  auto out = run(state, command::SetWatchdog{{false, "127.0.0.1", 1, 2000, "new"}});
  EXPECT_EQ(out.result, Reply{reply::Done{}});
  EXPECT_THAT(test::tags(out.events), ElementsAre("watchdog"));
  EXPECT_THAT(texts(listener.drain()), ElementsAre("/COMMAND:EXIT \"/FROM_APPLICATION:QUILLMERE\" \"/MACHINEFROM:PC1\" "
                                                   "\"/CHN:Quillmere (north)\" \"/LABEL:old\""));
  for (int k = 1; k <= 12; ++k) state.tick(local_at(2026, 1, 5, 8) + k * 1s, base + k * 1s);
  state.shutdown();
  EXPECT_THAT(listener.drain(), IsEmpty());
}

TEST_F(WatchdogTest, ALabelChangeKeepsTheSocketAPortChangeDropsIt) {
  WatchdogClient client("", "", "0.1.0");
  client.apply(to_listener(1000, "A"));
  client.tick(base, "");
  auto first = listener.receive();
  ASSERT_TRUE(first);
  ASSERT_TRUE(client.has_socket());

  client.apply(to_listener(1000, "B"));  // no EXIT: still active
  EXPECT_TRUE(client.has_socket());
  client.tick(base + 1s, "");
  auto second = listener.drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_THAT(second[0].text, ::testing::HasSubstr("\"/LABEL:B\""));
  EXPECT_EQ(second[0].from_port, first->from_port);

  UdpListener other;
  client.apply({true, "localhost", other.port(), 1000, "B"});  // a name, resolved to IPv4
  EXPECT_FALSE(client.has_socket());
  client.tick(base + 2s, "");
  EXPECT_TRUE(client.has_socket());
  // The name is the resolver thread's to look up: a send waits for it only briefly, so on a
  // busy machine the first STATUS may go before the address is known; a later one finds it.
  EXPECT_TRUE(qmr::test::eventually(
      [&, k = 3]() mutable {
        client.tick(base + k++ * 1s, "");
        return other.receive(0ms).has_value();
      },
      60s))
      << "the name's address was never used";
  EXPECT_THAT(listener.drain(50ms), IsEmpty());
}

// A UDP socket on another loopback address with the same port as `listener`.
class SecondAddress {
 public:
  explicit SecondAddress(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  }
  ~SecondAddress() { ::close(fd_); }
  bool received() const {
    char buffer[65536];
    return ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0;
  }

 private:
  int fd_ = -1;
};

// A host name looked up by the test: the lookup blocks while `hold` is set, then answers
// with `address` (none for 0). Shared with the lookup, which may still be on its way out
// on the resolver thread when the test ends.
struct TestLookup : std::enable_shared_from_this<TestLookup> {
  std::mutex mutex;
  std::condition_variable released;
  bool hold = false;
  std::uint32_t address = 0;  // host byte order

  WatchdogLookup function() {
    return [self = shared_from_this()](const std::string& name) -> std::optional<std::uint32_t> {
      EXPECT_EQ(name, "watchdog.test");
      std::unique_lock lock(self->mutex);
      self->released.wait(lock, [&] { return !self->hold; });
      if (self->address == 0) return std::nullopt;
      return htonl(self->address);
    };
  }
  void set(bool held, std::uint32_t to) {
    {
      std::lock_guard lock(mutex);
      hold = held;
      address = to;
    }
    released.notify_all();
  }
};

TEST_F(WatchdogTest, AHostNameIsLookedUpAwayFromTheSenderAndItsNewAddressFollowed) {
  auto shared_lookup = std::make_shared<TestLookup>();
  auto& lookup = *shared_lookup;
  lookup.set(true, 0x7F000001);  // the name server does not answer yet
  SecondAddress moved(listener.port());
  {
    WatchdogClient client("", "", "0.1.0");
    client.set_lookup(lookup.function(), 20ms);
    client.apply({true, "watchdog.test", listener.port(), 1000, "L"});
    // Sends go on while the lookup hangs: nothing leaves, nothing waits for it.
    client.tick(base, "");
    client.tick(base + 1s, "");
    EXPECT_EQ(client.last_status(), base + 1s);
    EXPECT_THAT(listener.drain(50ms), IsEmpty());

    // Each tick below is a second of the client's clock, its send done before it returns:
    // only the resolver thread's next lookup is waited for, however long the machine takes.
    int k = 2;
    const auto send = [&] { client.tick(base + k++ * 1s, ""); };
    const auto arrives_at = [&](auto&& received) {
      return qmr::test::eventually(
          [&] {
            send();
            return received();
          },
          60s);
    };
    lookup.set(false, 0x7F000001);
    EXPECT_TRUE(arrives_at([&] { return listener.receive(0ms).has_value(); })) << "the name's address was never used";

    lookup.set(false, 0x7F000002);  // the name moves to another address
    EXPECT_TRUE(arrives_at([&] { return moved.received(); })) << "the name's new address was never used";

    lookup.set(false, 0);  // and then no longer resolves: dropped, as any such name
    EXPECT_TRUE(arrives_at([&] {
      const bool left = moved.received();
      return !listener.receive(0ms) && !left;  // the send went nowhere
    })) << "a name that no longer resolves kept its address";
    client.tick(base + k * 1s + 500s, "");
    EXPECT_THAT(listener.drain(50ms), IsEmpty());
    EXPECT_FALSE(moved.received());
    lookup.set(true, 0);  // the client goes while its thread is inside a lookup
  }
  lookup.set(false, 0);
}

// A job that fails for good: its mail leaves with the next watchdog step, after that
// step's STATUS; at shutdown EXIT comes before the END line.
TEST_F(WatchdogTest, FailureMailAndExitFromTheEngine) {
  write_config(
      {test::make_job("a", "Nightly", k0800, {test::make_transfer((dir.path() / "missing").string(), "", "")})},
      to_listener(1000));
  EngineState state(engine_config());
  state.tick(local_at(2026, 1, 5, 7), base);
  ASSERT_THAT(status_seconds(listener.drain()), ElementsAre(-3600));

  run(state, command::RunNow{"a"});
  finish_runs(state, local_at(2026, 1, 5, 7), base);  // same instant: no watchdog step yet
  EXPECT_EQ(state.watchdog_client().queued().size(), 1u);
  EXPECT_THAT(listener.drain(50ms), IsEmpty());

  state.tick(local_at(2026, 1, 5, 7, 0, 1), base + 1s);
  auto got = texts(listener.drain());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0], StartsWith("/COMMAND:STATUS "));
  EXPECT_THAT(got[1],
              ::testing::EndsWith("\"/LABEL:L\" /COMMAND:MAIL-SEND /ERR:1 \"/VALUE:Error downloading Nightly\""));

  state.shutdown();
  EXPECT_THAT(texts(listener.drain()), ElementsAre(StartsWith("/COMMAND:EXIT ")));
  EXPECT_EQ(state.log().back().message, "******** END *********");
}

}  // namespace
}  // namespace qmr::engine
