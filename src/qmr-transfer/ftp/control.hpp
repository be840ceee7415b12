// The control connection of the FTP client: a command out as one line (never one that holds a
// line break), a reply in (one line or many, at most kMaxReplyBytes, each within the stream's
// stall window) and the test of its code. A data connection dropped before its closing reply
// leaves that reply to be set aside before the next command. The login (login.hpp) and the
// logged-in connection (data.hpp) talk to the server through it.
//
// Its failures (transfer_failure.hpp), beside the stream's (tls_stream.hpp):
//   failure::InvalidResponse      a reply code the step does not accept
//   failure::InvalidSyntax        a reply that is no reply
//   failure::ResponseTooLong      more than kMaxReplyBytes
//   failure::LineBreakInCommand   a command that holds a line break
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "qmr-transfer/ftp/tls_stream.hpp"

namespace qmr::transfer::ftp {

// The most a server can make us hold of one reply (all its lines).
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

struct Reply {
  int code = 0;
  std::string text;  // every line as received, each with its code; the last without its line end
};

// The control connection: commands out, replies in.
class ControlChannel {
 public:
  ControlChannel() = default;
  explicit ControlChannel(Stream stream) : stream_(std::move(stream)) {}

  Stream& stream() { return stream_; }
  [[nodiscard]] std::expected<void, TransferFailure> send(std::string_view command);
  [[nodiscard]] std::expected<Reply, TransferFailure> read_reply();
  // The reply must carry one of `accepted`, else failure::InvalidResponse.
  [[nodiscard]] std::expected<Reply, TransferFailure> expect(std::initializer_list<int> accepted);
  [[nodiscard]] std::expected<Reply, TransferFailure> command(std::string_view command,
                                                              std::initializer_list<int> accepted);
  // A data connection was dropped before its closing reply: that reply is read and set
  // aside before the next command, so that it is not taken for the answer to it.
  void expect_stray_reply() { closing_pending_ = true; }

 private:
  [[nodiscard]] std::expected<std::string, TransferFailure> read_line();

  Stream stream_;
  std::string buffer_;
  std::size_t reply_bytes_ = 0;
  bool closing_pending_ = false;
};

}  // namespace qmr::transfer::ftp
