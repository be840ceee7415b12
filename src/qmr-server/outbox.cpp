#include "qmr-server/outbox.hpp"

#include <algorithm>

namespace qmr::server {

bool Outbox::push_message(OutboxItem item) {
  const std::size_t size = item.text().size();
  const std::size_t largest = sizes_.empty() ? size : std::max(size, *sizes_.rbegin());
  if (outstanding_ + size - largest > kSessionPendingLimit) return false;
  outstanding_ += size;
  sizes_.insert(size);
  ready_.push_back(std::move(item));
  return true;
}

void Outbox::push_frame(std::string text) { ready_.push_back(OutboxItem{nullptr, nullptr, std::move(text), true}); }

OutboxItem Outbox::pop() {
  OutboxItem item = std::move(ready_.front());
  ready_.pop_front();
  return item;
}

void Outbox::sent(std::size_t size) {
  // A message taken before a clear is no longer counted.
  const auto found = sizes_.find(size);
  if (found == sizes_.end()) return;
  outstanding_ -= size;
  sizes_.erase(found);
}

void Outbox::clear() {
  ready_.clear();
  sizes_.clear();
  outstanding_ = 0;
}

}  // namespace qmr::server
