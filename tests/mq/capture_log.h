// A logger that keeps every entry for the test to look at.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace dravik::mq::testing {

struct CapturedEntry {
  unsigned level;
  std::string message;
  logger::Data data;
  bool hasError;
};

class CaptureLog final : public logger::Logger {
 public:
  bool Enabled(unsigned) const override { return true; }
  void Emit(const request::Context&, unsigned level, logger::ErrorArg err, const logger::Data* data,
            std::string message, bool) override {
    std::lock_guard lock(mu_);
    entries_.push_back(CapturedEntry{level, std::move(message), data ? *data : logger::Data{}, !err.Empty()});
  }
  std::vector<CapturedEntry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEntry> entries_;
};

}  // namespace dravik::mq::testing
