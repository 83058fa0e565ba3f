// The failure of a brisqkit operation: a plain text, like the errors of a socket. The library stands
// alone; its owner wraps these texts into its own error records.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace brisqkit {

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
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace brisqkit
