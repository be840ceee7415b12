// Statistics files of any bytes, read into a small job list: whatever they set is written
// back by save_stats and read again to the same times. The text of one LastExecution value
// reads back from its own rendering too.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-config/stats.hpp"
#include "qmr-test/temp_dir.hpp"

namespace {

// Made on first use, removed with all in it when the fuzzer ends.
const std::filesystem::path& folder() {
  static const qmr::test::TempDir made;
  return made.path();
}

// The engine's ids are unique (config::give_unique_ids and the commands see to it), and
// only unique ids can round-trip: two jobs of one id take their times from two sections of
// an older file without ids, but read back both from the first section of that id. "A"
// beside "a" holds the comparison of ids to their case, the empty id to the Row rule.
std::vector<qmr::config::JobEntry> jobs() {
  std::vector<qmr::config::JobEntry> list(4);
  list[0].job.id = "a";
  list[1].job.id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  list[2].job.id = "";
  list[3].job.id = "A";
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::config;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto at = parse_last_execution(bytes)) {
    const std::string text = format_last_execution(at);
    if (text != "0001-01-01 00:00:00" && parse_last_execution(text) != at) std::abort();
  }

  const auto file = folder() / "stats.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
  auto read = jobs();
  if (!apply_stats(read, file)) return 0;
  const auto again_file = folder() / "again.xml";
  if (!save_stats(read, again_file)) std::abort();
  auto again = jobs();
  if (!apply_stats(again, again_file)) std::abort();
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i].last_execution != again[i].last_execution) std::abort();
  }
  return 0;
}
