// Keeps secrets out of log lines: the one rule that tells whether a named value (a query
// parameter, a JSON field, a setting, an element or "value" item of an agent document) may carry
// a credential, and the text that stands in for such a value.
#pragma once

#include <string_view>

namespace dravik::toolkit {

inline constexpr std::string_view RedactedValue = "[REDACTED]";

// Whether the name, in any case, holds "password", "pass", "token", "secret", "key", "share",
// "auth", "community", "dsn" or "credential".
bool SensitiveName(std::string_view name);

}  // namespace dravik::toolkit
