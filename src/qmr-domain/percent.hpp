// Percent escapes in texts from outside (URLs, query strings), decoded to valid text.
#pragma once

#include <string>
#include <string_view>

namespace qmr::domain {

// "%" and two hexadecimal digits (either case) become that byte; anything else, a "%"
// without two digits after it included, stays as it is. The bytes are then read as UTF-8,
// each ill-formed subpart becoming U+FFFD.
std::string percent_decode(std::string_view text);

// The same for a name or value of application/x-www-form-urlencoded, where a "+" is a blank.
std::string form_decode(std::string_view text);

}  // namespace qmr::domain
