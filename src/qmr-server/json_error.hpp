// The refusal of the JSON decoder (json_decode.hpp), on its own so that the decoder's
// reader, below the entry points, records its faults in this form without including them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qmr::server {

enum class DecodeCategory : std::uint8_t {
  Syntax,  // not one well-formed JSON value: early end, bad token, too deep, text after it
  Data,    // well-formed JSON that does not fit the protocol's values
};

struct DecodeError {
  DecodeCategory category = DecodeCategory::Syntax;
  std::string message;
  std::size_t line = 0;    // from 1; 0 when the fault carries no position
  std::size_t column = 0;  // bytes after the last line feed; 0 with line 0
  // Only from decode_command: the member at fault, names joined by ".", list positions as
  // "[n]" ("cmd", "job", "[0]", "id[2][0]"); empty when the fault is not inside a member
  // or the decoder cannot tell which.
  std::string path;

  bool operator==(const DecodeError&) const = default;
};

}  // namespace qmr::server
