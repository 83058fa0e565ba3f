// UUID texts as callers and stored rows spell them: the hyphenated form, the braced form, the
// "urn:uuid:" form and 32 bare hexadecimal digits, in either letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::auth::db {

// The canonical form (36 lower-case characters with hyphens), or none when the text is no UUID.
std::optional<std::string> ParseUUID(std::string_view text);

}  // namespace dravik::auth::db
