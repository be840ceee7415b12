// Parameter lines of any bytes: no argument holds a quote or more bytes than the line, and
// the arguments, each quoted and separated by a blank, split back into the same list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qmr-transfer/application.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto args = qmr::transfer::split_args(line);
  std::size_t bytes = 0;
  std::string quoted;
  for (const std::string& arg : args) {
    if (arg.find('"') != std::string::npos) std::abort();
    bytes += arg.size();
    if (!quoted.empty()) quoted += ' ';
    quoted += '"' + arg + '"';
  }
  if (bytes > line.size()) std::abort();
  if (qmr::transfer::split_args(quoted) != args) std::abort();
  return 0;
}
