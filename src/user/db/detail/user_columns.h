// The twelve users columns that every user read selects, in the order they are scanned, and their
// conversion into the stored record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "user/db/user_record.h"

namespace dravik::user::db::detail {

// The select list over a table or alias name: "<t>.user_id, ..., <t>.is_account_user::integer".
std::string UserColumnList(std::string_view table);

struct UserColumns {
  std::int32_t UserID = 0;
  std::optional<std::string> Firstname;
  std::optional<std::string> Lastname;
  std::optional<std::string> Email;
  std::optional<std::string> Password;
  std::optional<std::int32_t> Active;
  std::optional<std::string> CreatedOn;
  std::optional<std::string> ConfirmedOn;
  std::optional<std::string> EndedOn;
  std::optional<std::int16_t> ExtendedPermissions;
  std::optional<std::string> Preferences;
  std::optional<std::int32_t> IsAccountUser;

  // Works on a single row and on a row of a result set alike.
  template <class Row>
  errors::Status ScanFrom(Row& row) {
    return row.Scan(&UserID, &Firstname, &Lastname, &Email, &Password, &Active, &CreatedOn, &ConfirmedOn, &EndedOn,
                    &ExtendedPermissions, &Preferences, &IsAccountUser);
  }

  // The record without roles. A non-empty preferences text that is not a JSON object is
  // "InvalidValue" "invalid user preferences data " followed by the text.
  errors::Result<User> ToUser() &&;
};

}  // namespace dravik::user::db::detail
