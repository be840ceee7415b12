#include "qmr-server/web_server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/fatal.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-posix/files.hpp"
#include "qmr-posix/thread_name.hpp"
#include "qmr-server/blocking.hpp"
#include "qmr-server/http_header.hpp"
#include "qmr-server/routes.hpp"
#include "qmr-server/session.hpp"

namespace qmr::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kListenBacklog = 1024;

using posix::system_text;

// `http10_keep_alive`: an HTTP/1.0 client that asked to keep the connection must be told that
// it is kept, or it waits for the end of the connection to find the end of the answer.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, const Response& response, bool head,
                                     bool http10_keep_alive = false) {
  http::response<http::span_body<const char>> message{response.status, 11};
  for (const auto& [field, value] : response.headers) message.insert(field, value);
  std::string_view body = response.body_view();
  message.content_length(body.size());
  // HEAD gets the GET answer's headers, its length included, and no body.
  if (!head) message.body() = beast::span<const char>(body.data(), body.size());
  message.keep_alive(!response.close);
  if (http10_keep_alive && !response.close) message.set(http::field::connection, "keep-alive");
  stream.expires_after(kRequestTimeout);
  auto [ec, size] = co_await http::async_write(stream, message, use_tuple);
  co_return !ec;
}

// RFC 9112 section 6.3: a request body's length is known only when its last transfer coding
// is "chunked", and this server decodes no other coding. A request with any other coding
// (identity, gzip, chunked not last) has no length we could trust: its bytes must never be
// read as the next request, so it is refused and its connection closed. Every
// Transfer-Encoding header counts, as one list; empty list elements count for nothing.
// HTTP/1.0 has no transfer codings at all (RFC 9112 section 6.1): a 1.0 request that names
// one is framed by someone who reads it otherwise than we would, whatever it names.
bool transfer_coding_refused(const http::request_header<>& request) {
  if (request.version() < 11 && request.count(http::field::transfer_encoding) > 0) return true;
  bool chunked = false;
  return any_list_element(request, http::field::transfer_encoding, [&chunked](std::string_view coding) {
    if (chunked || !domain::equal_ignoring_ascii_case(coding, "chunked")) return true;
    chunked = true;
    return false;
  });
}

// The answer to a request header that could not be read: 431 past kHeaderLimit, 400 for
// one that is not HTTP; nothing when the client went away or stopped in the middle.
std::optional<http::status> unreadable_header_status(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

asio::awaitable<void> drain(beast::tcp_stream& stream) {
  static constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
  std::vector<char> sink(64 * 1024);
  std::size_t taken = 0;
  stream.expires_after(std::chrono::seconds(2));
  while (taken < kDrainLimit) {
    auto [ec, size] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    taken += size;
  }
}

// One of the connection_limit() places, held from the accept to the connection's end.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<WebState> state) : state_(std::move(state)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (state_) state_->open_connections.fetch_sub(1);
  }

 private:
  std::shared_ptr<WebState> state_;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<WebState> state, BlockingPool& pool,
                                       [[maybe_unused]] ConnectionSlot slot) {  // held by the frame to the end
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the command route sets its own limit on its body
    // The time-out covers a request that never completes and an idle kept-alive connection.
    stream.expires_after(kRequestTimeout);
    auto [ec, size] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) {
      if (auto status = unreadable_header_status(ec)) {
        Response response = empty_response(*status);
        response.close = true;
        co_await write_response(stream, response, false);
      }
      co_return;
    }

    const bool head = parser.get().method() == http::verb::head;
    bool close = !parser.get().keep_alive();
    const bool http10_keep_alive = !close && parser.get().version() == 10;
    bool body_left = !parser.is_done();
    // Two Host headers leave the request's authority open to reading: the loopback check must
    // not pick one while something in front of us picked the other.
    Routing routing;
    if (parser.get().count(http::field::host) > 1) {
      routing.answer = text_response(http::status::bad_request, kDuplicateHostRefusal);
      close = true;
    } else if (transfer_coding_refused(parser.get())) {
      routing.answer = text_response(http::status::bad_request, kTransferCodingRefusal);
      close = true;
      body_left = true;  // whatever follows the header is unread: drained, never run
    } else {
      routing = route_request(*state, parser.get());
    }
    Response response;
    if (!routing.route) {
      response = std::move(routing.answer);
    } else {
      Exchange exchange{stream, buffer, parser, state, pool, serve_ws, body_left};
      auto serving = (*routing.route)(exchange);
      auto served = co_await std::move(serving);
      if (!served) co_return;  // the route has taken the connection over and ended it
      response = std::move(*served);
      body_left = exchange.body_left;
    }
    // A body nobody read would be taken for the next request: such a connection ends here.
    if (body_left || close) response.close = true;
    if (!co_await write_response(stream, response, head, http10_keep_alive) || response.close) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Closing with unread bytes pending would reset the connection and could destroy the
      // answer before the client reads it: take what the client is still sending, briefly.
      if (body_left) co_await drain(stream);
      co_return;
    }
  }
}

asio::awaitable<void> serve_web(asio::io_context& io, int listener, tcp::endpoint local,
                                std::shared_ptr<WebState> state, BlockingPool& pool) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(local.protocol(), listener, ec);
  if (ec) throw Fatal(fmt::format("web listener: {}", ec.message()));
  asio::steady_timer pause(io);
  for (;;) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_tuple);
    if (accept_ec) {
      if (accept_ec == asio::error::connection_refused || accept_ec == asio::error::connection_reset ||
          accept_ec == asio::error::connection_aborted)
        continue;
      // Out of descriptors or memory: give the system a moment rather than spin.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (state->open_connections.fetch_add(1) >= state->connection_limit) {
      state->open_connections.fetch_sub(1);
      beast::error_code ignored;
      socket.close(ignored);  // at once: its descriptor belongs to the engine's reserve
      continue;
    }
    ConnectionSlot slot(state);
    auto executor = socket.get_executor();
    tcp::socket connection(std::move(socket));
    asio::co_spawn(executor, serve_connection(std::move(connection), state, pool, std::move(slot)), asio::detached);
  }
}

}  // namespace

void web_server_thread(int listener, tcp::endpoint local, std::shared_ptr<WebState> state) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(2);
  } catch (const std::exception& e) {
    posix::Fd(listener).reset();  // the runtime that would own it never came
    throw Fatal(fmt::format("web runtime: {}", e.what()));
  }
  BlockingPool pool;
  std::exception_ptr failure;
  asio::co_spawn(*io, serve_web(*io, listener, local, state, pool), [&](std::exception_ptr e) {
    failure = e;
    io->stop();
  });
  std::vector<std::thread> workers;
  try {
    for (int i = 0; i < 2; ++i) {
      workers.emplace_back([&io] {
        posix::set_thread_name("qmr-web-worker");
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& e) {
            // A handler that throws loses its connection; the server goes on.
            std::fprintf(stderr, "web server: %s\n", e.what());
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    io->stop();
    for (auto& worker : workers) worker.join();
    throw Fatal(fmt::format("web runtime: {}", e.code().message()));
  }
  for (auto& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
}

std::size_t connection_limit_for(std::size_t open_file_limit) {
  const std::size_t reserve = std::min(kEngineDescriptorReserve, open_file_limit / 2);
  return std::min(open_file_limit - reserve, kConnectionCeiling);
}

std::size_t connection_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 2 * kConnectionCeiling) return kConnectionCeiling;
  return connection_limit_for(static_cast<std::size_t>(limit.rlim_cur));
}

std::optional<FewConnectionsNote> few_connections_note(std::size_t connections) {
  if (connections >= kFewConnections) return std::nullopt;
  return FewConnectionsNote{
      fmt::format("Limite di file aperti basso: l'interfaccia web accetta al più {} connessioni alla volta",
                  connections),
      fmt::format("OPEN FILE LIMIT LOW: AT MOST {} WEB CONNECTIONS", connections)};
}

std::expected<WebServerHandle, std::string> start_web_server(engine::EngineSender engine_sender, WebOptions options) {
  const tcp::endpoint& address = options.listen_address;
  auto bind_failure = [&](int error) {
    return std::unexpected(fmt::format("server web su {}: {}", endpoint_text(address), system_text(error)));
  };
  posix::Fd listener(::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return bind_failure(errno);
  // As a restarted server must be able to bind while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.get(), address.data(), static_cast<socklen_t>(address.size())) != 0 ||
      ::listen(listener.get(), kListenBacklog) != 0) {
    int error = errno;
    return bind_failure(error);
  }
  int flags = ::fcntl(listener.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    int error = errno;
    return std::unexpected(system_text(error));
  }
  tcp::endpoint local;
  socklen_t length = static_cast<socklen_t>(local.capacity());
  if (::getsockname(listener.get(), local.data(), &length) != 0) {
    int error = errno;
    return std::unexpected(system_text(error));
  }
  local.resize(length);

  auto state = std::make_shared<WebState>();
  state->engine_sender = std::move(engine_sender);
  state->access_token = std::move(options.token);
  state->connection_limit = connection_limit();  // main has raised the limit by now

  WebServerHandle handle{local, {}};
  try {
    handle.join_handle = std::thread([listener = listener.get(), local, state] {
      posix::set_thread_name("qmr-web");
      try {
        web_server_thread(listener, local, state);
      } catch (const std::exception& e) {
        // Ends this thread only: the engine runs on without a web interface.
        std::fprintf(stderr, "%s\n", e.what());
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  // The thread owns the listener now.
  (void)listener.release();
  return handle;
}

}  // namespace qmr::server
