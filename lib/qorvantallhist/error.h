// The library's own failure value: a plain text, so that callers outside this project can use the
// library without its error record.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qorvantallhist {

struct Error {
  std::string message;

  const std::string& Text() const { return message; }
  // "<prefix>: <inner>", the way every layer here names what it was doing.
  Error Prefixed(std::string_view prefix) const {
    return Error{std::string(prefix) + ": " + message};
  }
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

}  // namespace qorvantallhist
