// The settings of the optional UDP watchdog, as the configuration file keeps them.
#pragma once

#include <cstdint>
#include <string>

namespace qmr::config {

struct WatchdogSettings {
  bool enabled = false;
  std::string address;
  std::uint16_t port = 0;
  std::uint64_t interval = 2000;  // ms between two status datagrams
  std::string label;

  bool operator==(const WatchdogSettings&) const = default;
};

}  // namespace qmr::config
