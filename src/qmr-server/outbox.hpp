// A WebSocket session's one queue: what it has to do next, in the order it became ready.
// Messages for the browser (event, reply and error envelopes) and the frames from it wait
// side by side; the session takes them one at a time and sends one message at a time.
//
// Nothing is dropped for a slow browser, but the bytes of the messages outstanding (queued
// or being sent) may pass the largest single message among them by kSessionPendingLimit at
// most: a browser that never reads cannot make the server grow without end, while one large
// message (a big configuration's snapshot, a huge description) is always taken. A message
// that would pass the bound is refused, and the session ends. Frames are not counted: the
// reader hands over one at a time.
//
//   Outbox box;
//   box.push_message(OutboxItem::message("{...}"));  // true: nothing else is outstanding
//   OutboxItem item = box.pop();                      // still counted while it is sent
//   box.sent(item.text().size());
#pragma once

#include <cstddef>
#include <deque>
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

  static OutboxItem message(std::string text) { return OutboxItem{nullptr, nullptr, std::move(text), false}; }
  std::string_view text() const { return shared ? std::string_view(*shared) : std::string_view(own); }
};

class Outbox {
 public:
  // False, and nothing queued, when the message would pass the bound.
  [[nodiscard]] bool push_message(OutboxItem item);
  void push_frame(std::string text);

  bool empty() const { return ready_.empty(); }
  // The oldest item; a message stays counted until `sent` with its size.
  OutboxItem pop();
  void sent(std::size_t size);
  // Drops everything, counted bytes included (the session has ended).
  void clear();
  std::size_t outstanding_bytes() const { return outstanding_; }

 private:
  std::deque<OutboxItem> ready_;      // in the order they became ready
  std::size_t outstanding_ = 0;       // bytes of the messages in `ready_` and of those being sent
  std::multiset<std::size_t> sizes_;  // the size of each of those messages
};

}  // namespace qmr::server
