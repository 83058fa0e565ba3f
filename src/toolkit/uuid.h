// UUID texts: parsing the usual text forms, printing the canonical one, and new random UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dravik::toolkit {

using UUIDBytes = std::array<std::uint8_t, 16>;

struct UUIDError {
  std::string message;  // never holds the input, which may be a secret
};

// Accepts the hyphenated 36-character form, the same in braces, with a "urn:uuid:" prefix (any
// letter case), and 32 hexadecimal digits without hyphens. Hex digits in either case.
std::expected<UUIDBytes, UUIDError> ParseUUID(std::string_view text);

// The hyphenated 36-character lower-case form.
std::string FormatUUID(const UUIDBytes& bytes);

// A random (version 4) UUID in the hyphenated lower-case form, drawn from a cryptographically
// secure generator (API tokens are such UUIDs and must stay unguessable). The one generator of
// the program: it costs no system call once the thread's generator is seeded.
std::string NewUUID();

}  // namespace dravik::toolkit
