// Date placeholders from any text at any date-time: the first 8 bytes are the date-time in
// nanoseconds, the rest is the text. Text without "<" must come back with its "|" removed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qmr-domain/params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t ns = 0;
  const std::size_t head = std::min<std::size_t>(size, sizeof ns);
  std::memcpy(&ns, data, head);
  const std::string_view text(reinterpret_cast<const char*>(data) + head, size - head);

  qmr::LocalDateTime at{std::chrono::nanoseconds(ns)};
  const std::string result = qmr::domain::expand_params(text, at, qmr::domain::italian_date_names());
  if (text.find('<') == std::string_view::npos) {
    std::string plain(text);
    std::erase(plain, '|');
    if (result != plain) std::abort();
  }
  return 0;
}
