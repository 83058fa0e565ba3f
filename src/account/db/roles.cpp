// Memberships of users in accounts, the retirement of a leaving member's tokens, and the
// permission values the account service decides on.
#include <nlohmann/json.hpp>

#include "account/db/account_db.h"
#include "account/db/detail/readers.h"
#include "account/db/detail/statements.h"
#include "account/db/detail/wrap.h"
#include "cache/keys.h"

namespace dravik::account::db {
namespace {

using detail::wrap;

// Goes with the insert in SaveUserAccountRole, whose scan reads user_id, account_id and role_id in
// this order. The role name is not among the scanned values; that method copies it from its
// argument.
const sqldb::Field kUserAccountRoleSearchFields[] = {
    {.Name = "user_id", .Table = "user_account_role", .Type = sqldb::FieldInt},
    {.Name = "account_id", .Table = "user_account_role", .Type = sqldb::FieldInt},
    {.Name = "role_id", .Table = "user_account_role", .Type = sqldb::FieldInt},
    {.Name = "role_name", .Table = "roles", .Type = sqldb::FieldString, .Primary = true},
};

// The update in RetireUserAuthTokens writes no RETURNING in its own text, yet its rows are scanned
// as a single token. This list and that Scan have to stay in step.
const sqldb::Field kRetiredTokenFields[] = {
    {.Name = "auth_token", .Table = "api_auth_tokens", .Type = sqldb::FieldString},
};

}  // namespace

// The checks run in order and the first failure is the one reported. Role id 0 passes, since
// SaveUserAccountRole finds the id by role name and never reads RoleID; the name itself is not
// checked here, and an unknown one ends there as ErrNotFound.
errors::Status UserAccountRole::Validate() const {
  if (UserID <= 0) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid account role user ID value: {}", UserID)));
  }
  if (AccountID <= 0) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, fmt::format("invalid user role account ID value: {}", AccountID)));
  }
  if (RoleID < 0) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid user account role ID value: {}", RoleID)));
  }
  return {};
}

namespace detail {

errors::Result<std::vector<UserAccountRole>> ReadUserAccountRoles(const request::Context& ctx, Rows rows,
                                                                  std::int32_t accountID) {
  if (!rows) return wrap(rows.error(), errors::ErrDatabase, "unable to query user account roles data");
  std::vector<UserAccountRole> out;
  while (true) {
    if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
    if (!(*rows)->Next()) break;
    UserAccountRole link;
    // The rows carry only user, role id and role name, so the account comes from the argument. It
    // must be the id the query was run with, or the links would name the wrong account.
    link.AccountID = accountID;
    if (auto st = (*rows)->Scan(&link.UserID, &link.RoleID, &link.RoleName); !st) {
      return wrap(st.error(), errors::ErrDatabase, "unable to scan user account role row");
    }
    out.push_back(std::move(link));
  }
  if (auto st = (*rows)->Err(); !st) return wrap(st.error(), errors::ErrDatabase, "unable to retrieve user account roles data");
  return out;
}

}  // namespace detail

errors::Result<std::vector<UserAccountRole>> AccountDB::GetUserAccountRoles(const request::Context& ctx,
                                                                            sqldb::SQLTX* tx, std::int32_t accountID) {
  auto q = detail::Complete(db_.get(), tx, std::string(detail::kSelectUserAccountRoles), detail::Args(accountID));
  return detail::ReadUserAccountRoles(ctx, q.QueryRows(ctx), accountID);
}

// Finds the role id by name, removes the same link if it is already there, then inserts it anew.
// The same tx goes to each step, so a caller's transaction covers the removal and the insert
// together. Given RoleID 9 and a name stored under id 4, the link is saved with 4.
errors::Result<UserAccountRole> AccountDB::SaveUserAccountRole(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               const UserAccountRole& v) {
  if (auto st = v.Validate(); !st) return std::unexpected(std::move(st.error()));
  // If several roles share the name, the lowest id is taken, so ids 2 and 5 give 2 on each call.
  auto byName = detail::Built(db_.get(), tx, "SELECT roles.role_id FROM roles WHERE role_name = $1 ORDER BY role_id LIMIT 1",
                              detail::Args(v.RoleName));
  auto roleRow = byName.QueryRow(ctx);
  if (!roleRow) return wrap(roleRow.error(), errors::ErrDatabase, "unable to scan user account role id data");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int32_t roleID = 0;
  if (auto st = (*roleRow)->Scan(&roleID); !st) {
    if (sqldb::IsNoRows(st.error())) {
      return std::unexpected(errors::New(errors::ErrNotFound, "user account role not found " + v.RoleName));
    }
    return wrap(st.error(), errors::ErrDatabase, "unable to scan user account role id data");
  }

  // The lookup includes the role id, so only an identical link counts as existing. A user who
  // holds another role in the account goes straight to the insert and keeps that role as well.
  auto link = detail::Complete(db_.get(), tx,
                               "SELECT user_account_role.role_id, roles.role_name FROM user_account_role "
                               "JOIN roles ON roles.role_id = user_account_role.role_id "
                               "WHERE user_account_role.account_id = $1 AND user_account_role.user_id = $2 "
                               "AND user_account_role.role_id = $3 LIMIT 1",
                               detail::Args(v.AccountID, v.UserID, roleID));
  auto linkRow = link.QueryRow(ctx);
  if (!linkRow) return wrap(linkRow.error(), errors::ErrDatabase, "unable to scan account user account role row");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int32_t existingRole = 0;
  std::optional<std::string> existingName;
  // Only the outcome of this scan matters: a row means the link has to go first, no row means
  // there is nothing to remove, and another error stops the save before anything is written.
  if (auto st = (*linkRow)->Scan(&existingRole, &existingName); st) {
    // Built with the id found by name, not v.RoleID, so the removal names the link just looked up.
    // If it fails, the insert is not tried.
    UserAccountRole old{v.UserID, v.AccountID, roleID, v.RoleName};
    auto removed = DeleteUserAccountRoles(ctx, tx, std::span<const UserAccountRole>(&old, 1));
    if (!removed) return std::unexpected(std::move(removed.error()));
  } else if (!sqldb::IsNoRows(st.error())) {
    return wrap(st.error(), errors::ErrDatabase, "unable to scan account user account role row");
  }

  auto insert = detail::Built(db_.get(), tx,
                              "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ($1, $2, $3)",
                              detail::Args(v.UserID, v.AccountID, roleID), sqldb::QueryInsert,
                              kUserAccountRoleSearchFields);
  auto inserted = insert.QueryRow(ctx);
  if (!inserted) return wrap(inserted.error(), errors::ErrDatabase, "unable to scan user account role save errors");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  UserAccountRole out;
  out.RoleName = v.RoleName;
  // An insert that returns no row is an error here, since the ids in the answer come from the
  // written row.
  if (auto st = (*inserted)->Scan(&out.UserID, &out.AccountID, &out.RoleID); !st) {
    return wrap(st.error(), errors::ErrDatabase, "unable to scan user account role save errors");
  }
  return out;
}

// Meant to run after the memberships are removed, because tokens are retired only when the user
// has none left in the account. With roles 4 and 6, removing 4 leaves a count of 1 and no token
// changes; after 6 is removed the count is 0 and they are retired. The total counts the rows the
// updates return, summed over the links.
errors::Result<std::int64_t> AccountDB::RetireUserAuthTokens(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::span<const UserAccountRole> links) {
  std::int64_t total = 0;
  for (const auto& link : links) {
    // The count and the update are one statement, so no role can appear between them.
    auto q = detail::Built(db_.get(), tx,
                           "WITH uar AS (SELECT count(*) AS uar_count FROM user_account_role "
                           "WHERE account_id = $1 AND user_id = $2) "
                           "UPDATE api_auth_tokens SET status = 'retired' FROM uar "
                           "WHERE api_auth_tokens.account_id = $1 AND api_auth_tokens.user_id = $2 "
                           "AND (api_auth_tokens.is_account_token IS NULL OR api_auth_tokens.is_account_token = false) "
                           "AND uar.uar_count = 0",
                           detail::Args(link.AccountID, link.UserID), sqldb::QueryUpdate, kRetiredTokenFields);
    auto rows = q.QueryRows(ctx);
    if (!rows) return wrap(rows.error(), errors::ErrDatabase, "unable to query user API authentication tokens data");
    while (true) {
      if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
      if (!(*rows)->Next()) break;
      std::optional<std::string> token;
      if (auto st = (*rows)->Scan(&token); !st) {
        return wrap(st.error(), errors::ErrDatabase, "unable to scan retire user API authentication token");
      }
      // The row is already updated at this point, so a failed cache removal is logged and the loop
      // goes on to the remaining tokens. Without a cache, or with a NULL token, the removal is
      // skipped but the row still counts.
      if (cache_ && token) {
        if (auto st = cache_->Delete(ctx, cache::KeyAuthToken(*token)); !st) {
          logger::Data data{{"procedure", "RetireUserAuthTokens"}};
          log_->Writef(ctx, logger::LvlWarn, st.error(), &data, "unable to delete user auth token cache data");
        }
      }
      ++total;
    }
    if (auto st = (*rows)->Err(); !st) {
      return wrap(st.error(), errors::ErrDatabase, "unable to query user API authentication tokens data");
    }
  }
  return total;
}

errors::Result<request::Permissions> AccountDB::GetUserExtPerms(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                std::int32_t userID) {
  auto q = detail::Complete(db_.get(), tx, "SELECT users.extended_permissions FROM users WHERE user_id = $1 LIMIT 1",
                            detail::Args(userID));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrDatabase, "unable to scan user extended permissions data");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::optional<std::int64_t> value;
  if (auto st = (*row)->Scan(&value); !st) {
    // A user that does not exist has no extended permissions, which is answered as 0 and not as an
    // error; a NULL column ends the same way below.
    if (sqldb::IsNoRows(st.error())) return request::Permissions{0};
    return wrap(st.error(), errors::ErrDatabase, "unable to scan user extended permissions data");
  }
  // Only the low eight bits are kept: a stored 0x1a3 becomes 0xa3. The value is read as 64 bits so
  // that the mask, not the scan, does the cutting.
  return static_cast<request::Permissions>(value.value_or(0) & 0xff);
}

// Answers one entry for each role the user holds in the account and leaves combining them to the
// caller. An inactive user matches no row, so the list is empty, just as for a user without a role
// there.
errors::Result<std::vector<request::Permissions>> AccountDB::GetUserAccountRolePerms(const request::Context& ctx,
                                                                                     sqldb::SQLTX* tx,
                                                                                     std::int32_t accountID,
                                                                                     std::int32_t userID) {
  auto q = detail::Built(db_.get(), tx,
                         "SELECT roles.permission_bitmask FROM user_account_role "
                         "JOIN users ON users.user_id = user_account_role.user_id "
                         "JOIN roles ON roles.role_id = user_account_role.role_id "
                         "WHERE user_account_role.account_id = $1 AND user_account_role.user_id = $2 "
                         "AND users.active = true",
                         detail::Args(accountID, userID));
  auto rows = q.QueryRows(ctx);
  if (!rows) return wrap(rows.error(), errors::ErrDatabase, "unable to query user account role permissions data");
  std::vector<request::Permissions> out;
  while (true) {
    if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
    if (!(*rows)->Next()) break;
    std::optional<std::int64_t> bitmask;
    if (auto st = (*rows)->Scan(&bitmask); !st) {
      return wrap(st.error(), errors::ErrDatabase, "unable to scan user account role permissions data");
    }
    // Masked as in GetUserExtPerms: bitmasks 0x03 and 0x104 give the entries 3 and 4. A NULL
    // bitmask adds a 0 instead of being skipped, so the list keeps one entry per role.
    out.push_back(static_cast<request::Permissions>(bitmask.value_or(0) & 0xff));
  }
  // Catches a read that broke off early; otherwise a partial list would look like a user with
  // fewer roles.
  if (auto st = (*rows)->Err(); !st) {
    return wrap(st.error(), errors::ErrDatabase, "unable to retrieve user account role permissions data");
  }
  return out;
}

}  // namespace dravik::account::db
