// Date placeholders in sources and destinations: <yyyy>, <MM+1>, <dd-1>, ... expanded at a
// run's date-time with the Italian date names.
#pragma once

#include <string>
#include <string_view>

#include "qmr-domain/date_names.hpp"
#include "qmr-domain/local_time.hpp"

namespace qmr::domain {

// Never fails. Shifts `at` in place; callers pass a fresh copy per text.
std::string expand_params(std::string_view text, LocalDateTime& at, const DateNames& names);

}  // namespace qmr::domain
