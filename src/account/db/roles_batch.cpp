// An account's member links saved and removed as lists, each in one statement instead of three or
// four per link, storing and answering what SaveUserAccountRole and the remove-link statement store
// and answer when run one link after another.
#include "account/db/account_db.h"
#include "account/db/detail/role_ids.h"
#include "account/db/detail/statements.h"
#include "account/db/detail/wrap.h"

namespace dravik::account::db {
namespace {

// $1 users, $2 accounts, $3 role ids, in list order. Saving a link replaces its row, so a link
// listed twice ends as one row, placed where its last save put it. The insert waits for the delete
// (it reads the delete's count): the new rows never meet the unique rows they replace.
constexpr std::string_view kSaveLinksSQL = R"(WITH item AS (
  SELECT l.user_id, l.account_id, l.role_id, l.n
  FROM unnest($1::integer[], $2::integer[], $3::integer[]) WITH ORDINALITY AS l(user_id, account_id, role_id, n)
), latest AS (
  SELECT DISTINCT ON (user_id, account_id, role_id) user_id, account_id, role_id, n
  FROM item ORDER BY user_id, account_id, role_id, n DESC
), removed AS (
  DELETE FROM user_account_role
  WHERE (user_id, account_id, role_id) IN (SELECT user_id, account_id, role_id FROM latest)
  RETURNING 1
)
INSERT INTO user_account_role (user_id, account_id, role_id)
SELECT user_id, account_id, role_id FROM latest
WHERE (SELECT count(*) FROM removed) >= 0
ORDER BY n)";

// A link listed twice is removed by the first of its statements one by one; the second counts 0.
constexpr std::string_view kDeleteLinksSQL =
    "DELETE FROM user_account_role WHERE (account_id, user_id, role_id) IN "
    "(SELECT * FROM unnest($1::integer[], $2::integer[], $3::integer[]))";

}  // namespace

errors::Result<std::vector<UserAccountRole>> AccountDB::SaveUserAccountRoles(
    const request::Context& ctx, sqldb::SQLTX* tx, std::span<const UserAccountRole* const> links) {
  // One by one, the save stops at the first link refused or whose role is unknown, the links
  // before it saved: the same links are written here before that answer.
  std::vector<const UserAccountRole*> list;
  std::optional<errors::Error> stop;
  for (const UserAccountRole* link : links) {
    if (link == nullptr) continue;
    if (auto st = link->Validate(); !st) {
      stop = std::move(st.error());
      break;
    }
    list.push_back(link);
  }
  std::vector<UserAccountRole> out;
  if (!list.empty()) {
    sqldb::TextArray names;
    for (const UserAccountRole* link : list) names.push_back(link->RoleName);
    auto roles =
        detail::RoleIDsByName(ctx, db_.get(), tx, std::move(names), "unable to scan user account role id data");
    if (!roles) return std::unexpected(std::move(roles.error()));
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto role = roles->find(list[i]->RoleName);
      if (role == roles->end()) {
        stop = errors::New(errors::ErrNotFound, "user account role not found " + list[i]->RoleName);
        list.resize(i);
        break;
      }
      out.push_back(UserAccountRole{list[i]->UserID, list[i]->AccountID, role->second, list[i]->RoleName});
    }
  }
  if (!out.empty()) {
    sqldb::Int64Array users, accounts, roleIDs;
    for (const auto& link : out) {
      users.push_back(link.UserID);
      accounts.push_back(link.AccountID);
      roleIDs.push_back(link.RoleID);
    }
    auto q = detail::Complete(db_.get(), tx, std::string(kSaveLinksSQL),
                              {std::move(users), std::move(accounts), std::move(roleIDs)});
    auto ran = q.Exec(ctx);
    if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
    // One by one, the database's errors surface when the inserted row is read.
    if (!ran) return detail::wrap(ran.error(), errors::ErrDatabase, "unable to scan user account role save errors");
  }
  if (stop) return std::unexpected(std::move(*stop));
  return out;
}

errors::Result<std::int64_t> AccountDB::DeleteUserAccountRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               std::span<const UserAccountRole> links) {
  if (links.empty()) return 0;
  sqldb::Int64Array accounts, users, roleIDs;
  for (const auto& link : links) {
    accounts.push_back(link.AccountID);
    users.push_back(link.UserID);
    roleIDs.push_back(link.RoleID);
  }
  auto q = detail::Complete(db_.get(), tx, std::string(kDeleteLinksSQL),
                            {std::move(accounts), std::move(users), std::move(roleIDs)});
  auto result = q.Exec(ctx);
  if (!result) return detail::wrap(result.error(), errors::ErrDatabase, "unable to delete user account role data");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  auto count = result->RowsAffected();
  if (!count) return detail::wrap(count.error(), errors::ErrDatabase, "unable to get delete user account role count");
  return *count;
}

}  // namespace dravik::account::db
