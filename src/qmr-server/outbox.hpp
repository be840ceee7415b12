// A WebSocket session's one queue: what it has to do next, in the order it became ready.
// Messages for the browser (event, reply and error envelopes) and the frames from it wait
// side by side; the session takes them one at a time and sends one message at a time.
//
// Nothing is dropped for a slow browser that reads, while one that stops reading cannot make
// the server grow without end: the bytes of the messages outstanding (queued or being sent)
// that count may pass the largest of them by kSessionPendingLimit at most, so one large
// message (a huge description, a large profile) is always taken. What counts is what the
// browser has still to take beyond the newest snapshot: a snapshot is the whole state, taken
// whatever its size (a configuration of 20,000 jobs makes one of 41 MB), and what stands
// before it is made void by it. A message that would pass the bound is refused, and the
// session ends. Frames are not counted: the reader hands over one at a time.
//
// An event that a later one makes void is not kept twice:
// - a snapshot voids every event queued before it, which is dropped (the page takes a
//   snapshot whatever its number, and starts counting from it); replies stay;
// - an order event (the list of every job's id) voids an older one still queued, which keeps
//   its place and number but not its text: it goes out with the newer list, made as it is
//   sent, and counts nothing until then. (Every save queues one such list of all ids.)
//
//   Outbox box;
//   box.push_message(OutboxItem::message("{...}"));  // true: nothing else is outstanding
//   OutboxItem item = box.pop();                      // still counted while it is sent
//   box.sent();
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "qmr-engine/runtime.hpp"

namespace qmr::server {

inline constexpr std::size_t kSessionPendingLimit = 16 * 1024 * 1024;

struct OutboxItem {
  engine::SharedEvent event;            // an event: its shared text goes out
  const std::string* shared = nullptr;  // that text (held alive by `event`)
  std::string own;                      // a reply or error envelope, or the frame's text
  bool frame = false;                   // a frame from the browser, waiting to be read
  std::optional<std::uint64_t> voided;  // an order event's number, made void by a newer one

  static OutboxItem message(std::string text) {
    return OutboxItem{nullptr, nullptr, std::move(text), false, std::nullopt};
  }
  std::string_view text() const { return shared ? std::string_view(*shared) : std::string_view(own); }
};

class Outbox {
 public:
  // False, and nothing queued, when the message would pass the bound.
  [[nodiscard]] bool push_message(OutboxItem item);
  void push_frame(std::string text);

  bool empty() const { return ready_.empty(); }
  // The oldest item, its text made when it is a voided order; a message stays counted until
  // `sent`.
  OutboxItem pop();
  // The message last taken has gone out.
  void sent();
  // Drops everything, counted bytes included (the session has ended).
  void clear();
  std::size_t outstanding_bytes() const { return counted_bytes_; }

 private:
  void count(std::size_t size);
  void uncount(std::size_t size);
  void void_before_snapshot();

  std::deque<OutboxItem> ready_;        // in the order they became ready
  std::size_t counted_bytes_ = 0;       // bytes of the messages that count, queued or being sent
  std::multiset<std::size_t> counted_;  // the size of each of those
  std::optional<std::size_t> sending_;  // the counted size of the message being sent
  bool sending_event_ = false;          // that message is an event
  engine::SharedEvent newest_order_;    // the list that voided orders go out with
};

}  // namespace qmr::server
