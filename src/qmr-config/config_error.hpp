// The error of the whole configuration store, apart from the XML reader so that those who
// only pass it on (the engine's commands) need not include the reader.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace qmr::config {

namespace config_error {
// An operating-system input/output failure; shown with the system's own text.
struct Io {
  std::error_code code;
  bool operator==(const Io&) const = default;
};
// A document the reader refused; shown as "xml: " followed by the message.
struct Xml {
  std::string message;
  bool operator==(const Xml&) const = default;
};
// No usable key for the stored passwords; the message names the key file.
struct Key {
  std::string message;
  bool operator==(const Key&) const = default;
};
}  // namespace config_error

// The error of the whole configuration store.
struct ConfigError {
  std::variant<config_error::Io, config_error::Xml, config_error::Key> value;

  static ConfigError io(std::error_code code) { return {config_error::Io{code}}; }
  static ConfigError xml(std::string message) { return {config_error::Xml{std::move(message)}}; }
  static ConfigError key(std::string message) { return {config_error::Key{std::move(message)}}; }
  bool is_io() const { return std::holds_alternative<config_error::Io>(value); }
  bool is_xml() const { return std::holds_alternative<config_error::Xml>(value); }
  bool operator==(const ConfigError&) const = default;
};

// The display text that reaches users: the system's text, "xml: " and the message, or the
// key file's message.
std::string to_string(const ConfigError& error);

}  // namespace qmr::config
