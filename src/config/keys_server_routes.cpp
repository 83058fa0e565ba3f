/*
 * Reads two settings whose fallback values are applied in the getters themselves, not through a
 * table of defaults.
 */
#include "config/keys_server_routes.h"

#include <nlohmann/json.hpp>

#include "config/store.h"

namespace dravik::config {

std::int32_t SuperUserID() {
  if (!GetValue(keys::SuperUserID)) return kDefaultSuperUserID;
  const std::int32_t id = GetInt32(keys::SuperUserID);
  // Zero and negative ids fall back too: -5 gives 1, while 42 stays 42.
  return id > 0 ? id : kDefaultSuperUserID;
}

std::string DocsDirectory() {
  std::string dir = GetString(keys::DocsDirectory);
  if (dir.empty()) return std::string(kDefaultDocsDirectory);
  // The empty case has already returned, so back() has a character to read; /srv/docs becomes
  // /srv/docs/.
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace dravik::config
