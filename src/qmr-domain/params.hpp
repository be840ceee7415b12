// Date placeholders in sources and destinations: <yyyy>, <MM+1>, <dd-1>, ... expanded at a
// run's date-time with the Italian date names.
//
//   at 2026-03-31 14:05:09
//   "F<yyyy><MM><dd>.txt"  -> "F20260331.txt"
//   "<MM+1><dd>"           -> "0430"   (the day is lowered to the last of April)
//   "<dd>|<dd+1>"          -> "3101"   (each "|" part renders before the next one shifts)
//
// A shift whose result leaves the range of LocalDateTime (years 1677 to 2262) is not made.
#pragma once

#include <string>
#include <string_view>

#include "qmr-domain/date_names.hpp"
#include "qmr-domain/local_time.hpp"

namespace qmr::domain {

// Never fails. Shifts `at` in place; callers pass a fresh copy per text.
std::string expand_params(std::string_view text, LocalDateTime& at, const DateNames& names);

}  // namespace qmr::domain
