// A bounded wait for what another thread or process does on its own: tests poll for it
// instead of sleeping a guessed time, and a fault shows as a failed check, never a hang.
#pragma once

#include <chrono>
#include <thread>

namespace qmr::test {

// Polls `done` every 10 ms until it holds or `limit` has passed; returns whether it held,
// asking once more at the end so a slow last step is not missed. The default limit is one
// that nothing right reaches on a machine whose every core is busy with other work.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace qmr::test
