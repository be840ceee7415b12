// What main hands the engine at start: where the instance's files live, the command-line
// text (with the token's value left out) and the Italian date names; and the two things a
// test may give in place of the real ones, since it cannot wait for real transfers or real
// minutes: how runs carry out their transfers and the monotonic clock retries are booked by.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qmr-config/paths.hpp"
#include "qmr-domain/date_names.hpp"
#include "qmr-engine/run.hpp"

namespace qmr::engine {

// The longest one tick spends starting due jobs (by the steady clock), past its first start.
// A burst of a thousand starts goes on at the next tick, which judges the schedule again from
// where this one did, so that the commands and snapshots queued meanwhile are served between
// its slices.
inline constexpr std::chrono::milliseconds kTickStartBudget{200};

struct EngineConfig {
  config::Paths paths;
  std::string command_line;
  domain::DateNames date_names;
  // How run threads carry out their transfers: run_transfer when none is given.
  TransferRunner transfer_runner = nullptr;
  // The monotonic clock that books retries from a run's end: steady_clock when none is given.
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock = nullptr;
  // The longest one tick spends starting due jobs (kTickStartBudget; tests shorten it).
  std::chrono::nanoseconds tick_start_budget = kTickStartBudget;
  // What main has to say about how the process was started, written to the service log
  // after its START line.
  std::vector<std::string> start_notes = {};
};

}  // namespace qmr::engine
