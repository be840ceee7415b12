/*
 * Maps a configuration error to its display text by testing each variant case in turn.
 */
#include "qmr-config/config_error.hpp"

namespace qmr::config {

std::string to_string(const ConfigError& error) {
  if (const auto* io = std::get_if<config_error::Io>(&error.value)) return io->code.message();
  if (const auto* key = std::get_if<config_error::Key>(&error.value)) return key->message;
  // Only Xml remains here, so std::get cannot throw.
  return "xml: " + std::get<config_error::Xml>(error.value).message;
}

}  // namespace qmr::config
