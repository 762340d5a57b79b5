// Test helper: runs a whole test binary inside a fresh temporary working
// directory, so the log files the library writes there never land in the
// repository or the build tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "test_util.hpp"

namespace zel::testing {

class TempWorkingDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    dir_ = std::make_unique<TempDir>();
    std::filesystem::current_path(dir_->path());
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    dir_.reset();
  }

 private:
  std::filesystem::path previous_;
  std::unique_ptr<TempDir> dir_;
};

inline ::testing::Environment* const TEMP_WORKING_DIRECTORY =
    ::testing::AddGlobalTestEnvironment(new TempWorkingDirectory);

}  // namespace zel::testing
