// The session's queue without a socket: the order of messages and frames, and the bound on
// the bytes a browser that does not read can leave outstanding.
#include "qmr-server/outbox.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qmr::server {
namespace {

constexpr std::size_t kLimit = kSessionPendingLimit;

OutboxItem bytes(std::size_t size) { return OutboxItem::message(std::string(size, 'x')); }

TEST(Outbox, ServesMessagesAndFramesInTheOrderTheyCame) {
  Outbox box;
  ASSERT_TRUE(box.push_message(OutboxItem::message("a")));
  box.push_frame("f");
  ASSERT_TRUE(box.push_message(OutboxItem::message("b")));
  std::string order;
  while (!box.empty()) {
    const OutboxItem item = box.pop();
    order += item.frame ? "[" + item.own + "]" : std::string(item.text());
  }
  EXPECT_EQ(order, "a[f]b");
  // Frames are not the browser's debt; the messages stay counted until they are sent.
  EXPECT_EQ(box.outstanding_bytes(), 2u);
  box.sent(1);
  box.sent(1);
  EXPECT_EQ(box.outstanding_bytes(), 0u);
}

TEST(Outbox, BoundLiesBeyondTheLargestMessage) {
  Outbox box;
  // One message above the bound is taken alone, and the bound counts beyond it.
  ASSERT_TRUE(box.push_message(bytes(kLimit + 100)));
  ASSERT_TRUE(box.push_message(bytes(kLimit / 2)));
  ASSERT_TRUE(box.push_message(bytes(kLimit / 2)));
  EXPECT_FALSE(box.push_message(bytes(1)));
  EXPECT_EQ(box.outstanding_bytes(), kLimit + 100 + kLimit);
  // A message being sent still counts; once sent, its place is free.
  const OutboxItem first = box.pop();
  EXPECT_FALSE(box.push_message(bytes(1)));
  box.sent(first.text().size());
  // The largest is now one of the halves: one more byte fits, another half does not.
  EXPECT_TRUE(box.push_message(bytes(1)));
  EXPECT_FALSE(box.push_message(bytes(kLimit / 2)));
}

TEST(Outbox, ClearedBoxForgetsWhatWasBeingSent) {
  Outbox box;
  ASSERT_TRUE(box.push_message(bytes(10)));
  const OutboxItem item = box.pop();
  box.clear();
  box.sent(item.text().size());
  EXPECT_EQ(box.outstanding_bytes(), 0u);
  EXPECT_TRUE(box.empty());
}

}  // namespace
}  // namespace qmr::server
