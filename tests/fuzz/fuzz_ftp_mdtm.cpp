// MDTM replies of any bytes: a time only from a run of 14 digits standing as a word, and then
// one that renders back to those digits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "qmr-transfer/ftp/download.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto time = qmr::transfer::ftp::parse_mdtm_time(reply);
  if (!time) return 0;
  using namespace std::chrono;
  const auto day = floor<days>(*time);
  const year_month_day ymd{day};
  const hh_mm_ss hms{*time - day};
  const std::string digits =
      fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (digits.size() != 14 || reply.find(digits) == std::string_view::npos) std::abort();
  return 0;
}
