// LIST lines of any bytes: an entry, nothing or an error text, never a crash. Tokens are
// where they say they are and hold no white space; an entry's name is a piece of the line,
// and only DOS-layout lines (a digit first) carry a time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qmr-transfer/ftp/listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::transfer::ftp;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (const Token& token : split_tokens(line)) {
    if (token.text.empty() || token.offset + token.text.size() > line.size()) std::abort();
    if (line.substr(token.offset, token.text.size()) != token.text) std::abort();
    if (token.text.find_first_of(" \t\r\n") != std::string_view::npos) std::abort();
    if (auto rest = rest_after_token(line, token); rest && rest->empty()) std::abort();
  }
  auto parsed = parse_list_line(line);
  if (!parsed || !*parsed) return 0;
  const ListEntry& entry = **parsed;
  if (line.find(entry.name) == std::string_view::npos) std::abort();
  // A DOS-layout line may still carry none, when its year is outside the date-time range.
  if (entry.time.has_value() && !(line.front() >= '0' && line.front() <= '9')) std::abort();
  return 0;
}
