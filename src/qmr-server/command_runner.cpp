#include "qmr-server/command_runner.hpp"

#include <memory>
#include <utility>

namespace qmr::server {

boost::asio::awaitable<std::optional<engine::CommandReply>> run_command(BlockingPool& pool,
                                                                        const engine::EngineSender& sender,
                                                                        engine::ClientMessage message) {
  // The receiver is shared with the blocking task: the task may outlive this frame only if
  // the coroutine is destroyed, and then it still owns what it waits on.
  auto reply = std::make_shared<engine::Receiver<engine::CommandReply>>(sender.send_command(std::move(message)));
  // g++ 12 may destroy a non-trivial temporary inside a co_await expression twice: every
  // task and awaitable is a named local before it is awaited.
  auto wait = [reply] { return reply->recv(); };
  auto waiting = run_blocking(pool, std::move(wait));
  auto received = co_await std::move(waiting);
  if (!received || received->status != engine::RecvStatus::message) co_return std::nullopt;
  co_return std::move(*received->value);
}

boost::asio::awaitable<std::optional<engine::Subscription>> subscribe_blocking(BlockingPool& pool,
                                                                               const engine::EngineSender& sender) {
  auto subscribe = [sender] { return sender.subscribe(); };
  auto waiting = run_blocking(pool, std::move(subscribe));
  auto answer = co_await std::move(waiting);
  if (!answer || !*answer) co_return std::nullopt;
  co_return std::move(**answer);
}

}  // namespace qmr::server
