// The paths that the build gives a test relative to the folder of the test's own executable
// (qmr_test_paths in tests/support/CMakeLists.txt), made whole: the server executable, the
// peers' scripts, the nginx template. The test may be started from any folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qmr::test {

inline std::string test_path(std::string_view relative) {
  static const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (folder / relative).lexically_normal().string();
}

}  // namespace qmr::test
