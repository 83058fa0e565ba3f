/*
 * Checks a contact record's ids and method name and stops at the first failure; the contact text
 * itself is not examined.
 */
#include "user/db/contact_info.h"

#include <fmt/format.h>

namespace dravik::user::db {

errors::Status UserContactInfo::Validate() const {
  auto invalidUser = [this] {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, fmt::format("invalid user contact info user id: {}", UserID)));
  };
  // A default-constructed record fails here, as its UserID is 0.
  if (UserID <= 0) return invalidUser();
  if (ContactMethod != "sms" && ContactMethod != "xmpp" && ContactMethod != kExternalServiceVictorOps) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, "invalid user contact info contact method " + ContactMethod));
  }
  if (LastModifiedBy < 0) return invalidUser();
  return {};
}

}  // namespace dravik::user::db
