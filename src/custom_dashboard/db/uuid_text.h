// UUID texts as the dashboard records keep them: any accepted form in, the canonical form out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace dravik::custom_dashboard::db {

// The canonical (hyphenated lower-case) form of a text that parses as a UUID, else none.
std::optional<std::string> CanonicalUUID(std::string_view text);
// Turns the text into its canonical form; false, leaving it as it is, when it is no UUID.
bool MakeCanonicalUUID(std::string& text);
// The canonical forms of the texts that parse as UUIDs, in order; the others are left out.
std::vector<std::string> CanonicalUUIDs(std::vector<std::string> texts);
// Whether the text parses as a UUID.
inline bool IsUUID(std::string_view text) { return CanonicalUUID(text).has_value(); }

// A new random (version 4) UUID in canonical form; "Server" with the message when the system's
// random source fails.
errors::Result<std::string> NewRandomUUID(std::string_view failureMessage);

}  // namespace dravik::custom_dashboard::db
