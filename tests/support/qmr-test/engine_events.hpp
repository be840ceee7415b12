// The engine's events by kind, for checking which events a step pushed and in what order:
// tags(events) is {"order", "log", "job"} after a save, and log_texts(events) the messages
// of its log lines, {"USER ADDED [08:15:00] Nuovo"}.
#pragma once

#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "qmr-engine/event.hpp"

namespace qmr::test {

inline std::string tag(const engine::Event& e) {
  static constexpr const char* kTags[] = {"snapshot", "job", "job_removed", "order", "progress", "watchdog", "log"};
  static_assert(std::size(kTags) == std::variant_size_v<engine::Event>);
  return kTags[e.index()];
}

inline std::vector<std::string> tags(const engine::NumberedEvents& events) {
  std::vector<std::string> out;
  for (const auto& [seq, e] : events) out.push_back(tag(e));
  return out;
}

inline std::vector<std::string> log_texts(const engine::NumberedEvents& events) {
  std::vector<std::string> out;
  for (const auto& [seq, e] : events) {
    if (auto* log = std::get_if<engine::event::Log>(&e)) out.push_back(log->line.message);
  }
  return out;
}

}  // namespace qmr::test
