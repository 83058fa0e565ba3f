// The failure of a tolvarkit operation: a plain text. The library stands alone; its callers wrap
// these texts into their own error records.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tolvarkit {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace tolvarkit
