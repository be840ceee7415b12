// Points HOME at a fresh folder for the whole test program, so that the password key is
// created there and never in the real home of whoever runs the tests.
#include <stdlib.h>

#include <memory>

#include <gtest/gtest.h>

#include "qmr-test/temp_dir.hpp"

namespace {

class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<qmr::test::TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<qmr::test::TempDir> home_;
};

[[maybe_unused]] ::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

}  // namespace
