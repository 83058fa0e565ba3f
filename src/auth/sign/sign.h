// The signatures of the sign-in credentials: HMAC-SHA256 with its hexadecimal and base64 texts,
// standard base64 both ways, and the constant-time comparison every signature check uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace dravik::auth::sign {

// The 32 raw bytes of HMAC-SHA256 of the message under the key. An empty key signs nothing: it
// fails like a hash that cannot be fed, so no credential is ever accepted under an unset key.
errors::Result<std::string> HMACSHA256(std::string_view key, std::string_view message);

// Lower-case hexadecimal digits of the bytes.
std::string HexLower(std::string_view bytes);

// Base64 with the standard alphabet, with or without "=" padding.
std::string Base64Std(std::string_view bytes, bool padded);

// Decodes padded standard base64; carriage returns and line feeds are skipped. None for any
// other character, a bad length or misplaced padding.
std::optional<std::string> Base64StdDecode(std::string_view text);

// Equal lengths, then every byte, without stopping at the first difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace dravik::auth::sign
