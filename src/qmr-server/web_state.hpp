// The state that every route and WebSocket session of the web server shares, and the version
// texts of the web interface. Created once by start_web_server; nothing in it changes
// afterwards except the request-id counter of the HTTP command route and the counts of open
// connections and WebSocket sessions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qmr-engine/runtime.hpp"

namespace qmr::server {

inline constexpr std::string_view kWebVersion = "prova-1";
inline constexpr std::string_view kWebVersionDate = "23/10/2026 15:05";

// HTTP commands count from 2^48 so that their ids never meet the ones a browser chooses
// (the page counts from 1).
inline constexpr std::uint64_t kFirstHttpRequestId = std::uint64_t{1} << 48;

struct WebState {
  engine::EngineSender engine_sender;
  std::optional<std::string> access_token;  // never empty; none: no token configured
  std::atomic<std::uint64_t> next_request_id{kFirstHttpRequestId};
  std::atomic<std::size_t> open_sessions{0};  // WebSocket sessions from upgrade to end (session.hpp)
  // TCP connections from accept to close, and how many may be open (web_server.hpp).
  std::atomic<std::size_t> open_connections{0};
  std::size_t connection_limit = 0;
};

}  // namespace qmr::server
