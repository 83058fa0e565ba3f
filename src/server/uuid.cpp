/*
 * Generates random UUIDs as text with libuuid.
 */
#include "server/uuid.h"

#include <uuid/uuid.h>

namespace dravik::server {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the NUL that libuuid writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace dravik::server
