// What the engine's tests share: a fresh folder under the system temporary folder
// (removed with everything in it), whole-file reads and writes, and local date-times.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "../support/read_file.hpp"
#include "../support/temp_dir.hpp"
#include "qmr-domain/local_time.hpp"

namespace qmr::engine::test {

using qmr::test::read_file;
using qmr::test::TempDir;

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// 2026-01-05 14:30:00.012 is local_at(2026, 1, 5, 14, 30, 0, 12).
inline LocalDateTime local_at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, int ms = 0) {
  using namespace std::chrono;
  return LocalDateTime(local_days{year{y} / month{m} / day{d}}) + hours(h) + minutes(min) + seconds(s) +
         milliseconds(ms);
}

}  // namespace qmr::engine::test
