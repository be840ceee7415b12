/*
 * Bounds how many connection attempts run at once per server key, using one mutex and one
 * condition variable over a map of ticket counters. acquire takes a ticket in arrival order and
 * blocks until that ticket is next and fewer than per_key_ admitted attempts are unreleased.
 * try_acquire admits only when nobody waits and there is room. A Slot keeps its owner and key and
 * gives the place back when released, moved over or destroyed; the last release of a key drops its
 * entry and wakes all waiters.
 */
#include "qmr-transfer/ftp/connect_limit.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include <fmt/format.h>

namespace qmr::transfer::ftp {

// The source is left without an owner, so its destructor releases nothing.
ConnectLimiter::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

ConnectLimiter::Slot& ConnectLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The place this slot already holds is given back first, or it would stay counted forever.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void ConnectLimiter::Slot::release() {
  // The owner is cleared before releasing, so a second release or the destructor does nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->release(key_);
}

ConnectLimiter::Slot ConnectLimiter::acquire(const std::string& key) {
  std::unique_lock lock(mutex_);
  Queue& queue = queues_[key];  // a map's elements stay where they are while others come and go
  const std::uint64_t ticket = queue.issued++;
  // Both tests are needed for first come, first served: with per_key_ 2, admitted 2 and released
  // 0, ticket 2 waits until one release drops in-flight to 1.
  turn_.wait(lock, [&] { return queue.admitted == ticket && queue.admitted - queue.released < per_key_; });
  ++queue.admitted;
  lock.unlock();
  // The next ticket may go too, when there is room.
  turn_.notify_all();
  return Slot(this, key);
}

std::optional<ConnectLimiter::Slot> ConnectLimiter::try_acquire(const std::string& key) {
  const std::lock_guard lock(mutex_);
  auto found = queues_.find(key);
  // Refuses while anyone waits (issued differs from admitted), so try_acquire never passes a
  // queued ticket.
  if (found != queues_.end() &&
      (found->second.issued != found->second.admitted || found->second.admitted - found->second.released >= per_key_))
    return std::nullopt;
  Queue& queue = found != queues_.end() ? found->second : queues_[key];
  ++queue.issued;
  ++queue.admitted;
  return Slot(this, key);
}

void ConnectLimiter::release(const std::string& key) {
  {
    const std::lock_guard lock(mutex_);
    auto found = queues_.find(key);
    if (found == queues_.end()) return;
    Queue& queue = found->second;
    ++queue.released;
    // released can equal issued only when nobody waits or is in flight, so no acquire still holds
    // a reference to this entry.
    if (queue.released == queue.issued) queues_.erase(found);
  }
  turn_.notify_all();
}

std::size_t ConnectLimiter::in_flight(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  auto found = queues_.find(key);
  return found == queues_.end() ? 0 : static_cast<std::size_t>(found->second.admitted - found->second.released);
}

std::size_t ConnectLimiter::waiting(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  auto found = queues_.find(key);
  return found == queues_.end() ? 0 : static_cast<std::size_t>(found->second.issued - found->second.admitted);
}

ConnectLimiter& connect_limiter() {
  static ConnectLimiter limiter(kMaxConnectsPerServer);
  return limiter;
}

std::string server_key(const SocketAddress& address) {
  // INET6_ADDRSTRLEN fits the text of either family.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a->sin_port));
  }
  // Any family other than AF_INET is read as IPv6.
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
}

}  // namespace qmr::transfer::ftp
