// Wildcard matching of any pattern against any name: the input is the pattern, a zero byte
// and the name. A name without "#" must match itself used as a pattern, in both case modes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qmr-domain/matcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = input.find('\0');
  const std::string_view pattern = input.substr(0, zero);
  const std::string_view name = zero == std::string_view::npos ? std::string_view{} : input.substr(zero + 1);

  for (const bool ignore_case : {false, true}) {
    (void)qmr::domain::wildcard_match(pattern, name, ignore_case);
    if (!qmr::domain::wildcard_match("*", name, ignore_case)) std::abort();
    if (name.find('#') == std::string_view::npos && !qmr::domain::wildcard_match(name, name, ignore_case)) {
      std::abort();
    }
  }
  (void)qmr::domain::has_wildcards(pattern);
  return 0;
}
