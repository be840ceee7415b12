/*
 * Turns the engine's callback replies into awaitables. await_engine starts an Asio operation whose
 * initiation gives the caller's hand_over an engine::Completion. run_command and take_snapshot
 * differ only in what they hand the EngineSender. When the engine calls the completion, it only
 * posts the value to the coroutine's associated executor.
 */
#include "qmr-server/command_runner.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qmr::server {

namespace asio = boost::asio;

namespace {

// Starts `hand_over(completion)` and resumes the awaiting coroutine on its own executor with
// what the completion receives; the host thread only posts.
template <class T, class HandOver>
asio::awaitable<std::optional<T>> await_engine(HandOver hand_over) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
      [](auto handler, HandOver start) {
        // The guard is taken before the hand-over, so the executor's context keeps outstanding
        // work while the engine holds the request; system_executor is used only when the handler
        // has no executor of its own.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, asio::system_executor()));
        start(engine::Completion<T>(
            [handler = std::move(handler), work = std::move(work)](std::optional<T> value) mutable {
              auto target = work.get_executor();
              asio::post(target, [handler = std::move(handler), value = std::move(value)]() mutable {
                std::move(handler)(std::move(value));
              });
              // The guard is released only after the handler has been posted.
              work.reset();
            }));
      },
      asio::use_awaitable, std::move(hand_over));
}

}  // namespace

asio::awaitable<std::optional<engine::CommandReply>> run_command(const engine::EngineSender& sender,
                                                                 engine::ClientMessage message) {
  // Not a coroutine itself: the message goes straight into the initiation, never into a frame.
  return await_engine<engine::CommandReply>(
      [sender, message = std::move(message)](engine::Completion<engine::CommandReply> reply) mutable {
        // The lambda holds its own copy of the sender and the moved message, so neither depends on
        // the caller's arguments.
        sender.send_command(std::move(message), std::move(reply));
      });
}

asio::awaitable<std::optional<std::shared_ptr<const engine::Snapshot>>> take_snapshot(
    const engine::EngineSender& sender) {
  return await_engine<std::shared_ptr<const engine::Snapshot>>(
      [sender](engine::Completion<std::shared_ptr<const engine::Snapshot>> reply) {
        sender.take_snapshot(std::move(reply));
      });
}

}  // namespace qmr::server
