// The failure of a brisqkit operation: a plain text, like the errors of a socket. The library stands
// alone; its owner wraps these texts into its own error records.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "toolkit/text_error.h"

namespace brisqkit {

using Error = dravik::toolkit::TextError;
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace brisqkit
