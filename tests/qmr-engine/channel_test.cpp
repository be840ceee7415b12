/*
 * Tests the sender and receiver pair from make_channel. Queued messages are handed out before a
 * timeout or a disconnect is reported. The receiver reports disconnected only after every strong
 * sender is gone and the queue is empty. A send fails once the receiver is destroyed, and a weak
 * sender delivers without keeping the channel open. Each test builds a fresh pair and checks the
 * status and value of each receive.
 */
#include "qmr-engine/channel.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace qmr::engine {
namespace {

using namespace std::chrono_literals;

TEST(Channel, QueuedMessagesComeFirstEvenPastTheDeadline) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  // A deadline already past does not stop queued items from being returned; only an empty queue
  // turns it into a timeout.
  auto past = std::chrono::steady_clock::now() - 1s;
  auto a = rx.recv_until(past);
  auto b = rx.recv_until(past);
  ASSERT_EQ(a.status, RecvStatus::message);
  ASSERT_EQ(b.status, RecvStatus::message);
  EXPECT_EQ(*a.value, 1);
  EXPECT_EQ(*b.value, 2);
  EXPECT_EQ(rx.recv_until(past).status, RecvStatus::timeout);
  // While tx still lives, an empty queue reads as timeout, never as disconnected.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::timeout);
}

TEST(Channel, DisconnectedOnlyWhenEverySenderIsGoneAndNothingQueued) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    copy.send(7);
    // Assigning a default Sender drops the original's hold on the channel.
    tx = Sender<int>();  // the original goes; the copy still holds the channel
    EXPECT_EQ(rx.try_recv().status, RecvStatus::message);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::timeout);
    copy.send(8);
  }
  // The copy dies with the block, but the queued 8 is still delivered before the disconnect shows.
  auto last = rx.recv();
  ASSERT_EQ(last.status, RecvStatus::message);
  EXPECT_EQ(*last.value, 8);
  EXPECT_EQ(rx.recv().status, RecvStatus::disconnected);
  // Once disconnected, even an hour-long wait returns at once.
  EXPECT_EQ(rx.recv_for(1h).status, RecvStatus::disconnected);
}

TEST(Channel, SendFailsOnlyWhenTheReceiverIsGone) {
  // A move-only payload shows that send takes ownership of the value.
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
  // A default-constructed Sender has no channel, so its send returns false.
  EXPECT_FALSE(Sender<int>().send(1));
}

TEST(Channel, WaitingReceiverWakesForAMessageFromAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  // The thread holds its own copy of tx, so the channel stays connected while it sleeps.
  std::thread producer([tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(42);
  });
  auto got = rx.recv_for(10s);
  producer.join();
  ASSERT_EQ(got.status, RecvStatus::message);
  EXPECT_EQ(*got.value, 42);
}

TEST(Channel, QueuedMessagesDieWithTheReceiver) {
  // A reply sender queued inside a message is released when the receiver goes, so its
  // asker sees disconnected instead of waiting forever.
  auto [outer_tx, outer_rx] = make_channel<Sender<int>>();
  auto [reply_tx, reply_rx] = make_channel<int>();
  outer_tx.send(std::move(reply_tx));
  { auto gone = std::move(outer_rx); }
  // reply_tx was destroyed together with the outer queue, so reply_rx sees no sender left.
  EXPECT_EQ(reply_rx.recv_for(5s).status, RecvStatus::disconnected);
}

TEST(Channel, AWeakSenderDeliversButDoesNotKeepTheChannelOpen) {
  auto [tx, rx] = make_channel<int>();
  auto weak = rx.weak_sender();
  EXPECT_TRUE(weak.send(1));
  { auto last = std::move(tx); }
  EXPECT_EQ(*rx.recv_for(5s).value, 1);  // queued first, then disconnected
  // Only the weak sender remains, so the drained channel reads as disconnected.
  EXPECT_EQ(rx.recv_for(5s).status, RecvStatus::disconnected);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(weak.send(2));
}

}  // namespace
}  // namespace qmr::engine
