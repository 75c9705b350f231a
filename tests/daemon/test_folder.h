// A folder of the test's own, made empty before each test and removed after it, and files in it
// that only their owner may read (as secret files must be).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace mirdane::daemon {

class TestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    folder_ = std::filesystem::temp_directory_path() /
              ("mirdaned-" + std::string(unit.current_test_info()->test_suite_name()) + "-" +
               std::to_string(unit.random_seed()) + "-" + unit.current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directory(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes `content` to NAME in the folder, mode 0600; its path.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
#if !defined(_WIN32)
    chmod(path.c_str(), 0600);
#endif
    return path;
  }

  std::filesystem::path folder_;
};

}  // namespace mirdane::daemon
