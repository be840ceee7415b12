// The bound on connection attempts to one server: the limiter itself (the bound, keys apart,
// first come first served, its bookkeeping gone once idle), and the FTP connect through it
// against a listening socket of the test's that takes its connections one by one, as a
// server that is slow to accept does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qmr-posix/fd.hpp"
#include "qmr-test/wait.hpp"
#include "qmr-transfer/ftp/connect_limit.hpp"
#include "qmr-transfer/ftp/login.hpp"

namespace qmr::transfer::ftp {
namespace {

using namespace std::chrono_literals;
using qmr::test::eventually;

TEST(ConnectLimiter, BoundsTheAttemptsPerKeyAndKeepsKeysApart) {
  ConnectLimiter limiter(3);
  std::vector<ConnectLimiter::Slot> held;
  for (int i = 0; i < 3; ++i) {
    auto slot = limiter.try_acquire("a:21");
    ASSERT_TRUE(slot) << i;
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(limiter.try_acquire("a:21"));
  EXPECT_EQ(limiter.in_flight("a:21"), 3u);
  // Another port of the same host, another host: their own bound.
  auto other = limiter.try_acquire("a:990");
  EXPECT_TRUE(other);
  EXPECT_TRUE(limiter.try_acquire("b:21"));
  held.front().release();
  held.front().release();  // a second release of one slot frees nothing more
  EXPECT_EQ(limiter.in_flight("a:21"), 2u);
  auto again = limiter.try_acquire("a:21");
  EXPECT_TRUE(again);
  EXPECT_FALSE(limiter.try_acquire("a:21"));
  // A moved slot is released once, by its new owner.
  ConnectLimiter::Slot moved = std::move(held.back());
  held.clear();
  EXPECT_EQ(limiter.in_flight("a:21"), 2u);
  moved = ConnectLimiter::Slot();
  again.reset();
  EXPECT_EQ(limiter.in_flight("a:21"), 0u);
  EXPECT_EQ(limiter.waiting("a:21"), 0u);
}

// Forty attempts queue behind the held slots, each joining once the one before waits: never
// more than the bound go at once, with a bound of one they go exactly in the order they
// came, and nothing of them is left in the limiter afterwards.
TEST(ConnectLimiter, WaitingAttemptsGoInTheirOrderWithinTheBound) {
  constexpr int kWaiting = 40;
  for (const std::size_t bound : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(bound);
    ConnectLimiter limiter(bound);
    std::vector<ConnectLimiter::Slot> first;
    for (std::size_t i = 0; i < bound; ++i) first.push_back(limiter.acquire("s:21"));

    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{static_cast<int>(bound)};  // the held slots count against the bound
    std::atomic<int> most{static_cast<int>(bound)};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiting; ++i) {
      threads.emplace_back([&, i] {
        auto slot = limiter.acquire("s:21");
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        {
          const std::lock_guard lock(mutex);
          order.push_back(i);
        }
        std::this_thread::yield();
        --inside;
      });
      ASSERT_TRUE(eventually([&] { return limiter.waiting("s:21") == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_FALSE(limiter.try_acquire("s:21")) << "an attempt went ahead of those waiting";
    for (auto& slot : first) {
      --inside;
      slot.release();
    }
    for (auto& t : threads) t.join();

    EXPECT_LE(most.load(), static_cast<int>(bound));
    EXPECT_EQ(order.size(), static_cast<std::size_t>(kWaiting));
    if (bound == 1) {
      std::vector<int> expected(kWaiting);
      for (int i = 0; i < kWaiting; ++i) expected[i] = i;
      EXPECT_EQ(order, expected);
    }
    EXPECT_EQ(limiter.in_flight("s:21"), 0u);
    EXPECT_EQ(limiter.waiting("s:21"), 0u);
  }
}

TEST(ConnectLimiter, ServerKeyIsTheNumericAddressAndPort) {
  auto v4 = resolve_host("127.0.0.1", 2121);
  ASSERT_TRUE(v4);
  EXPECT_EQ(server_key(*v4), "127.0.0.1:2121");
  auto v6 = resolve_host("::1", 21);
  ASSERT_TRUE(v6);
  EXPECT_EQ(server_key(*v6), "[::1]:21");
}

// A listening socket on 127.0.0.1 that the test accepts from by hand.
struct SlowServer {
  posix::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;

  explicit SlowServer(int backlog = 64) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
      throw std::runtime_error("no listening socket");
    port = ntohs(a.sin_port);
  }
  // A connection the kernel holds for us, if one came within `wait`.
  posix::Fd take(std::chrono::milliseconds wait) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return posix::Fd();
    return posix::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// Twenty connects to a server that has not yet greeted anyone: sixteen reach it, four wait
// in the limiter without touching the network (their time-out not yet running); each
// greeting lets one more through, and every one of them logs in to its greeting in the end.
TEST(ConnectLimiter, FtpConnectsWaitForTheGreetingsOfThoseAhead) {
  SlowServer server;
  const std::string key = "127.0.0.1:" + std::to_string(server.port);
  constexpr int kClients = 20;
  std::atomic<int> greeted{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto control = ftp_connect_plain("127.0.0.1", server.port, 30s, StallLimit{});
      if (control) ++greeted;
    });
  }
  std::vector<posix::Fd> accepted;
  ASSERT_TRUE(eventually([&] {
    for (auto c = server.take(0ms); c.is_open(); c = server.take(0ms)) accepted.push_back(std::move(c));
    return accepted.size() == kMaxConnectsPerServer &&
           connect_limiter().waiting(key) == kClients - kMaxConnectsPerServer;
  }));
  EXPECT_EQ(connect_limiter().in_flight(key), kMaxConnectsPerServer);
  EXPECT_FALSE(server.take(0ms).is_open()) << "a connect went past the bound";

  // Every greeting frees a place; whoever was waiting takes it.
  for (std::size_t next = 0; next < accepted.size(); ++next) {
    ASSERT_EQ(::write(accepted[next].get(), "220 hello\r\n", 11), 11);
    if (accepted.size() < kClients) {
      auto c = server.take(10'000ms);
      ASSERT_TRUE(c.is_open()) << "no connect followed greeting " << next;
      accepted.push_back(std::move(c));
    }
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(greeted.load(), kClients);
  EXPECT_EQ(connect_limiter().in_flight(key), 0u);
  EXPECT_EQ(connect_limiter().waiting(key), 0u);
}

// An attempt that fails gives its place back as surely as one that succeeds.
TEST(ConnectLimiter, AFailedAttemptFreesItsPlace) {
  std::uint16_t port = 0;
  {
    SlowServer closed;  // bound and closed again: nothing listens there afterwards
    port = closed.port;
  }
  for (int i = 0; i < static_cast<int>(kMaxConnectsPerServer) + 4; ++i) {
    auto control = ftp_connect_plain("127.0.0.1", port, 10s, StallLimit{});
    ASSERT_FALSE(control);
  }
  EXPECT_EQ(connect_limiter().in_flight("127.0.0.1:" + std::to_string(port)), 0u);
}

// A connect that the server's full queue leaves unanswered (its SYNs dropped) tells the
// caller once it has waited the given while, so that the implicit-TLS attempt, which has no
// time-out of its own, can give its place back, and then goes on waiting: when told, the
// test empties the queue, and the kernel's next SYN of the same connect gets through.
TEST(ConnectLimiter, ASlowConnectIsToldAndGoesOnWaiting) {
  SlowServer full(0);
  const auto address = resolve_host("127.0.0.1", full.port);
  ASSERT_TRUE(address);
  // Connections that nobody accepts fill the queue, until one is left unanswered.
  std::vector<Stream> queued;
  for (auto s = tcp_connect(*address, 2s); s && queued.size() < 8; s = tcp_connect(*address, 2s))
    queued.push_back(std::move(*s));
  ASSERT_LT(queued.size(), 8u) << "the queue never filled";
  int told = 0;
  std::vector<posix::Fd> taken;
  const auto empty_the_queue = [&] {
    ++told;
    for (auto c = full.take(0ms); c.is_open(); c = full.take(0ms)) taken.push_back(std::move(c));
  };
  auto stalled = tcp_connect(*address, 60s, SlowConnect{200ms, empty_the_queue});
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(taken.empty()) << "the queue held nothing when the connect was told";
  EXPECT_TRUE(stalled) << "it stopped waiting when told";
  // A connect that is answered at once is never told.
  SlowServer open;
  const auto reachable = resolve_host("127.0.0.1", open.port);
  ASSERT_TRUE(reachable);
  EXPECT_TRUE(tcp_connect(*reachable, 10s, SlowConnect{10s, [&] { ++told; }}));
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace qmr::transfer::ftp
