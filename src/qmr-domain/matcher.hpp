// Wildcard matching of file names: "*" any run, "?" one character, "#" one digit, over
// Unicode scalar values, optionally without regard to case (full lower-case mapping).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmr::domain {

bool wildcard_match(std::string_view pattern, std::string_view name, bool ignore_case);
bool has_wildcards(std::string_view text);
std::vector<char32_t> to_match_chars(std::string_view text, bool ignore_case);

}  // namespace qmr::domain
