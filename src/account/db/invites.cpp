// Invites of e-mail addresses to join an account with a role.
#include <nlohmann/json.hpp>

#include "account/db/account_db.h"
#include "account/db/detail/readers.h"
#include "account/db/detail/statements.h"
#include "account/db/detail/wrap.h"
#include "request/accessors.h"
#include "toolkit/email_address.h"

namespace dravik::account::db {
namespace {

using detail::wrap;
std::unexpected<errors::Error> invalid(std::string message) {
  return std::unexpected(errors::New(errors::ErrInvalidValue, std::move(message)));
}

// Handed to the builder with both writes, for the columns they return. The entries of the invites
// table stand in the order scanWritten reads them, so the two must change together.
const sqldb::Field kInvitesSearchFields[] = {
    {.Name = "invite_id", .Table = "invites", .CID = "/invite/", .Alias = "_cid", .Type = sqldb::FieldInt},
    {.Name = "inviter_id", .Table = "invites", .Type = sqldb::FieldInt},
    {.Name = "account_id", .Table = "invites", .Type = sqldb::FieldInt},
    {.Name = "role", .Table = "invites", .Type = sqldb::FieldInt},
    {.Name = "role_name", .Table = "roles", .Type = sqldb::FieldString},
    {.Name = "email", .Table = "invites", .Type = sqldb::FieldString, .Primary = true},
    {.Name = "invited_on", .Table = "invites", .Type = sqldb::FieldTime},
    {.Name = "active", .Table = "invites", .Type = sqldb::FieldBool},
    {.Name = "accepted_on", .Table = "invites", .Type = sqldb::FieldTime},
    {.Name = "declined_on", .Table = "invites", .Type = sqldb::FieldTime},
};

// The columns stand in the order scanInvite reads them, and the closing space lets a WHERE clause
// be appended directly. The inner join leaves out an invite whose role has no row in roles.
constexpr std::string_view kInviteColumns =
    "SELECT invites.invite_id, invites.inviter_id, invites.account_id, invites.role, roles.role_name, invites.email, "
    "invites.invited_on, invites.active, invites.accepted_on, invites.declined_on "
    "FROM invites JOIN roles ON invites.role = roles.role_id ";

// A template because it reads both from a list of rows and from a single row. The texts go through
// optionals so that NULL becomes an empty string. The invite is filled even when the scan fails,
// so callers must look at the status before using it.
template <class Row>
errors::Status scanInvite(Row& row, Invite& v) {
  std::optional<std::string> roleName;
  std::optional<std::string> email;
  auto st = row.Scan(&v.InviteID, &v.InviterID, &v.AccountID, &v.RoleID, &roleName, &email, &v.InvitedOn, &v.Active,
                     &v.AcceptedOn, &v.DeclinedOn);
  v.RoleName = roleName.value_or("");
  v.Email = email.value_or("");
  return st;
}

// The nine columns a write returns: those of the invite without the role's name.
errors::Status scanWritten(sqldb::SQLRow& row, Invite& v) {
  // The inviter and the role may be NULL in this reading and then become 0.
  std::optional<std::int32_t> inviter, role;
  std::optional<std::string> email;
  auto st = row.Scan(&v.InviteID, &inviter, &v.AccountID, &role, &email, &v.InvitedOn, &v.Active, &v.AcceptedOn,
                     &v.DeclinedOn);
  v.InviterID = inviter.value_or(0);
  v.RoleID = role.value_or(0);
  v.Email = email.value_or("");
  return st;
}

}  // namespace

// Zero ids pass, since an invite not yet saved has none; only negative ones are refused. An empty
// e-mail passes too, while a role is required by name or by id.
errors::Status Invite::Validate() const {
  if (InviteID < 0) return invalid(fmt::format("invalid account invite ID: {} ", InviteID));
  if (InviterID < 0) return invalid(fmt::format("invalid account inviter ID: {} ", InviterID));
  if (AccountID < 0) return invalid(fmt::format("invalid invite account ID: {} ", AccountID));
  if (RoleID < 0) return invalid(fmt::format("invalid account invite role ID: {} ", RoleID));
  if (RoleName.empty() && RoleID == 0) return invalid("account invite must have a role");
  if (!Email.empty() && !toolkit::ParseEmailAddress(Email)) return invalid("invalid account invite email " + Email);
  return {};
}

namespace detail {

// Built once on the first call and kept until the program ends, so the reference stays good.
const std::string& SelectInvites() {
  static const std::string sql = std::string(kInviteColumns) +
                                 "WHERE invites.active = true AND invites.accepted_on IS NULL "
                                 "AND invites.declined_on IS NULL AND invites.account_id = $1";
  return sql;
}

// Takes the outcome of the query, failure included, so that a caller can pass it on unopened. The
// rows are owned here and released on every return.
errors::Result<std::vector<Invite>> ReadInvites(const request::Context& ctx, Rows rows) {
  if (!rows) return wrap(rows.error(), errors::ErrDatabase, "unable to query account invites data");
  std::vector<Invite> out;
  while (true) {
    // Checked before each row, so an ended request gets its context error and not a database one,
    // and a partial list is never returned.
    if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
    if (!(*rows)->Next()) break;
    Invite v;
    if (auto st = scanInvite(**rows, v); !st) return wrap(st.error(), errors::ErrDatabase, "unable to scan account invites data");
    out.push_back(std::move(v));
  }
  if (auto st = (*rows)->Err(); !st) return wrap(st.error(), errors::ErrDatabase, "unable to retrieve account invites data");
  return out;
}

}  // namespace detail

errors::Result<std::vector<Invite>> AccountDB::GetInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          std::int32_t accountID) {
  auto q = detail::Complete(db_.get(), tx, detail::SelectInvites(), detail::Args(accountID));
  return detail::ReadInvites(ctx, q.QueryRows(ctx));
}

// Saves in three steps: find the role's id by name, look for an open invite to the same account,
// address and role, then update that one or insert a new one. All three statements use the
// transaction when one is given. The id, inviter and role id in v are validated but not written;
// the result carries what the database returned.
errors::Result<Invite> AccountDB::SaveInvite(const request::Context& ctx, sqldb::SQLTX* tx, const Invite& v) {
  if (auto st = v.Validate(); !st) return std::unexpected(std::move(st.error()));
  // The inviter is the user of the request, whatever InviterID the caller filled in. Without a
  // user the save is refused as forbidden before any statement runs.
  auto inviter = request::ContextUserID(ctx);
  if (!inviter) {
    return std::unexpected(errors::Wrap(inviter.error(), errors::ErrForbidden, "unable to get user id from context"));
  }

  // Should several roles share the name, the lowest id is taken, the same choice RoleIDsByName
  // makes.
  auto byName = detail::Built(db_.get(), tx, "SELECT roles.role_id FROM roles WHERE role_name = $1 ORDER BY role_id LIMIT 1",
                              detail::Args(v.RoleName));
  auto roleRow = byName.QueryRow(ctx);
  if (!roleRow) return wrap(roleRow.error(), errors::ErrDatabase, "unable to scan account invite role data");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int32_t roleID = 0;
  if (auto st = (*roleRow)->Scan(&roleID); !st) {
    // No row means that the role does not exist, which is told apart from a database failure.
    if (sqldb::IsNoRows(st.error())) {
      return std::unexpected(errors::New(errors::ErrNotFound, "account invite role not found " + v.RoleName));
    }
    return wrap(st.error(), errors::ErrDatabase, "unable to scan account invite role data");
  }

  auto match = detail::Complete(db_.get(), tx,
                                std::string(kInviteColumns) +
                                    "WHERE invites.accepted_on IS NULL AND invites.declined_on IS NULL "
                                    "AND invites.account_id = $1 AND LOWER(invites.email) = LOWER($2) "
                                    "AND invites.role = $3",
                                detail::Args(v.AccountID, v.Email, roleID));
  auto matchRow = match.QueryRow(ctx);
  if (!matchRow) return wrap(matchRow.error(), errors::ErrDatabase, "unable to scan account invite row");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  Invite existing;
  bool found = true;
  if (auto st = scanInvite(**matchRow, existing); !st) {
    // No row is a normal outcome here and selects the insert; any other scan failure ends the
    // save.
    if (!sqldb::IsNoRows(st.error())) return wrap(st.error(), errors::ErrDatabase, "unable to scan account invite row");
    found = false;
  }

  // The update sets the new inviter and the address as now spelled but leaves invited_on alone, so
  // a repeated invite keeps its first date. Only the insert sets the date. The argument order
  // differs between the two, since the update has the invite's id as $1.
  sqldb::Query write =
      found ? detail::Built(db_.get(), tx,
                            "UPDATE invites SET inviter_id = $2, account_id = $3, role = $4, email = $5, active = true "
                            "WHERE invite_id = $1",
                            detail::Args(existing.InviteID, *inviter, v.AccountID, roleID, v.Email), sqldb::QueryUpdate,
                            kInvitesSearchFields)
            : detail::Built(db_.get(), tx,
                            "INSERT INTO invites (inviter_id, account_id, role, email, invited_on, active) "
                            "VALUES ($1, $2, $3, $4, CURRENT_TIMESTAMP, true)",
                            detail::Args(*inviter, v.AccountID, roleID, v.Email), sqldb::QueryInsert,
                            kInvitesSearchFields);
  auto row = write.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrDatabase, "unable to scan account invite save result");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  Invite out;
  if (auto st = scanWritten(**row, out); !st) {
    return wrap(st.error(), errors::ErrDatabase, "unable to scan account invite save result");
  }
  // The returned columns lack the role's name, so it is copied from the input, which the role
  // look-up has matched exactly.
  out.RoleName = v.RoleName;
  return out;
}

}  // namespace dravik::account::db
