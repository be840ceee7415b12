// Header values from any server: Content-Length and Last-Modified. A length reads back from
// its own decimal text; a date renders as an IMF-fixdate that reads back to the same time.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "qmr-transfer/http/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::transfer;
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  if (const auto length = parse_content_length(value)) {
    if (parse_content_length(std::to_string(*length)) != length) std::abort();
  }
  if (const auto time = parse_http_date(value)) {
    using namespace std::chrono;
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto day = floor<days>(*time);
    const year_month_day ymd{day};
    const hh_mm_ss hms{*time - day};
    const std::string text =
        fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                    static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                    static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (parse_http_date(text) != time) std::abort();
  }
  return 0;
}
