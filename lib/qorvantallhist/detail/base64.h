// Standard base64 with padding. The decoder is strict about the alphabet, the length and the
// padding, and reports the first bad input byte.
#pragma once

#include <string>
#include <string_view>

#include "qorvantallhist/error.h"

namespace qorvantallhist::detail {

// Only whole groups of three bytes; the rest is returned through tail.
std::string Base64EncodeGroups(std::string_view bytes, std::string_view& tail);
std::string Base64EncodeTail(std::string_view tail);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qorvantallhist::detail
