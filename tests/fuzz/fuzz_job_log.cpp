// Job logs of any bytes: the runs are pieces of the text without the separator, in order;
// the newest-first view holds the same runs reversed; a separator at the end changes no
// failure verdict and an empty last run has none. The trim of a log past its bound (the
// input repeated until it is) keeps exactly the last runs.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-domain/text.hpp"
#include "qmr-engine/joblog.hpp"
#include "qmr-test/temp_dir.hpp"

namespace {

// Made on first use, removed with all in it when the fuzzer ends.
const std::filesystem::path& folder() {
  static const qmr::test::TempDir made;
  return made.path();
}

}  // namespace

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

  // The trim reads and writes some 50 KB each time: only for a quarter of the inputs (those
  // whose first byte is a multiple of 4), so that the readers above get most of the run.
  if (size == 0 || data[0] % 4 != 0) return 0;
  std::string log;
  while (log.size() <= kJobLogTrimSize) log.append(text);
  const auto file = folder() / "job.txt";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << log;
  if (!trim_job_log(file)) std::abort();
  std::ifstream in(file, std::ios::binary);
  const std::string trimmed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string lossy = qmr::domain::utf8_lossy(log);
  auto all = split_runs(lossy);
  if (all.size() > kJobLogKeptRuns) all.erase(all.begin(), all.end() - kJobLogKeptRuns);
  if (split_runs(trimmed) != all) std::abort();
  return 0;
}
