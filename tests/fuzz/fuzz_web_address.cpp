// --web texts of any bytes, with and without a token. An accepted address listens on a
// loopback address unless a token is set, and its own text reads back to the same address.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "qmr-server/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::server;
  const std::string web(reinterpret_cast<const char*>(data), size);
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("t")}) {
    const auto parsed = parse_web_address(web, token);
    const auto* options = std::get_if<WebOptions>(&parsed);
    if (options == nullptr) {
      if (std::get<std::string>(parsed).empty()) std::abort();
      continue;
    }
    if (options->token != token) std::abort();
    if (!token && !options->listen_address.address().is_loopback()) std::abort();
    const auto again = parse_web_address(endpoint_text(options->listen_address), token);
    const auto* same = std::get_if<WebOptions>(&again);
    if (same == nullptr || same->listen_address != options->listen_address) std::abort();
  }
  return 0;
}
