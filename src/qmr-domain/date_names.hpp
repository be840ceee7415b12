// The 38 Italian calendar names that the date placeholders and the job log use. main
// copies the built-in table into the engine's configuration; nothing else makes one.
#pragma once

#include <array>
#include <string>

namespace qmr::domain {

struct DateNames {
  std::array<std::string, 12> short_months;
  std::array<std::string, 12> long_months;
  std::array<std::string, 7> short_days;  // Sunday first
  std::array<std::string, 7> long_days;   // Sunday first

  bool operator==(const DateNames&) const = default;
};

// The built-in table: "gen".."dic", "gennaio".."dicembre", "dom".."sab", "domenica".."sabato".
const DateNames& italian_date_names();

}  // namespace qmr::domain
