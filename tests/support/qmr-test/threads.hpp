// How many threads of this process carry a name, for leak checks of threads started per
// task. -1 when /proc cannot be read.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace qmr::test {

inline int threads_named(const std::string& name) {
  int n = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (auto* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++n;
  }
  ::closedir(tasks);
  return n;
}

}  // namespace qmr::test
