// A logger that keeps every entry, for suites that check what was logged.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "logger/logger.h"

namespace dravik::testsupport {

struct LogLine {
  unsigned level = 0;
  std::string message;
  std::string error;
  logger::Data data;
};

// The fields as "key=value " texts, values as JSON.
inline std::string FieldsText(const logger::Data& data) {
  std::string out;
  for (const auto& [key, value] : data) out += key + "=" + json::Write(value, {.escapeHTML = false}) + " ";
  return out;
}

class RecordingLog final : public logger::Logger {
 public:
  bool Enabled(unsigned) const override { return true; }
  void Emit(const request::Context&, unsigned level, logger::ErrorArg err, const logger::Data* data,
            std::string message, bool) override {
    std::lock_guard lock(mu_);
    std::string error = err.Record() ? err.Record()->Text() : err.Plain() ? err.Plain()->text : "";
    lines_.push_back({level, std::move(message), std::move(error), data ? *data : logger::Data{}});
  }
  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether a line's message is the text.
  bool Has(std::string_view message) const {
    for (const auto& l : Lines())
      if (l.message == message) return true;
    return false;
  }
  // Every message, error and field the log holds, for checks that a secret never reached it.
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l.message + "|" + l.error + "|" + FieldsText(l.data) + "\n";
    return out;
  }
  // The first line whose message holds the text, or none.
  std::optional<LogLine> Find(std::string_view text) const {
    for (const auto& l : Lines())
      if (l.message.find(text) != std::string::npos) return l;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace dravik::testsupport
