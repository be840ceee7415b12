// What holds for every refusal of the JSON decoder, whatever the bytes: a message, and a
// position inside the text (or none at all).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "qmr-server/json_decode.hpp"

inline void check_refusal(std::string_view text, const qmr::server::DecodeError& error) {
  if (error.message.empty()) std::abort();
  if (error.line == 0) {
    if (error.column != 0) std::abort();
    if (error.category != qmr::server::DecodeCategory::Data) std::abort();  // grammar faults are placed
    return;
  }
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (error.line > feeds + 1 || error.column > text.size()) std::abort();
  if (qmr::server::to_string(error).find(" at line ") == std::string_view::npos) std::abort();
}
