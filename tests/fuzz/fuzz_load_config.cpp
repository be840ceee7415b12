// The configuration mapping on whatever the XML reader makes of any bytes: every section
// must read as jobs without failing, and a job written back and read again must be the same
// job (for start and end times below 100 hours and not negative, which the stored form
// keeps exactly). HOME points at a folder of the fuzzer's own for the password key.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "qmr-config/config.hpp"
#include "qmr-test/env_override.hpp"
#include "qmr-test/temp_dir.hpp"

namespace {

bool exact_time(std::int64_t ms) { return ms >= 0 && ms < 100LL * 3'600'000; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Both live to the fuzzer's end, when HOME is put back and the folder removed.
  static const qmr::test::TempDir home;
  static const qmr::test::EnvOverride home_env{"HOME", home.str()};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = qmr::config::parse_document(bytes);
  if (!doc) return 0;
  const qmr::config::Config config = qmr::config::config_from_document(*doc);
  for (std::size_t i = 1; i < config.jobs.size(); ++i) {
    if (config.jobs[i - 1].job.time_from > config.jobs[i].job.time_from) std::abort();
  }

  auto written = qmr::config::config_document(config.watchdog, config.jobs);
  if (!written) std::abort();
  const qmr::config::Config back = qmr::config::config_from_document(*written);
  if (back.watchdog != config.watchdog || back.jobs.size() != config.jobs.size()) std::abort();
  // A time that the stored form does not keep may also move its job in the sorted list.
  bool exact = true;
  for (const auto& entry : config.jobs) {
    if (entry.job.id.empty() || entry.job.description.empty()) std::abort();
    exact = exact && exact_time(entry.job.time_from) && exact_time(entry.job.time_to);
  }
  if (!exact) return 0;
  // A password read in the clear comes back with the protected text it was written as; that
  // text is the stored form's own, so it is left out of the comparison.
  const auto without_stored_text = [](qmr::domain::Job job) {
    for (auto& transfer : job.transfers) transfer.stored_password.clear();
    return job;
  };
  for (std::size_t i = 0; i < config.jobs.size(); ++i) {
    if (without_stored_text(config.jobs[i].job) != without_stored_text(back.jobs[i].job)) std::abort();
  }
  return 0;
}
