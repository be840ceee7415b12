#include "qmr-server/blocking.hpp"

#include <system_error>
#include <thread>

#include "qmr-engine/runtime.hpp"
#include "qmr-posix/thread_name.hpp"

namespace qmr::server {

struct BlockingPool::Core {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Task> tasks;
  std::size_t waiting = 0;  // threads inside the wait
  std::size_t threads = 0;
  std::size_t max_threads = 1;
  bool stopping = false;
  std::chrono::steady_clock::duration idle_limit;
};

namespace {

void pool_thread(std::shared_ptr<BlockingPool::Core> core, bool kept);

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_limit)
    : core_(std::make_shared<Core>()) {
  core_->max_threads = max_threads == 0 ? 1 : max_threads;
  core_->idle_limit = idle_limit;
  // One thread made now and kept: a process at its task limit (a pids cgroup) has no room
  // for a new one later, and a snapshot must still be written then.
  core_->threads = 1;
  try {
    std::thread(pool_thread, core_, true).detach();
  } catch (const std::system_error&) {
    core_->threads = 0;  // none kept: submit makes them as it can
  }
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
  // A queued task beyond the waiting threads gets a new thread while the pool is under its
  // bound; at the bound it stays queued until a thread is free.
  if (core_->tasks.size() <= core_->waiting || core_->threads >= core_->max_threads) {
    lock.unlock();
    core_->ready.notify_one();
    return;
  }
  ++core_->threads;
  lock.unlock();
  try {
    std::thread(pool_thread, core_, false).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --core_->threads;
    // With threads left, they will come to the task in turn. With none, take a queued task
    // back (ours, or an equal one: any queued task is as good) and report it as failed.
    if (core_->threads == 0 && !core_->tasks.empty()) {
      Task failed = std::move(core_->tasks.back());
      core_->tasks.pop_back();
      lock.unlock();
      failed(false);
    }
  }
}

namespace {

void pool_thread(std::shared_ptr<BlockingPool::Core> core, bool kept) {
  posix::set_thread_name("qmr-web-block");
  std::unique_lock lock(core->mutex);
  const auto wanted = [&] { return !core->tasks.empty() || core->stopping; };
  for (;;) {
    if (core->tasks.empty()) {
      if (core->stopping) break;
      ++core->waiting;
      bool got = true;
      if (kept) {
        core->ready.wait(lock, wanted);
      } else {
        got = core->ready.wait_for(lock, core->idle_limit, wanted);
      }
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
