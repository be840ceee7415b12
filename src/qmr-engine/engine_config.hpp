// What main hands the engine at start: where the instance's files live, the command-line
// text (with the token's value left out) and the Italian date names.
#pragma once

#include <string>

#include "qmr-config/paths.hpp"
#include "qmr-domain/date_names.hpp"

namespace qmr::engine {

struct EngineConfig {
  config::Paths paths;
  std::string command_line;
  domain::DateNames date_names;
};

}  // namespace qmr::engine
