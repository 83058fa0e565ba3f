// One contact method of a user: a phone number for text messages ("sms"), a chat address
// ("xmpp"), or the user's id at an on-call service ("victorops"), which is stored apart as an
// external service.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "errors/errors.h"

namespace dravik::user::db {

struct UserContactInfo {
  std::int32_t UserID = 0;
  std::string ContactMethod{};
  std::string ContactInfo{};
  std::int32_t LastModifiedBy = 0;
  std::chrono::system_clock::time_point LastModifiedOn{};

  // The user id must be above 0, the method exactly "sms", "xmpp" or "victorops", and the
  // last-modified-by id not negative; each failure is "InvalidValue".
  errors::Status Validate() const;
};

// The method whose entries are stored as external services rather than contact rows.
inline constexpr std::string_view kExternalServiceVictorOps = "victorops";

}  // namespace dravik::user::db
