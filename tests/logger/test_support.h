// Shared helpers of the logger suites: a scratch directory per test and a settable wall clock.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace dravik::logger::logtest {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dravik-logger-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A wall clock that only moves when told. It starts shortly before a full hour that lies after
// the real time, so files written now never look newer than the clock.
class FakeClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  FakeClock() {
    auto real = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
    now_->store(real + std::chrono::hours(2) - std::chrono::seconds(10));
  }
  TimePoint Now() const { return now_->load(); }
  void Advance(std::chrono::system_clock::duration d) { now_->store(now_->load() + d); }
  std::function<TimePoint()> Fn() const {
    return [now = now_] { return now->load(); };
  }
  std::int64_t UnixSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
  }

 private:
  std::shared_ptr<std::atomic<TimePoint>> now_ = std::make_shared<std::atomic<TimePoint>>();
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace dravik::logger::logtest
