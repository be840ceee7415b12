// Unbounded multi-producer channels between threads: any number of senders, one receiver,
// sending never blocks. A send fails only when the receiver is gone; a receive reports
// disconnected only when every sender is gone and nothing is queued. The receiver waits
// without limit, until a deadline, or not at all, and always takes a queued message first,
// even when the deadline has already passed.
//
// A WeakSender, handed out by the receiver, sends like a Sender but does not count among
// the senders: a thread that only wakes the receiver up (a run thread telling the host
// loop that it ended) must not keep the receiver's loop from seeing disconnected.
//
//   auto [tx, rx] = make_channel<int>();
//   tx.send(1);                        // true
//   rx.recv_until(deadline);           // RecvResult with value 1
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qmr::engine {

enum class RecvStatus { message, timeout, disconnected };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::disconnected;
  std::optional<T> value;  // set when status is message
};

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

// False when the receiver is gone; the value is then dropped.
template <class T>
bool push(ChannelCore<T>& core, T value) {
  {
    std::lock_guard lock(core.mutex);
    if (!core.receiver_alive) return false;
    core.queue.push_back(std::move(value));
  }
  core.ready.notify_one();
  return true;
}
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (or this sender is empty); the value is then dropped.
  bool send(T value) const { return core_ && detail::push(*core_, std::move(value)); }

  bool valid() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // False when the receiver is gone (or this sender is empty); the value is then dropped.
  bool send(T value) const { return core_ && detail::push(*core_, std::move(value)); }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits without limit.
  RecvResult<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  // Waits until the deadline; a queued message is taken even when the deadline has passed.
  template <class Clock, class Duration>
  RecvResult<T> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_until(lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Looks without waiting.
  RecvResult<T> try_recv() {
    std::unique_lock lock(core_->mutex);
    return take(lock);
  }

  // Everything queued at this moment, in order, without waiting; what is sent after it
  // waits for the next call. A receiver that empties the queue this way has a bounded
  // amount of work however fast the senders go on sending.
  std::deque<T> take_queued() {
    std::deque<T> taken;
    const std::lock_guard lock(core_->mutex);
    taken.swap(core_->queue);
    return taken;
  }

  bool valid() const { return core_ != nullptr; }

  // A sender into this channel that does not keep it open (see above).
  WeakSender<T> weak_sender() const { return WeakSender<T>(core_); }

 private:
  RecvResult<T> take(std::unique_lock<std::mutex>&) {
    if (!core_->queue.empty()) {
      RecvResult<T> result{RecvStatus::message, std::move(core_->queue.front())};
      core_->queue.pop_front();
      return result;
    }
    return {core_->senders == 0 ? RecvStatus::disconnected : RecvStatus::timeout, std::nullopt};
  }

  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      // Queued messages die with the receiver: their reply senders are released, so the
      // askers waiting on them see disconnected.
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace qmr::engine
