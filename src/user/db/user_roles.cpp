// A user's roles in the accounts that are not inactive, with the access grants between accounts.
#include "user/db/user_roles.h"

#include "sqldb/query.h"
#include "user/db/user_db.h"

namespace dravik::user::db {
namespace {

// Gives one row per role link, so an account where the user holds two roles comes twice, with the
// same name, URL and arrays. The inner joins drop a link whose account or role row is missing.
// authorized_accounts is the part of authorized_access_to_accounts whose grant is 'implicit'. The
// column order must match the Scan in ReadUserRoles.
constexpr std::string_view kUserRolesSQL = R"(SELECT accounts.account_id, accounts.account_name, accounts.account_url,
       roles.role_id, roles.role_name, roles.permission_bitmask,
       ARRAY(SELECT aaa.authorized_account_id FROM accounts_authorized_access aaa
             WHERE aaa.account_id = accounts.account_id) AS authorized_access_from_accounts,
       ARRAY(SELECT aaa.account_id FROM accounts_authorized_access aaa
             WHERE aaa.authorized_account_id = accounts.account_id) AS authorized_access_to_accounts,
       ARRAY(SELECT aaa.account_id FROM accounts_authorized_access aaa
             WHERE aaa.authorized_account_id = accounts.account_id
               AND aaa.default_user_access = 'implicit') AS authorized_accounts
FROM user_account_role
JOIN accounts USING (account_id)
JOIN roles USING (role_id)
WHERE user_account_role.user_id = $1 AND accounts.status <> 'inactive')";

// One result row in column order; the optional fields take the columns that may be NULL.
struct RoleRow {
  std::int32_t AccountID = 0;
  std::optional<std::string> AccountName;
  std::optional<std::string> AccountURL;
  std::int32_t RoleID = 0;
  std::optional<std::string> RoleName;
  std::optional<std::int64_t> Permissions;
  std::optional<std::vector<std::int32_t>> From;
  std::optional<std::vector<std::int32_t>> To;
  std::optional<std::vector<std::int32_t>> Authorized;
};

}  // namespace

// Folds the rows into one entry per account. A user without role links gets empty maps, not an
// error, and a failure on a later row discards what was gathered before it.
errors::Result<user::UserRoles> ReadUserRoles(const request::Context& ctx, sqldb::SQLDB* sql, sqldb::SQLTX* tx,
                                              std::int32_t userID) {
  // Without a list request the builder's default page applies: 21 rows from the first.
  sqldb::Query q{.DB = sql, .Tx = tx, .Base = std::string(kUserRolesSQL), .Params = {std::int64_t{userID}},
                 .Count = 1};
  auto rows = q.QueryRows(ctx);
  if (!rows) return std::unexpected(errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query user roles data"));

  user::UserRoles out;
  while (true) {
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    if (!(*rows)->Next()) break;
    RoleRow r;
    if (auto st = (*rows)->Scan(&r.AccountID, &r.AccountName, &r.AccountURL, &r.RoleID, &r.RoleName, &r.Permissions,
                                &r.From, &r.To, &r.Authorized);
        !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan user role row"));
    }
    // Rows (7, role 1), (7, role 2) and (9, role 1) give two entries, account 7 with two roles.
    // Name and URL are taken from the first row only.
    auto [entry, created] = out.Roles.try_emplace(r.AccountID);
    if (created) {
      entry->second.AccountName = std::move(r.AccountName);
      entry->second.AccountURL = std::move(r.AccountURL);
    }
    Role role{.RoleID = r.RoleID, .RoleName = std::move(r.RoleName)};
    // NULL leaves the bitmask absent rather than 0. The cast keeps the low 32 bits, so -1 becomes
    // 4294967295.
    if (r.Permissions) role.Permissions = static_cast<std::uint32_t>(*r.Permissions);
    entry->second.Roles.push_back(std::move(role));
    // ARRAY() gives an empty array rather than NULL; a NULL would still read as none.
    entry->second.AuthAccessFrom = std::move(r.From).value_or(std::vector<std::int32_t>{});
    entry->second.AuthAccessTo = std::move(r.To).value_or(std::vector<std::int32_t>{});
    // Collects the ids over all accounts, and the map drops repeats: {3, 5} from one account and
    // {5} from another leave 3 and 5.
    for (auto id : r.Authorized.value_or(std::vector<std::int32_t>{})) out.Authorized[id] = 1;
  }
  // Next() also gives false when reading breaks off; without this check a cut-off list would pass
  // as complete.
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve user roles data"));
  }
  return out;
}

errors::Result<user::UserRoles> UserDB::GetUserRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t userID) {
  return ReadUserRoles(ctx, sql_.get(), tx, userID);
}

}  // namespace dravik::user::db
