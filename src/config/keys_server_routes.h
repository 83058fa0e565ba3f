// Settings of our own that the frame's own routes read: the super user, the only user who may
// switch the health status and maintenance mode of the whole service, and the directory whose
// files replace the embedded documentation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::config {

namespace keys {
inline constexpr std::string_view SuperUserID = "qorvanta/service/api/super_user_id";
inline constexpr std::string_view DocsDirectory = "qorvanta/service/api/docs/directory";
}  // namespace keys

inline constexpr std::int32_t kDefaultSuperUserID = 1;
inline constexpr std::string_view kDefaultDocsDirectory = "/opt/qorvanta/var/www/docs/";

// The super user's id; 1 when the setting is absent or not a positive 32-bit number.
std::int32_t SuperUserID();
// The documentation directory, always ending in "/"; the default when the setting is absent or
// empty.
std::string DocsDirectory();

}  // namespace dravik::config
