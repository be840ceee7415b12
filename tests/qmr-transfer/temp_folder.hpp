// What the transfer tests share: a fresh folder for one test, whole-file reads and writes, a
// scoped current folder, and a bounded wait for what a started program does on its own.
#pragma once

#include <filesystem>
#include <string>

#include "qmr-test/names.hpp"

namespace qmr::transfer::testing {

using namespace qmr::test::names;

// Moves the process into a folder for the length of a scope.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& folder) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~CurrentFolder() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace qmr::transfer::testing
