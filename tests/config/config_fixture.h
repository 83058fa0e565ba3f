// A clean store for each test: built-in defaults only, an environment of the test's own, and a
// temporary directory for the local and legacy files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "config/store.h"

namespace dravik::config::testing {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStore();
    dir_ = std::filesystem::temp_directory_path() /
           ("dravik-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    SetConfigDirectory(dir_.string());
    SetLegacyDirectories({(dir_ / "legacy-missing").string()});
    useTestEnvironment();
  }

  // Environment reads go to env_ (again after a ResetStore).
  void useTestEnvironment() {
    SetEnvironmentLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }

  void TearDown() override {
    ResetStore();
    std::filesystem::remove_all(dir_);
  }

  // Writes a file below the test directory and gives its path.
  std::filesystem::path WriteFile(const std::string& relative, const std::string& content) {
    auto path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
};

}  // namespace dravik::config::testing
