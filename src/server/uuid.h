// Random (version 4) UUIDs in their 36-character lower-case text form, for trace ids.
#pragma once

#include <string>

namespace dravik::server {

std::string NewUUID();

}  // namespace dravik::server
