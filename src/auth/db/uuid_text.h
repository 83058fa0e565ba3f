// UUID texts as callers and stored rows spell them, brought to the one form the store compares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "toolkit/uuid.h"

namespace dravik::auth::db {

// The canonical form (36 lower-case characters with hyphens), or none when the text is no UUID.
inline std::optional<std::string> ParseUUID(std::string_view text) {
  auto bytes = toolkit::ParseUUID(text);
  if (!bytes) return std::nullopt;
  return toolkit::FormatUUID(*bytes);
}

}  // namespace dravik::auth::db
