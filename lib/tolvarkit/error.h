// The failure of a tolvarkit operation: a plain text. The library stands alone; its callers wrap
// these texts into their own error records.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "toolkit/text_error.h"

namespace tolvarkit {

using Error = dravik::toolkit::TextError;
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace tolvarkit
