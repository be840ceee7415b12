// Date placeholders in sources and destinations: <yyyy>, <MM+1>, <dd-1>, ... expanded at a
// run's date-time with the Italian date names.
//
//   at 2026-03-31 14:05:09
//   "F<yyyy><MM><dd>.txt"  -> "F20260331.txt"
//   "<MM+1><dd>"           -> "0430"   (the day is lowered to the last of April)
//   "<dd>|<dd+1>"          -> "3101"   (each "|" part renders before the next one shifts)
//
// Shifts reach every date-time from 0001-01-01 00:00:00 to 9999-12-31 23:59:59.999, and the
// text is rendered from there; a shift whose result would leave that range is not made:
//   "<yyyy+1000>"           -> "3026"
//   "<yyyy-2026>"           -> "2026"   (there is no year 0)
//   "<dd+100000000000>"     -> "31"
// The caller's date-time is a LocalDateTime, which holds only the years 1677 to 2262: it
// takes the shifted date-time when it can hold it, and keeps its own value otherwise.
#pragma once

#include <string>
#include <string_view>

#include "qmr-domain/date_names.hpp"
#include "qmr-domain/local_time.hpp"

namespace qmr::domain {

// Never fails. Shifts `at` in place (see above); callers pass a fresh copy per text.
std::string expand_params(std::string_view text, LocalDateTime& at, const DateNames& names);

}  // namespace qmr::domain
