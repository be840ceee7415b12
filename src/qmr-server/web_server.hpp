// The web server: binds the listening socket on the caller's thread (so that a bad address
// or a port in use is reported before main goes on), then serves on a thread of its own.
//
// Threads: `qmr-web` builds the asynchronous runtime (an io_context), runs it on exactly two
// worker threads and waits for them. Each connection is a coroutine on a strand of its own;
// nothing waits on the engine: the host thread posts each reply and event to the strand of
// whoever asked, and a snapshot's text is written on the blocking pool (blocking.hpp).
// Nothing stops the server from outside: it runs until the process ends, and a failure of
// its runtime ends only the thread `qmr-web` (the engine runs on).
//
// Connections: at most connection_limit() are open at once, WebSocket sessions included; one
// beyond that is closed as soon as it is accepted. The engine and its runs need descriptors
// of their own (job logs, the service log, copies, FTP and HTTP sockets), and a crowd of idle
// connections must never take them: a job would then fall due, record its run and copy
// nothing, without a word in any log.
//
// Limits the server keeps for itself: a request header of at most kHeaderLimit bytes (431
// beyond); a request whose header (and body) does not arrive within kRequestTimeout closes
// its connection, and so does an idle keep-alive connection; a WebSocket, once upgraded, has
// no time-out. A request with more than one Host header is refused (400) and its connection
// closed, and so is one whose Transfer-Encoding holds any coding but a single final
// "chunked" (its length could not be known), or that is HTTP/1.0 and names any coding at
// all. A command whose client sent `Expect: 100-continue` gets "100 Continue" once its
// header has passed every check, just before its body is read.
//
//   auto handle = start_web_server(engine.sender, options);
//   if (!handle) { fputs(handle.error().c_str(), stderr); ... }
//   handle->join_handle.detach();
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "qmr-engine/runtime.hpp"
#include "qmr-server/cli.hpp"
#include "qmr-server/web_state.hpp"

namespace qmr::server {

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::string_view kDuplicateHostRefusal = "intestazione Host ripetuta";
// Descriptors left to the engine and its runs, and the most connections ever open at once.
inline constexpr std::size_t kEngineDescriptorReserve = 256;
inline constexpr std::size_t kConnectionCeiling = 4096;
// Below this many connections a page or two left open in a browser and a program polling the
// routes can already fill the server: main says so at start.
inline constexpr std::size_t kFewConnections = 64;

// The open-file limit (soft, as it is now) less the engine's reserve, at most
// kConnectionCeiling. The reserve is kEngineDescriptorReserve, but never more than half the
// limit, so that a low limit still leaves the page served:
//   limit 1024 -> 768    limit 512 -> 256    limit 256 -> 128    limit 100 -> 50
std::size_t connection_limit();
std::size_t connection_limit_for(std::size_t open_file_limit);

// The text for a connection limit below kFewConnections, or nothing: Italian for the
// console, English for the service log.
struct FewConnectionsNote {
  std::string console;
  std::string service_log;
};
std::optional<FewConnectionsNote> few_connections_note(std::size_t connections);

inline constexpr std::string_view kTransferCodingRefusal = "Transfer-Encoding non supportato";

struct WebServerHandle {
  boost::asio::ip::tcp::endpoint local_addr;  // as bound; holds the chosen port for port 0
  std::thread join_handle;                    // the thread `qmr-web`; main lets it go
};

// Errors: "server web su {address}: {system text}" when binding fails, else the system's text.
[[nodiscard]] std::expected<WebServerHandle, std::string> start_web_server(engine::EngineSender engine_sender,
                                                                           WebOptions options);

// The body of `qmr-web`: takes the bound, non-blocking listening socket (a file descriptor,
// with the address it is bound to) and runs the server until it ends.
void web_server_thread(int listener, boost::asio::ip::tcp::endpoint local, std::shared_ptr<WebState> state);

}  // namespace qmr::server
