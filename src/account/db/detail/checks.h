// Checks of texts that records carry: URLs, time-zone names, and the error texts of the database.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace dravik::account::db::detail {

// Refuses what a lenient URL parser refuses: a control character, a malformed percent escape, a
// malformed host or port, a missing scheme before ":", a colon in a relative first segment. The
// empty text passes.
bool ParsesAsURL(std::string_view text);

// Whether the loaded time-zone database knows the name ("UTC" and "Local" included). No file
// named after the text is ever opened.
bool KnownTimeZone(std::string_view name);

// Whether any message in the error's chain (its own, the wrapped ones and the outside failures)
// holds the text as it stands.
bool ErrorTextHas(const errors::Error& err, std::string_view text);

}  // namespace dravik::account::db::detail
