// The group rows: the account's active list, one by id, the insert-or-update save, the
// deactivation and the check that a failover group is live.
#include <fmt/format.h>

#include "contact_group/db/contact_group_db.h"
#include "request/store_ids.h"
#include "sqldb/field.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"

namespace dravik::contact_group::db {
namespace {

// The fifteen columns in table order; times as whole seconds. A save's own modification time is
// cut to the second below, reads round as the database does.
std::string columns(std::string_view lastModifiedOn) {
  // The single placeholder takes the expression for the modification time. The order is a
  // contract: scanGroup and readGroup take the values by position, so a column added or moved here
  // must be added or moved in both.
  return fmt::format(
      "contact_groups.contact_group_id, contact_groups.name, contact_groups.active, contact_groups.account_id, "
      "contact_groups.last_modified_by, {}, contact_groups.agg_window, contact_groups.parent_contact_group_id, "
      "EXTRACT(epoch FROM contact_groups.rotation)::bigint, contact_groups.group_type, contact_groups.reminders, "
      "EXTRACT(epoch FROM contact_groups.silence_until)::bigint, contact_groups.alert_formats, contact_groups.tags, "
      "contact_groups.always_send_clear",
      lastModifiedOn);
}
// The cast to bigint rounds while floor cuts: a modification time 10.6 seconds past the epoch is
// 11 through this list and 10 through kSavedColumns, so a save can return a time one second below
// that of a later read. Both strings must stay above the statements built from them, because
// globals in one source file are initialized in the order they are defined.
const std::string kReadColumns = columns("EXTRACT(epoch FROM contact_groups.last_modified_on)::bigint");
const std::string kSavedColumns = columns("floor(EXTRACT(epoch FROM contact_groups.last_modified_on))::bigint");

const std::string kListSQL = fmt::format(
    "SELECT {} FROM contact_groups WHERE contact_groups.account_id = $1 AND contact_groups.active = true",
    kReadColumns);
// There is no condition on active here, unlike in kListSQL: a deactivated group can still be read
// by its id, and SaveContactGroup depends on that to find such a group and update it instead of
// adding another.
const std::string kByIDSQL = fmt::format(
    "SELECT {} FROM contact_groups WHERE contact_groups.account_id = $1 AND contact_groups.contact_group_id = $2 "
    "LIMIT 1",
    kReadColumns);
// $1 to $9 mean the same here and in kUpdateSQL, so one parameter list serves both. Parent group,
// rotation and silence time are not parameters: either statement writes them as NULL.
const std::string kInsertSQL = fmt::format(
    "INSERT INTO contact_groups (name, active, account_id, last_modified_by, last_modified_on, agg_window, "
    "parent_contact_group_id, rotation, group_type, reminders, silence_until, alert_formats, tags, always_send_clear) "
    "VALUES ($1, true, $2, $3, CURRENT_TIMESTAMP, $4, NULL, NULL, $5, $6, NULL, $7, $8, $9) RETURNING {}",
    kSavedColumns);
// Saving a deactivated group makes it active again. $2 is both the value written and part of the
// condition, so an update can't move a group from one account to another.
const std::string kUpdateSQL = fmt::format(
    "UPDATE contact_groups SET name = $1, active = true, account_id = $2, last_modified_by = $3, "
    "last_modified_on = CURRENT_TIMESTAMP, agg_window = $4, parent_contact_group_id = NULL, rotation = NULL, "
    "group_type = $5, reminders = $6, silence_until = NULL, alert_formats = $7, tags = $8, always_send_clear = $9 "
    "WHERE contact_group_id = $10 AND account_id = $2 RETURNING {}",
    kSavedColumns);
// A group that is already inactive still matches, so deactivating it again renews its modification
// user and time and counts as a changed row.
constexpr std::string_view kDeactivateSQL =
    "UPDATE contact_groups SET active = false, last_modified_by = $3, last_modified_on = CURRENT_TIMESTAMP "
    "WHERE contact_group_id = $1 AND account_id = $2";
// FOR UPDATE holds the row until the transaction ends, so other writers of the group wait.
// Inactive groups are locked too.
constexpr std::string_view kLockSQL =
    "SELECT contact_group_id FROM contact_groups WHERE contact_group_id = $1 AND account_id = $2 FOR UPDATE";
constexpr std::string_view kVerifySQL =
    "SELECT contact_group_id FROM contact_groups WHERE active = true AND contact_group_id = $1 AND account_id = $2";

const sqldb::Field kSearchFields[] = {
    {.Name = "contact_group_id", .Table = "contact_groups", .CID = "/contact_group/", .Alias = "_cid",
     .Type = sqldb::FieldInt},
    {.Name = "name", .Table = "contact_groups", .Alias = "name", .Primary = true},
    {.Name = "active", .Table = "contact_groups", .Alias = "active", .Type = sqldb::FieldBool},
    {.Name = "account_id", .Table = "contact_groups", .Type = sqldb::FieldInt},
    {.Name = "last_modified_by", .Table = "contact_groups", .Alias = "_last_modified_by", .Type = sqldb::FieldInt},
    {.Name = "last_modified_on", .Table = "contact_groups", .Alias = "_last_modified", .Type = sqldb::FieldTime},
    {.Name = "agg_window", .Table = "contact_groups", .Alias = "aggregation_window", .Type = sqldb::FieldInt},
    {.Name = "parent_contact_group_id", .Table = "contact_groups", .Type = sqldb::FieldInt},
    {.Name = "rotation", .Table = "contact_groups", .Type = sqldb::FieldTime},
    {.Name = "group_type", .Table = "contact_groups", .Alias = "group_type"},
    {.Name = "reminders", .Table = "contact_groups", .Alias = "reminders", .Type = sqldb::FieldArray},
    {.Name = "silence_until", .Table = "contact_groups", .Type = sqldb::FieldTime},
    {.Name = "alert_formats", .Table = "contact_groups", .Alias = "alert_formats"},
    {.Name = "tags", .Table = "contact_groups", .Alias = "tags", .Type = sqldb::FieldArray},
    {.Name = "always_send_clear", .Table = "contact_groups", .Alias = "always_send_clear", .Type = sqldb::FieldBool},
};

// Reads one row of the list for ReadListPage; the targets stand in the order of columns().
errors::Status scanGroup(sqldb::SQLRows& row, ContactGroup& g) {
  return row.Scan(&g.ContactGroupID, &g.Name, &g.Active, &g.AccountID, &g.LastModifiedBy, &g.LastModifiedOn,
                  &g.AggWindow, &g.ParentContactGroupID, &g.Rotation, &g.GroupType, &g.Reminders, &g.SilenceUntil,
                  &g.AlertFormats, &g.Tags, &g.AlwaysSendClear);
}

// The single-row counterpart of scanGroup, shared by the read by id and by the RETURNING row of a
// save. Its targets must keep the same order.
errors::Status readGroup(const request::Context& ctx, sqldb::Query& q, const sqldb::RowMessages& m, ContactGroup& g) {
  return sqldb::ReadRow(ctx, q, m, &g.ContactGroupID, &g.Name, &g.Active, &g.AccountID, &g.LastModifiedBy,
                        &g.LastModifiedOn, &g.AggWindow, &g.ParentContactGroupID, &g.Rotation, &g.GroupType,
                        &g.Reminders, &g.SilenceUntil, &g.AlertFormats, &g.Tags, &g.AlwaysSendClear);
}

errors::Error emptyName() {
  return errors::Validation("contact_group", "name", "name must not be null or empty");
}

// The parentheses matter: (5, 0) makes five zeros, whereas braces would make a list of the two
// numbers 5 and 0.
std::vector<std::int32_t> fiveZeros() { return std::vector<std::int32_t>(5, 0); }

}  // namespace

std::span<const sqldb::Field> contactGroupSearchFields() { return kSearchFields; }

errors::Result<GroupPage> ContactGroupDB::GetContactGroups(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           const std::optional<sqldb::QueryRequest>& req) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  // The account takes $1 in the base statement and Count is 1 to match; the caller's request
  // travels separately in Req.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req, .Base = kListSQL, .Fields = kSearchFields,
                 .Params = {std::int64_t{*account}}, .Count = 1};
  return sqldb::ReadListPage<ContactGroup>(ctx, q,
                                           {"unable to query contact groups data", "unable to scan contact group row",
                                            "unable to retrieve contact groups data"},
                                           scanGroup);
}

errors::Result<ContactGroup> ContactGroupDB::GetContactGroupByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t id) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  // The account is $1 and the id $2 here, the reverse of the lock, verify and deactivate
  // statements. Both are integers, so a swap would compile and look up the wrong row.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = kByIDSQL, .Params = {std::int64_t{*account}, std::int64_t{id}},
                 .Count = 2};
  ContactGroup g;
  // SaveContactGroup looks for the text "contact group not found" to decide between insert and
  // update. Changing it here alone would make a save with an unknown id fail instead of adding a
  // group.
  auto st = readGroup(ctx, q,
                      {"invalid contact group ID search query", "unable to scan contact group by ID row",
                       "contact group not found"},
                      g);
  if (!st) return std::unexpected(st.error());
  return g;
}

errors::Result<bool> ContactGroupDB::LockContactGroup(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  return sqldb::LockRow(ctx, tx, kLockSQL, {std::int64_t{id}, std::int64_t{*account}}, "invalid contact group lock query");
}

// Merges the given record with the stored one, if there is one, and writes the result with a
// single insert or update. The answer is filled from the row the database returns, so a new group
// comes back with its assigned id.
errors::Result<ContactGroup> ContactGroupDB::SaveContactGroup(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              const ContactGroup* group) {
  if (group == nullptr) return std::unexpected(errors::Validation("contact_group", "value", "cannot be nil"));
  if (auto st = group->Validate(); !st) return std::unexpected(st.error());
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = request::StoreUserID(ctx);
  if (!user) return std::unexpected(user.error());
  const std::string formats = group->AlertFormats.value_or("{}");

  std::optional<ContactGroup> stored;
  // Id 0 means a new group and skips the read. An id that the account doesn't have, such as 77
  // belonging to another account, leaves stored empty and leads to an insert; the new row gets its
  // own id, not 77.
  if (group->ContactGroupID != 0) {
    auto found = GetContactGroupByID(ctx, tx, group->ContactGroupID);
    if (found) {
      stored = std::move(*found);
    } else if (!errors::ErrorHas(&found.error(), "contact group not found")) {
      // Any other failure ends the save here, since treating a failed read as a missing group
      // would insert a second copy of an existing one.
      return std::unexpected(found.error());
    }
  }

  // A value the record lacks is the stored one on an update, then the default. Group type and
  // alert formats are always the record's, so an update without them writes their defaults.
  auto pick = [&stored](const auto& wanted, const auto& storedValue, auto fallback) {
    // Presence decides, not content: with stored reminders 1,2,3,4,5, a record without reminders
    // keeps them, while one with an empty list replaces them. All three returns must have the same
    // type, hence fallbacks such as std::int32_t{0} and std::string().
    if (wanted) return *wanted;
    if (stored && storedValue) return *storedValue;
    return fallback;
  };
  const ContactGroup none;
  // Lets the calls below name a stored field even when nothing was read; pick tests stored before
  // it uses that value.
  const ContactGroup& old = stored ? *stored : none;
  sqldb::Query q{.DB = sql_.get(), .Tx = tx};
  std::string name = pick(group->Name, old.Name, std::string());
  // Checked after the merge, so an update may omit the name and keep the stored one, but an insert
  // without a name is refused. A name given as an empty string doesn't fall back to the stored
  // one.
  if (name.empty()) return std::unexpected(emptyName());
  // The order follows $1 to $9 of both statements.
  q.Params = {name,
              std::int64_t{*account},
              std::int64_t{*user},
              std::int64_t{pick(group->AggWindow, old.AggWindow, std::int32_t{0})},
              group->GroupType.value_or("normal"),
              sqldb::ToParam(pick(group->Reminders, old.Reminders, fiveZeros())),
              formats,
              sqldb::ToParam(pick(group->Tags, old.Tags, std::vector<std::string>())),
              pick(group->AlwaysSendClear, old.AlwaysSendClear, false)};
  // Only the update has a tenth parameter, the id, so it is appended last and leaves the first
  // nine in place.
  if (stored) {
    q.SQL = kUpdateSQL;
    q.Params.push_back(std::int64_t{stored->ContactGroupID});
  } else {
    q.SQL = kInsertSQL;
  }
  // Counted after the branch, because the total is 10 for an update and 9 for an insert.
  q.Count = static_cast<std::int64_t>(q.Params.size());
  ContactGroup saved = stored ? *stored : ContactGroup{};
  auto st = readGroup(ctx, q, {"invalid contact group save query", "unable to scan contact group save result", ""},
                      saved);
  if (!st) return std::unexpected(st.error());
  return saved;
}

errors::Result<std::int64_t> ContactGroupDB::DeactivateContactGroup(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    std::int32_t id) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = request::StoreUserID(ctx);
  if (!user) return std::unexpected(user.error());
  // The statement is an UPDATE although the query is typed as a delete: the row stays in the table
  // and only its active flag is cleared.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kDeactivateSQL),
                 .Params = {std::int64_t{id}, std::int64_t{*account}, std::int64_t{*user}}, .Count = 3,
                 .Type = sqldb::QueryDelete};
  return sqldb::ChangedRows(ctx, q.Exec(ctx), "invalid contact group deactivate query",
                            "unable to get deactivate contact groups count");
}

// A group that doesn't exist, is inactive or belongs to another account gives no row, so the
// caller gets the same "contact group not found" for all three and can't tell them apart.
errors::Status ContactGroupDB::VerifyContactGroup(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kVerifySQL),
                 .Params = {std::int64_t{id}, std::int64_t{*account}}, .Count = 2};
  std::int32_t found = 0;
  auto st = sqldb::ReadRow(ctx, q,
                           {"invalid verify contact group query", "unable to scan verify contact group row",
                            "contact group not found"},
                           &found);
  if (!st) return st;
  if (found != id) return std::unexpected(errors::New(errors::ErrDatabase, "invalid contact group verification"));
  return {};
}

}  // namespace dravik::contact_group::db
