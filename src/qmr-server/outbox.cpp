/*
 * Keeps one browser session's outbound messages and inbound frames in a single FIFO, and tracks
 * the byte sizes of the counted messages in a multiset so the largest is always known. A snapshot
 * removes every event queued before it and is itself never counted. A newer order event strips the
 * text from older queued ones; their text is rebuilt from the newest order when each is popped. A
 * message stays counted from `push_message` through `pop` until `sent`.
 */
#include "qmr-server/outbox.hpp"

#include <algorithm>
#include <variant>

#include "qmr-server/json_encode.hpp"

namespace qmr::server {

namespace {

template <class T>
bool holds(const OutboxItem& item) {
  return item.event && std::holds_alternative<T>(item.event->event());
}

bool is_event(const OutboxItem& item) { return item.event != nullptr || item.voided.has_value(); }

}  // namespace

void Outbox::count(std::size_t size) {
  counted_bytes_ += size;
  counted_.insert(size);
}

void Outbox::uncount(std::size_t size) {
  const auto found = counted_.find(size);
  if (found == counted_.end()) return;
  counted_bytes_ -= size;
  counted_.erase(found);
}

void Outbox::void_before_snapshot() {
  std::erase_if(ready_, [&](const OutboxItem& item) {
    if (!is_event(item)) return false;
    // Voided orders were uncounted when they were voided, so only live events are subtracted here.
    if (!item.voided) uncount(item.text().size());
    return true;
  });
  newest_order_.reset();
  // The event being sent is voided as well: it is uncounted now and `sending_` is reset, so that
  // `sent` does not subtract it a second time.
  if (sending_ && sending_event_) uncount(*sending_);
  if (sending_event_) sending_.reset();
}

bool Outbox::push_message(OutboxItem item) {
  if (holds<engine::event::Snapshot>(item)) {
    void_before_snapshot();
    ready_.push_back(std::move(item));
    return true;
  }
  if (holds<engine::event::Order>(item)) {
    for (auto& queued : ready_) {
      if (!holds<engine::event::Order>(queued)) continue;
      uncount(queued.text().size());
      queued.voided = queued.event->seq();
      queued.event.reset();
      queued.shared = nullptr;
    }
    newest_order_ = item.event;
  }
  const std::size_t size = item.text().size();
  // With 10 MB already counted (largest 10 MB) and a new 20 MB message: 10 + 20 − 20 = 10 MB ≤ 16
  // MB, so the message is taken.
  const std::size_t largest = counted_.empty() ? size : std::max(size, *counted_.rbegin());
  if (counted_bytes_ + size - largest > kSessionPendingLimit) return false;
  count(size);
  ready_.push_back(std::move(item));
  return true;
}

void Outbox::push_frame(std::string text) {
  ready_.push_back(OutboxItem{nullptr, nullptr, std::move(text), true, std::nullopt});
}

OutboxItem Outbox::pop() {
  OutboxItem item = std::move(ready_.front());
  ready_.pop_front();
  if (item.frame) return item;
  sending_event_ = is_event(item);
  sending_.reset();
  if (item.voided) {
    // Voided orders always stand before the order that voided them, so `newest_order_` is still
    // set here. Their text is made and counted only now.
    item.own = event_envelope_text(*item.voided, newest_order_->event());
    count(item.own.size());
    sending_ = item.own.size();
  } else if (!holds<engine::event::Snapshot>(item)) {
    sending_ = item.text().size();
  }
  if (item.event && item.event == newest_order_) newest_order_.reset();
  return item;
}

void Outbox::sent() {
  if (sending_) uncount(*sending_);
  sending_.reset();
  sending_event_ = false;
}

void Outbox::clear() {
  ready_.clear();
  counted_.clear();
  counted_bytes_ = 0;
  sending_.reset();
  sending_event_ = false;
  newest_order_.reset();
}

}  // namespace qmr::server
