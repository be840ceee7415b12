#include "qmr-transfer/ftp/control.hpp"

#include <optional>
#include <utility>

namespace qmr::transfer::ftp {

std::expected<void, TransferFailure> ControlChannel::send(std::string_view command) {
  // A line break inside a name or a login would let the text smuggle in a command of its
  // own; the command itself is not quoted, since it may hold the password.
  if (command.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(failure::LineBreakInCommand{});
  if (closing_pending_) {
    closing_pending_ = false;
    (void)read_reply();  // the closing reply of a data connection that was dropped
  }
  std::string line;
  line.reserve(command.size() + 2);
  line.append(command);
  line.append("\r\n");
  if (auto written = stream_.write_all(line); !written) return std::unexpected(written.error());
  return {};
}

std::expected<std::string, TransferFailure> ControlChannel::read_line() {
  for (;;) {
    if (std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      reply_bytes_ += line.size();
      if (reply_bytes_ > kMaxReplyBytes)
        return std::unexpected(failure::ResponseTooLong{kMaxReplyBytes});
      return line;
    }
    if (reply_bytes_ + buffer_.size() > kMaxReplyBytes)
      return std::unexpected(failure::ResponseTooLong{kMaxReplyBytes});
    char chunk[4096];
    auto n = stream_.read_some(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(kClosed);
    buffer_.append(chunk, *n);
  }
}

namespace {

// "ddd" followed by a blank, a "-" or the line end.
std::optional<std::pair<int, char>> reply_code(std::string_view line) {
  if (line.size() < 3) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  char mark = line.size() > 3 ? line[3] : '\n';
  if (mark != ' ' && mark != '-' && mark != '\r' && mark != '\n') return std::nullopt;
  return std::pair{code, mark};
}

}  // namespace

std::expected<Reply, TransferFailure> ControlChannel::read_reply() {
  reply_bytes_ = 0;
  stream_.restart_stall_window();
  auto first = read_line();
  if (!first) return std::unexpected(first.error());
  auto code = reply_code(*first);
  if (!code) return std::unexpected(failure::InvalidSyntax{});
  Reply reply{code->first, std::move(*first)};
  if (code->second == '-') {
    for (;;) {
      auto line = read_line();
      if (!line) return std::unexpected(line.error());
      reply.text += *line;
      auto c = reply_code(*line);
      if (c && c->first == reply.code && c->second != '-') break;
    }
  }
  // The line end that closes the reply is the protocol's, not the server's text: every
  // message made of the reply would otherwise show it written out.
  if (reply.text.ends_with('\n')) reply.text.pop_back();
  if (reply.text.ends_with('\r')) reply.text.pop_back();
  return reply;
}

std::expected<Reply, TransferFailure> ControlChannel::expect(std::initializer_list<int> accepted) {
  auto reply = read_reply();
  if (!reply) return reply;
  for (int code : accepted)
    if (reply->code == code) return reply;
  return std::unexpected(failure::InvalidResponse{reply->code, std::move(reply->text)});
}

std::expected<Reply, TransferFailure> ControlChannel::command(std::string_view command,
                                                              std::initializer_list<int> accepted) {
  if (auto sent = send(command); !sent) return std::unexpected(sent.error());
  return expect(accepted);
}

}  // namespace qmr::transfer::ftp
