// Reading a configuration text line by line, for the formats written one entry to a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::config::detail {

// Blanks and tabs off both ends, and the carriage return of a CRLF line.
inline std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The trimmed lines of a text with their numbers, counted from 1. A reader that consumes more of the
// text itself (a quoted value over several lines) counts the line ends it passes and resumes after.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : text_(text) {}

  std::optional<std::string_view> Next() {
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = TrimLine(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    ++number_;
    return line;
  }

  void CountLineEnd() { ++number_; }
  void ResumeAt(std::size_t offset) { pos_ = offset; }

  // "line <n>: <what>", the form of every fault in these formats.
  std::string Fault(std::string_view what) const { return "line " + std::to_string(number_) + ": " + std::string(what); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

}  // namespace dravik::config::detail
