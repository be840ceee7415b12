#include "qmr-server/blocking.hpp"

#include <system_error>
#include <thread>

#include "qmr-engine/runtime.hpp"

namespace qmr::server {

struct BlockingPool::Core {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Task> tasks;
  std::size_t waiting = 0;  // threads inside the wait
  std::size_t threads = 0;
  bool stopping = false;
  std::chrono::steady_clock::duration idle_limit;
};

namespace {

void pool_thread(std::shared_ptr<BlockingPool::Core> core);

}  // namespace

BlockingPool::BlockingPool(std::chrono::steady_clock::duration idle_limit) : core_(std::make_shared<Core>()) {
  core_->idle_limit = idle_limit;
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->ready.notify_all();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(core_->mutex);
  return core_->threads;
}

void BlockingPool::submit(Task task) {
  std::unique_lock lock(core_->mutex);
  core_->tasks.push_back(std::move(task));
  // Every queued task needs a thread of its own that is waiting for work; when there are
  // fewer waiting threads than tasks, one more thread is started.
  if (core_->tasks.size() <= core_->waiting) {
    lock.unlock();
    core_->ready.notify_one();
    return;
  }
  ++core_->threads;
  lock.unlock();
  try {
    std::thread(pool_thread, core_).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --core_->threads;
    // Take a queued task back (ours, or an equal one: any queued task is as good) and
    // report it as failed, unless a waiting thread can still take it.
    if (core_->tasks.size() > core_->waiting) {
      Task failed = std::move(core_->tasks.back());
      core_->tasks.pop_back();
      lock.unlock();
      failed(false);
    }
  }
}

namespace {

void pool_thread(std::shared_ptr<BlockingPool::Core> core) {
  engine::set_thread_name("qmr-web-block");
  std::unique_lock lock(core->mutex);
  for (;;) {
    if (core->tasks.empty()) {
      if (core->stopping) break;
      ++core->waiting;
      bool got = core->ready.wait_for(lock, core->idle_limit, [&] { return !core->tasks.empty() || core->stopping; });
      --core->waiting;
      if (!got) break;  // idle too long
      continue;
    }
    BlockingPool::Task task = std::move(core->tasks.front());
    core->tasks.pop_front();
    lock.unlock();
    task(true);
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
  }
  --core->threads;
}

}  // namespace

}  // namespace qmr::server
