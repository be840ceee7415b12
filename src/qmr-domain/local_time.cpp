#include "qmr-domain/local_time.hpp"

#include <ctime>

namespace qmr {

LocalDateTime local_now() {
  // localtime_r instead of std::chrono::current_zone(): libstdc++ 12 has no tzdb.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  using namespace std::chrono;
  const auto offset = seconds(tm.tm_gmtoff);
  return LocalDateTime(duration_cast<nanoseconds>(seconds(ts.tv_sec) + offset) + nanoseconds(ts.tv_nsec));
}

}  // namespace qmr
