// The web server's pool for work too long for one of the two asynchronous workers: writing
// a snapshot's text, which takes seconds for a large configuration. Nothing here waits on
// the engine: the engine's replies and events are posted to whoever asked.
//
// The pool has a fixed bound of threads and an unbounded queue behind them: a flood of
// snapshots costs queue entries, never threads, so no client can make the process run out
// of threads (which would stop the engine's next job run). One thread is made with the pool
// and kept for its life, so that a task never needs a new thread to run: a process at its
// task limit still writes its snapshots. A task that finds no idle thread starts another
// while the pool is under its bound, else it waits its turn; those others end after a while
// idle.
//
// A coroutine awaits a task with `run_blocking` and resumes on its own executor with the
// result, or with nothing when the task could not run (no thread at all could be created)
// or threw.
//
//   auto body = co_await run_blocking(pool, [snapshot] { return snapshot_text(*snapshot); });
//   if (!body) ...  // the task failed
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qmr::server {

// The work is all computing: two threads beside the two workers keep the engine and the
// runs their share of the machine however many snapshots are asked for.
inline constexpr std::size_t kBlockingThreads = 2;

class BlockingPool {
 public:
  // The task is called with true on a pool thread, or with false on the calling thread when
  // no thread could take it (it then must only report the failure).
  using Task = std::move_only_function<void(bool runs)>;

  explicit BlockingPool(std::size_t max_threads = kBlockingThreads,
                        std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(30));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Threads still busy finish their task and end; they own what they use.
  ~BlockingPool();

  void submit(Task task);

  // Threads alive now (busy or idle), never more than the bound; for tests and benchmarks.
  std::size_t threads() const;

  struct Core;  // shared with the pool's threads, which outlive a busy pool

 private:
  std::shared_ptr<Core> core_;
};

// Runs `f` on the pool; the completion (signature void(std::optional<R>)) is delivered on the
// handler's associated executor (a coroutine's own, with use_awaitable).
template <class F, class Token>
auto async_run_blocking(BlockingPool& pool, F f, Token&& token) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<Token, void(std::optional<R>)>(
      [&pool](auto handler, F fn) {
        auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        auto work = boost::asio::make_work_guard(executor);
        pool.submit([handler = std::move(handler), fn = std::move(fn), work = std::move(work)](bool runs) mutable {
          std::optional<R> result;
          if (runs) {
            try {
              result.emplace(fn());
            } catch (...) {
              // A task that throws is a failed task; its caller reports it.
            }
          }
          auto target = work.get_executor();
          boost::asio::post(target, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          work.reset();
        });
      },
      token, std::move(f));
}

// Not a coroutine itself: the task goes straight into the initiation, never into a frame.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F f) {
  return async_run_blocking(pool, std::move(f), boost::asio::use_awaitable);
}

}  // namespace qmr::server
