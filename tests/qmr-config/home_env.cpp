// Points HOME at a fresh folder for the whole test program, so that the password key is
// created there and never in the real home of whoever runs the tests.
#include <optional>

#include <gtest/gtest.h>

#include "qmr-test/env_override.hpp"
#include "qmr-test/temp_dir.hpp"

namespace {

class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_.emplace();
    home_env_.emplace("HOME", home_->str());
  }
  void TearDown() override {
    home_env_.reset();
    home_.reset();
  }

 private:
  std::optional<qmr::test::TempDir> home_;
  std::optional<qmr::test::EnvOverride> home_env_;
};

[[maybe_unused]] ::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

}  // namespace
