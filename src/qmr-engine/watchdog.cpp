#include "qmr-engine/watchdog.hpp"

namespace qmr::engine {

WatchdogClient::WatchdogClient(std::string instance, std::string command_line, std::string version)
    : instance_(std::move(instance)), command_line_(std::move(command_line)), version_(std::move(version)) {}

void WatchdogClient::apply(const config::WatchdogSettings& settings) { settings_ = settings; }

void WatchdogClient::tick(std::chrono::steady_clock::time_point, std::string_view) {}

void WatchdogClient::queue(std::string_view command_text) {
  if (active()) queued_.emplace_back(command_text);
}

void WatchdogClient::send_exit() {}

}  // namespace qmr::engine
