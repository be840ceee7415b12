// The session's queue without a socket: the order of messages and frames, and the bound on
// the bytes a browser that does not read can leave outstanding, while one that reads a large
// snapshot slowly is never closed by what others do meanwhile.
#include "qmr-server/outbox.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qmr-server/json_encode.hpp"

namespace qmr::server {
namespace {

constexpr std::size_t kLimit = kSessionPendingLimit;

OutboxItem bytes(std::size_t size) { return OutboxItem::message(std::string(size, 'x')); }

OutboxItem event_item(std::uint64_t seq, engine::Event event) {
  auto shared = std::make_shared<const engine::PublishedEvent>(seq, std::move(event));
  const std::string* text = &shared->text(&event_envelope_text);
  return OutboxItem{std::move(shared), text, {}, false, std::nullopt};
}

OutboxItem snapshot(std::uint64_t seq) {
  return event_item(seq, engine::event::Snapshot{std::make_shared<const engine::Snapshot>()});
}

// An order event whose list is `count` ids of 36 bytes, the last one `last`.
OutboxItem order(std::uint64_t seq, std::size_t count, const std::string& last) {
  std::vector<std::string> ids(count, std::string(36, 'a'));
  ids.back() = last;
  return event_item(seq, engine::event::Order{std::move(ids)});
}

OutboxItem progress(std::uint64_t seq, std::size_t size) {
  return event_item(seq, engine::event::Progress{"j", std::string(size, 'p')});
}

// What goes out, in order, as "seq:type" for events, the text for the rest.
std::vector<std::string> drain(Outbox& box) {
  std::vector<std::string> out;
  while (!box.empty()) {
    OutboxItem item = box.pop();
    const auto json = nlohmann::json::parse(item.text(), nullptr, false);
    if (json.is_object() && json.contains("seq")) {
      std::string shown =
          std::to_string(json["seq"].get<std::uint64_t>()) + ":" + json["event"]["type"].get<std::string>();
      if (json["event"]["type"] == "order") shown += ":" + json["event"]["ids"].back().get<std::string>();
      out.push_back(shown);
    } else {
      out.push_back(item.frame ? "[" + item.own + "]" : std::string(item.text().substr(0, 8)));
    }
    box.sent();
  }
  return out;
}

TEST(Outbox, ServesMessagesAndFramesInTheOrderTheyCame) {
  Outbox box;
  ASSERT_TRUE(box.push_message(OutboxItem::message("a")));
  box.push_frame("f");
  ASSERT_TRUE(box.push_message(OutboxItem::message("b")));
  std::string order;
  while (!box.empty()) {
    const OutboxItem item = box.pop();
    order += item.frame ? "[" + item.own + "]" : std::string(item.text());
    if (!item.frame) {
      // Frames are not the browser's debt; a message stays counted until it is sent.
      EXPECT_GE(box.outstanding_bytes(), 1u);
      box.sent();
    }
  }
  EXPECT_EQ(order, "a[f]b");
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
  (void)box.pop();
  EXPECT_FALSE(box.push_message(bytes(1)));
  box.sent();
  // The largest is now one of the halves: one more byte fits, another half does not.
  EXPECT_TRUE(box.push_message(bytes(1)));
  EXPECT_FALSE(box.push_message(bytes(kLimit / 2)));
}

TEST(Outbox, ClearedBoxForgetsWhatWasBeingSent) {
  Outbox box;
  ASSERT_TRUE(box.push_message(bytes(10)));
  (void)box.pop();
  box.clear();
  box.sent();
  EXPECT_EQ(box.outstanding_bytes(), 0u);
  EXPECT_TRUE(box.empty());
}

// A browser reading a large snapshot while another page saves again and again: each save
// queues a list of every id, more of them together than the bound, and none is refused;
// each older list goes out under its own number with the newest one, the events between
// stay where they were.
TEST(Outbox, ListsOfIdsBehindALargeSnapshotAreNotKeptTwice) {
  Outbox box;
  ASSERT_TRUE(box.push_message(snapshot(1)));
  (void)box.pop();                           // being sent, slowly
  const std::size_t ids = kLimit / 20 / 39;  // a list of about a twentieth of the bound
  std::uint64_t seq = 1;
  for (int save = 0; save < 25; ++save) {
    ASSERT_TRUE(box.push_message(order(++seq, ids, "save" + std::to_string(save)))) << save;
    ASSERT_TRUE(box.push_message(progress(++seq, 100)));
    EXPECT_LT(box.outstanding_bytes(), kLimit / 10);
  }
  box.sent();
  const auto out = drain(box);
  ASSERT_EQ(out.size(), 50u);
  for (std::size_t i = 0; i < out.size(); i += 2) {
    EXPECT_EQ(out[i], std::to_string(i + 2) + ":order:save24");
    EXPECT_EQ(out[i + 1], std::to_string(i + 3) + ":progress");
  }
  EXPECT_EQ(box.outstanding_bytes(), 0u);
}

// An import while the snapshot is being sent queues another whole snapshot: it is taken,
// and the events before it are void; replies are not. A third voids the second.
TEST(Outbox, ANewerSnapshotVoidsTheEventsBeforeIt) {
  Outbox box;
  ASSERT_TRUE(box.push_message(snapshot(1)));
  (void)box.pop();
  ASSERT_TRUE(box.push_message(progress(2, kLimit / 2)));
  ASSERT_TRUE(box.push_message(OutboxItem::message("reply 1")));
  ASSERT_TRUE(box.push_message(order(3, 2, "old")));
  ASSERT_TRUE(box.push_message(snapshot(4)));
  ASSERT_TRUE(box.push_message(progress(5, 10)));
  ASSERT_TRUE(box.push_message(snapshot(7)));
  ASSERT_TRUE(box.push_message(order(8, 2, "new")));
  EXPECT_LT(box.outstanding_bytes(), 1000u);
  box.sent();
  EXPECT_EQ(drain(box), (std::vector<std::string>{"reply 1", "7:snapshot", "8:order:new"}));
}

// A browser that stops reading while its snapshot is being sent is still closed once what
// waits behind it passes the bound.
TEST(Outbox, AReaderThatStopsIsStillClosed) {
  Outbox box;
  ASSERT_TRUE(box.push_message(snapshot(1)));
  (void)box.pop();
  std::uint64_t seq = 1;
  int taken = 0;
  while (box.push_message(progress(++seq, kLimit / 8)) && taken < 100) ++taken;
  EXPECT_EQ(taken, 8);  // the largest, then the bound's worth
}

}  // namespace
}  // namespace qmr::server
