// Control-connection bytes of any kind, as a server sends them: the reply reader takes them
// through a real socket, one reply after the other, until the end or an error. Every reply
// starts with its three-digit code, a multi-line one ends on a line with the same code, and
// none is larger than the reader's bound. Each reply's text also goes through the PASV
// reader, which takes the port from its first run of six numbers.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qmr-transfer/ftp/control.hpp"
#include "qmr-transfer/ftp/data.hpp"

namespace {

bool starts_with_code(std::string_view line, int code) {
  return line.size() >= 3 && line.substr(0, 3) == fmt::format("{:03}", code);
}

// The port comes from six numbers separated by commas.
void check_pasv(std::string_view text) {
  if (qmr::transfer::ftp::parse_pasv_port(text) && std::count(text.begin(), text.end(), ',') < 5) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::transfer::ftp;
  if (size > 2 * kMaxReplyBytes) return 0;  // more than the socket buffer takes at once
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_pasv(bytes);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  int buffer = 4 * static_cast<int>(kMaxReplyBytes);
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (size > 0 && ::write(ends[0], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(ends[0]);

  ControlChannel control(Stream(ends[1], std::chrono::milliseconds(1000)));
  std::size_t read = 0;
  for (int n = 0; n < 10'000; ++n) {
    auto reply = control.read_reply();
    if (!reply) break;
    const std::string& text = reply->text;
    if (reply->code < 0 || reply->code > 999) std::abort();
    if (text.size() > kMaxReplyBytes || text.size() < 3) std::abort();
    if (!starts_with_code(text, reply->code)) std::abort();
    if (text.size() > 3 && text[3] == '-') {
      // The last line of a multi-line reply carries the code without the "-".
      const std::size_t last = text.rfind('\n', text.size() - 2);
      if (last == std::string::npos) std::abort();
      const std::string_view line = std::string_view(text).substr(last + 1);
      if (!starts_with_code(line, reply->code) || (line.size() > 3 && line[3] == '-')) std::abort();
    }
    read += text.size();
    if (read > size) std::abort();  // every reply is made of bytes the server sent
    check_pasv(text);
  }
  return 0;
}
