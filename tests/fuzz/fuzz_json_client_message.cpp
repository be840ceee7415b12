// WebSocket frames of any bytes: a ClientMessage or a placed refusal, never a crash, never a
// runaway recursion. What decodes, written again, decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "command_writer.hpp"
#include "json_fuzz_checks.hpp"
#include "qmr-server/json_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = decode_client_message(text);
  if (!message) {
    check_refusal(text, message.error());
    if (message.error().line == 0) std::abort();  // every fault of a frame is placed
    return 0;
  }
  // Decoded texts are valid UTF-8: the strict writer would throw otherwise.
  const auto again = decode_client_message(testing::client_message_text(*message));
  if (!again || *again != *message) std::abort();
  return 0;
}
