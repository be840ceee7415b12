// The one reading of a port number, shared by every reader of host and port: the --web
// address and the Host and Origin checks (qmr-server/authority.hpp) and every URL
// (url.hpp).
//
//   An optional leading "+", then one or more digits "0" to "9" (leading zeros allowed, any
//   number of them), with a value from 0 to 65535. Anything else is no port: the empty text,
//   a lone "+", a "-", a blank, any other character, a value over 65535.
//
//   parse_port("8090")        // 8090
//   parse_port("+8090")       // 8090
//   parse_port("0000008090")  // 8090
//   parse_port("65536")       // nothing
//   parse_port("-1")          // nothing
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qmr::domain {

inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // stops before any overflow, however long the text
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace qmr::domain
