// Job logs of any bytes: the runs are pieces of the text without the separator, in order;
// the newest-first view holds the same runs reversed; a separator at the end changes no
// failure verdict and an empty last run has none. What a trim keeps is exactly the last runs.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-domain/text.hpp"
#include "qmr-engine/joblog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view separator = run_separator();

  const auto runs = split_runs(text);
  const char* after_last = text.data();
  for (const std::string_view run : runs) {
    if (run.empty() || run.data() < after_last || run.data() + run.size() > text.data() + text.size()) std::abort();
    if (run.find(separator) != std::string_view::npos) std::abort();
    after_last = run.data() + run.size();
  }

  const std::string newest = job_log_newest_first(text);
  auto reversed = split_runs(newest);
  std::reverse(reversed.begin(), reversed.end());
  if (reversed != runs) std::abort();  // compares the texts

  const std::string closed = std::string(text) + std::string(separator);
  if (last_run_failed(closed) != last_run_failed(text)) std::abort();
  if (last_run_failed(closed + "run without a result")) std::abort();

  // What a trim keeps: exactly the last runs of the log read as UTF-8, each closed by the
  // separator. Worked out in memory, so that every input gets it at the readers' pace.
  const std::string kept = job_log_kept_runs(text);
  const std::string lossy = qmr::domain::utf8_lossy(text);
  auto all = split_runs(lossy);
  if (all.size() > kJobLogKeptRuns) all.erase(all.begin(), all.end() - kJobLogKeptRuns);
  if (split_runs(kept) != all) std::abort();
  if (!kept.empty() && !kept.ends_with(separator)) std::abort();
  return 0;
}
