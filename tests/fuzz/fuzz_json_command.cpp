// Command request bodies of any bytes: a Command or a refusal, never a crash. Only faults
// of a command's held members lack a position. What decodes, written again, decodes to the
// same command.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "command_writer.hpp"
#include "json_fuzz_checks.hpp"
#include "qmr-server/json_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::server;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto command = decode_command(body);
  if (!command) {
    check_refusal(body, command.error());
    if (command.error().line == 0 && !command.error().path.empty()) std::abort();
    return 0;
  }
  const auto again = decode_command(testing::command_text(*command));
  if (!again || *again != *command) std::abort();
  return 0;
}
