// A failure as a plain text, like the errors of a socket: the failure value of the stand-alone
// client libraries, whose callers wrap these texts into their own error records.
#pragma once

#include <string>
#include <utility>

namespace dravik::toolkit {

class TextError {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  bool operator==(const TextError&) const = default;

 private:
  std::string text_;
};

}  // namespace dravik::toolkit
