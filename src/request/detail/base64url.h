// The unpadded base64url form of JSON Web Token segments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::request::detail {

std::string Base64URLEncode(std::string_view bytes);

// Refuses padding, characters outside the URL alphabet, impossible lengths and stray bits in the
// last character, so each byte string has exactly one accepted encoding.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace dravik::request::detail
