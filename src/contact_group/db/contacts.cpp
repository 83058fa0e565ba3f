// The rows beneath a group: external contacts, user contacts and escalations, each listed, saved
// (a stored row with the same identity is made active again) and deactivated as a set.
#include <fmt/format.h>

#include "contact_group/db/contact_group_db.h"
#include "request/store_ids.h"
#include "sqldb/query.h"

namespace dravik::contact_group::db {
namespace {

// Used in RETURNING, while kReadTime serves the SELECT statements. The two differ in rounding:
// floor cuts the fraction and the plain cast rounds to the nearest second, so 100.7 gives 100
// after a save and 101 on a read.
constexpr std::string_view kSavedTime = "floor(EXTRACT(epoch FROM last_modified_on))::bigint";
constexpr std::string_view kReadTime = "EXTRACT(epoch FROM last_modified_on)::bigint";

// The order here is a contract with the Scan call in GetExternalContacts and the destinations in
// SaveExternalContact: a column moved or added must be moved or added in all three. COALESCE turns
// a missing modifier into 0.
std::string externalColumns(std::string_view time) {
  return fmt::format("custom_contact_id, contact_group_id, active, contact_method, contact_info, COALESCE(last_modified_by, 0), {}",
                     time);
}
// Matched by position with GetEscalations and SaveEscalation. Both ids that may be null are read
// as 0.
std::string escalationColumns(std::string_view time) {
  return fmt::format(
      "contact_group_id, COALESCE(escalation_contact_group_id, 0), escalation_seconds, priority, active, "
      "COALESCE(last_modified_by, 0), {}",
      time);
}
// Six columns for SaveUserContact only. The list query has its own seven, with the contact
// information in the fourth place.
std::string userColumns(std::string_view time) {
  return fmt::format("contact_group_id, user_id, contact_method, active, COALESCE(last_modified_by, 0), {}", time);
}

// Built once at start-up. The order of definitions matters, since the functions and texts used in
// a format must stand above it.
const std::string kExternalListSQL = fmt::format(
    "SELECT {} FROM contact_group_custom_contacts WHERE active = true AND contact_group_id = $1",
    externalColumns(kReadTime));
// Has no test of the active flag on purpose of the save: a deactivated row must be found too, so
// that it is revived and not inserted a second time.
const std::string kExternalFindSQL = fmt::format(
    "SELECT {} FROM contact_group_custom_contacts WHERE contact_group_id = $1 AND contact_method = $2 "
    "AND contact_info = $3 LIMIT 1",
    externalColumns(kReadTime));
// The identity columns are set to the very values they are searched by, so they keep their
// content; what changes is the active flag, the modifier and the time. RETURNING hands the written
// row back without another query.
const std::string kExternalUpdateSQL = fmt::format(
    "UPDATE contact_group_custom_contacts SET contact_group_id = $1, contact_method = $2, contact_info = $3, "
    "active = true, last_modified_by = $4, last_modified_on = CURRENT_TIMESTAMP "
    "WHERE contact_group_id = $1 AND contact_method = $2 AND contact_info = $3 RETURNING {}",
    externalColumns(kSavedTime));
// Numbers its parameters like the update above, $1 to $4 for group, method, information and user,
// because saveRow passes one parameter list to whichever statement it picks.
const std::string kExternalInsertSQL = fmt::format(
    "INSERT INTO contact_group_custom_contacts (contact_group_id, active, contact_method, contact_info, "
    "last_modified_by, last_modified_on) VALUES ($1, true, $2, $3, $4, CURRENT_TIMESTAMP) RETURNING {}",
    externalColumns(kSavedTime));

// Filters on the group id alone, unlike deactivateRows, which also ties the group to the account.
const std::string kEscalationListSQL = fmt::format(
    "SELECT {} FROM contact_group_escalations WHERE active = true AND contact_group_id = $1",
    escalationColumns(kReadTime));
// The logical row of a group and priority is the latest written one.
constexpr std::string_view kLatest =
    "last_modified_on = (SELECT max(last_modified_on) FROM contact_group_escalations "
    "WHERE contact_group_id = $1 AND priority = $2)";
// The text of kLatest is put into the statement and uses $1 and $2 for group and priority, so any
// statement that includes it must number them the same way.
const std::string kEscalationFindSQL = fmt::format(
    "SELECT {} FROM contact_group_escalations WHERE contact_group_id = $1 AND priority = $2 AND {} LIMIT 1",
    escalationColumns(kReadTime), kLatest);
// The parameters are group, priority, target group, seconds and user, in that order. Priority is
// $2 although it is set after $3 and $4, because kLatest and the look-up expect it there.
const std::string kEscalationUpdateSQL = fmt::format(
    "UPDATE contact_group_escalations SET contact_group_id = $1, escalation_contact_group_id = $3, "
    "escalation_seconds = $4, priority = $2, active = true, last_modified_by = $5, "
    "last_modified_on = CURRENT_TIMESTAMP WHERE contact_group_id = $1 AND priority = $2 AND {} RETURNING {}",
    kLatest, escalationColumns(kSavedTime));
// The values read $1, $3, $4, $2, $5 since the columns are listed in another order than the shared
// parameters. For group 7, priority 2, target 9 and 300 seconds, $3 is 9 and lands in the second
// column.
const std::string kEscalationInsertSQL = fmt::format(
    "INSERT INTO contact_group_escalations (contact_group_id, escalation_contact_group_id, escalation_seconds, "
    "priority, active, last_modified_by, last_modified_on) VALUES ($1, $3, $4, $2, true, $5, CURRENT_TIMESTAMP) "
    "RETURNING {}",
    escalationColumns(kSavedTime));

// A user's address for "email" is the user's own; any other method's is in user_contact_info.
const std::string kUserListSQL =
    "SELECT cgu.contact_group_id, cgu.user_id, cgu.contact_method, "
    "CASE WHEN cgu.contact_method = 'email' THEN u.email ELSE uci.contact_info END, cgu.active, "
    "COALESCE(cgu.last_modified_by, 0), EXTRACT(epoch FROM cgu.last_modified_on)::bigint "
    "FROM contact_group_users cgu JOIN users u ON u.user_id = cgu.user_id "
    "LEFT JOIN user_contact_info uci ON uci.user_id = cgu.user_id AND uci.contact_method = cgu.contact_method "
    "WHERE cgu.active = true AND cgu.contact_group_id = $1";
// Finds inactive memberships as well, so a user who was taken out and is added again gets the old
// row back.
const std::string kUserFindSQL = fmt::format(
    "SELECT {} FROM contact_group_users WHERE contact_group_id = $1 AND contact_method = $2 AND user_id = $3 LIMIT 1",
    userColumns(kReadTime));
// Sets no identity column; only the state, the modifier and the time change.
const std::string kUserUpdateSQL = fmt::format(
    "UPDATE contact_group_users SET active = true, last_modified_by = $4, last_modified_on = CURRENT_TIMESTAMP "
    "WHERE contact_group_id = $1 AND contact_method = $2 AND user_id = $3 RETURNING {}",
    userColumns(kSavedTime));
// The user is $3 and the method $2, the order that the look-up and the update use, though the
// column list names the user first.
const std::string kUserInsertSQL = fmt::format(
    "INSERT INTO contact_group_users (contact_group_id, user_id, contact_method, active, last_modified_by, "
    "last_modified_on) VALUES ($1, $3, $2, true, $4, CURRENT_TIMESTAMP) RETURNING {}",
    userColumns(kSavedTime));

// The row type cannot be deduced from the arguments, so callers name it; it lets one helper serve
// the three saves with their different result types.
template <class Row>
errors::Result<Row> nilRow(std::string_view field) {
  return std::unexpected(errors::Validation("contact_group", field, "value cannot be nil"));
}

// Messages of one save: the look-up, its row, the write and the written row.
struct SaveMessages {
  // Filled by position in the save methods, so the four messages must be given in this order.
  std::string_view find, findScan, write, writeScan;
};

// Looks for the stored row (a missing one is no failure), then updates it or inserts one.
template <class Row, class... Dest>
errors::Result<Row> saveRow(const request::Context& ctx, sqldb::SQLDB* db, sqldb::SQLTX* tx, bool lookUp,
                            const std::string& findSQL, const std::string& updateSQL, const std::string& insertSQL,
                            std::vector<sqldb::Param> findParams, std::vector<sqldb::Param> writeParams,
                            const SaveMessages& m, Row& out, auto found, Dest*... dests) {
  // Skipped when the identity is incomplete. The row then reaches the found test as the caller
  // passed it in, and an untouched one leads to an insert.
  if (lookUp) {
    sqldb::Query find{.DB = db, .Tx = tx, .SQL = findSQL, .Params = std::move(findParams)};
    find.Count = static_cast<std::int64_t>(find.Params.size());
    // The destinations point into the out row, so a hit fills it and the found test below can
    // judge it. Only "no rows" is let through; any other failure stops the save before something
    // is written.
    auto st = sqldb::ReadRow(ctx, find, {m.find, m.findScan, ""}, dests...);
    if (!st && !sqldb::IsNoRows(st.error())) return std::unexpected(st.error());
  }
  // The choice rests on the out row, not on the status of the look-up. Look-up and write are
  // separate statements, so the caller's transaction is what holds them together.
  sqldb::Query write{.DB = db, .Tx = tx, .SQL = found(out) ? updateSQL : insertSQL, .Params = std::move(writeParams)};
  write.Count = static_cast<std::int64_t>(write.Params.size());
  // Overwrites the looked-up values with those RETURNING gives. Here a missing row is a failure,
  // in contrast to the look-up: a write that returns nothing has stored nothing to report.
  if (auto st = sqldb::ReadRow(ctx, write, {m.write, m.writeScan, ""}, dests...); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

errors::Result<std::vector<ExternalContact>> ContactGroupDB::GetExternalContacts(const request::Context& ctx,
                                                                                 sqldb::SQLTX* tx,
                                                                                 std::int32_t groupID) {
  // Count repeats the number of parameters and must be changed together with them. The id is
  // widened because parameters are passed as 64-bit integers.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = kExternalListSQL, .Params = {std::int64_t{groupID}}, .Count = 1};
  return sqldb::ReadAllRows<ExternalContact>(
      ctx, q,
      {"unable to query contact group external contacts data", "unable to scan contact group external contact",
       "unable to retrieve contact group external contacts data"},
      [](sqldb::SQLRows& row, ExternalContact& c) {
        // Reads by position, in the order of externalColumns.
        return row.Scan(&c.CustomContactID, &c.ContactGroupID, &c.Active, &c.ContactMethod, &c.ContactInfo,
                        &c.LastModifiedBy, &c.LastModifiedOn);
      });
}

errors::Result<std::vector<Escalation>> ContactGroupDB::GetEscalations(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                       std::int32_t groupID) {
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = kEscalationListSQL, .Params = {std::int64_t{groupID}}, .Count = 1};
  return sqldb::ReadAllRows<Escalation>(
      ctx, q,
      {"unable to query contact group escalations data", "unable to scan contact group escalation",
       "unable to retrieve contact group escalations data"},
      [](sqldb::SQLRows& row, Escalation& e) {
        // Reads by position, in the order of escalationColumns.
        return row.Scan(&e.ContactGroupID, &e.EscalationContactGroupID, &e.EscalationSeconds, &e.Priority, &e.Active,
                        &e.LastModifiedBy, &e.LastModifiedOn);
      });
}

errors::Result<std::vector<UserContact>> ContactGroupDB::GetUserContacts(const request::Context& ctx,
                                                                         sqldb::SQLTX* tx, std::int32_t groupID) {
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = kUserListSQL, .Params = {std::int64_t{groupID}}, .Count = 1};
  return sqldb::ReadAllRows<UserContact>(
      ctx, q,
      {"unable to query contact group user contacts data", "unable to scan contact group user contact",
       "unable to retrieve contact group user contacts data"},
      [](sqldb::SQLRows& row, UserContact& c) {
        // Follows the SELECT of kUserListSQL, not userColumns. The information may be null: the
        // left join keeps a user who has stored none for the method, so the field has to be an
        // optional.
        return row.Scan(&c.ContactGroupID, &c.UserID, &c.ContactMethod, &c.ContactInfo, &c.Active,
                        &c.LastModifiedBy, &c.LastModifiedOn);
      });
}

errors::Result<ExternalContact> ContactGroupDB::SaveExternalContact(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    const ExternalContact* contact) {
  if (contact == nullptr) return nilRow<ExternalContact>("external_contact");
  if (auto st = contact->Validate(); !st) return std::unexpected(st.error());
  // Taken before any query, since the write records this user as the modifier; without one the
  // save fails and nothing is sent.
  auto user = request::StoreUserID(ctx);
  if (!user) return std::unexpected(user.error());
  // All three parts of the identity are needed for a useful look-up; with one missing, the save
  // goes straight to the insert.
  const bool lookUp = contact->ContactGroupID != 0 && !contact->ContactMethod.empty() && !contact->ContactInfo.empty();
  ExternalContact c;
  // The row id tells whether the look-up hit, as it is set only by reading a stored row. The
  // insert names no id, so the database supplies it and RETURNING brings it back. The write list
  // is the look-up list with the user added at the end, which keeps $1 to $3 the same in all
  // statements.
  return saveRow(ctx, sql_.get(), tx, lookUp, kExternalFindSQL, kExternalUpdateSQL, kExternalInsertSQL,
                 {std::int64_t{contact->ContactGroupID}, contact->ContactMethod, contact->ContactInfo},
                 {std::int64_t{contact->ContactGroupID}, contact->ContactMethod, contact->ContactInfo,
                  std::int64_t{*user}},
                 {"invalid contact group external contact save query", "unable to scan contact group external contact",
                  "invalid save contact group external contact query",
                  "unable to scan save contact group external contact result"},
                 c, [](const ExternalContact& r) { return r.CustomContactID != 0; }, &c.CustomContactID,
                 &c.ContactGroupID, &c.Active, &c.ContactMethod, &c.ContactInfo, &c.LastModifiedBy,
                 &c.LastModifiedOn);
}

errors::Result<Escalation> ContactGroupDB::SaveEscalation(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const Escalation* escalation) {
  if (escalation == nullptr) return nilRow<Escalation>("escalation");
  if (auto st = escalation->Validate(); !st) return std::unexpected(st.error());
  auto user = request::StoreUserID(ctx);
  if (!user) return std::unexpected(user.error());
  // A zero group or priority names no stored escalation, so no look-up is made for it.
  const bool lookUp = escalation->ContactGroupID != 0 && escalation->Priority != 0;
  Escalation e;
  // The row has no id of its own here, so a group id other than 0 in the local row is the sign of
  // a hit. That works because the look-up asks for a non-zero group and fills a fresh local, never
  // the caller's record.
  return saveRow(ctx, sql_.get(), tx, lookUp, kEscalationFindSQL, kEscalationUpdateSQL, kEscalationInsertSQL,
                 {std::int64_t{escalation->ContactGroupID}, std::int64_t{escalation->Priority}},
                 {std::int64_t{escalation->ContactGroupID}, std::int64_t{escalation->Priority},
                  std::int64_t{escalation->EscalationContactGroupID}, std::int64_t{escalation->EscalationSeconds},
                  std::int64_t{*user}},
                 {"invalid contact group escalation save search query", "unable to scan contact group escalation save",
                  "invalid contact group escalation save query",
                  "unable to scan save contact group escalation result"},
                 e, [](const Escalation& r) { return r.ContactGroupID != 0; }, &e.ContactGroupID,
                 &e.EscalationContactGroupID, &e.EscalationSeconds, &e.Priority, &e.Active, &e.LastModifiedBy,
                 &e.LastModifiedOn);
}

errors::Result<UserContact> ContactGroupDB::SaveUserContact(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            const UserContact* contact) {
  if (contact == nullptr) return nilRow<UserContact>("user_contact");
  if (auto st = contact->Validate(); !st) return std::unexpected(st.error());
  auto user = request::StoreUserID(ctx);
  if (!user) return std::unexpected(user.error());
  // Leaves the group id out of the test, unlike the two saves above: with a method and a user
  // present, the look-up runs and simply finds no row when the group does not exist.
  const bool lookUp = !contact->ContactMethod.empty() && contact->UserID != 0;
  UserContact c;
  // As with escalations, a group id other than 0 marks a hit. There are six destinations for the
  // six columns of userColumns; the contact information is not among them.
  return saveRow(ctx, sql_.get(), tx, lookUp, kUserFindSQL, kUserUpdateSQL, kUserInsertSQL,
                 {std::int64_t{contact->ContactGroupID}, contact->ContactMethod, std::int64_t{contact->UserID}},
                 {std::int64_t{contact->ContactGroupID}, contact->ContactMethod, std::int64_t{contact->UserID},
                  std::int64_t{*user}},
                 {"invalid contact group user contact save search query",
                  "unable to scan contact group user contact save search",
                  "invalid contact group user contact save query",
                  "unable to scan save contact group user contact result"},
                 c, [](const UserContact& r) { return r.ContactGroupID != 0; }, &c.ContactGroupID, &c.UserID,
                 &c.ContactMethod, &c.Active, &c.LastModifiedBy, &c.LastModifiedOn);
}

// One statement serves the three tables, as each has the same group, state and modifier columns.
// The EXISTS test ties the group to the request's account, so for a foreign or unknown group it
// changes no rows. It does not look at the active flag, so rows already inactive are stamped again
// as well.
errors::Result<std::int64_t> ContactGroupDB::deactivateRows(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::int32_t groupID, std::string_view table,
                                                            std::string_view runMessage,
                                                            std::string_view countMessage) {
  // Both the account and the user must be known before the statement is built: the first limits
  // what is changed, the second is recorded as the modifier.
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = request::StoreUserID(ctx);
  if (!user) return std::unexpected(user.error());
  // The table name is one of the store's own, never a caller's text.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = fmt::format("UPDATE {} SET active = false, last_modified_by = $3, "
                                    "last_modified_on = CURRENT_TIMESTAMP WHERE contact_group_id = $1 AND EXISTS "
                                    "(SELECT 1 FROM contact_groups WHERE contact_group_id = $1 AND account_id = $2)",
                                    table),
                 .Params = {std::int64_t{groupID}, std::int64_t{*account}, std::int64_t{*user}}, .Count = 3,
                 .Type = sqldb::QueryDelete};
  // The two messages tell a failed statement from a failed count of its rows.
  return sqldb::ChangedRows(ctx, q.Exec(ctx), runMessage, countMessage);
}

errors::Result<std::int64_t> ContactGroupDB::DeactivateExternalContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                        std::int32_t groupID) {
  // Custom contacts are later found again by group, method and information, so SaveExternalContact
  // can revive just those that are still wanted.
  return deactivateRows(ctx, tx, groupID, "contact_group_custom_contacts",
                        "invalid contact group external contacts deactivate query",
                        "unable to get deactivate contact group external contacts count");
}

errors::Result<std::int64_t> ContactGroupDB::DeactivateEscalations(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                   std::int32_t groupID) {
  // Clears the severities of the group in one go; SaveEscalation then makes active those it is
  // given.
  return deactivateRows(ctx, tx, groupID, "contact_group_escalations",
                        "invalid contact group escalations deactivation query",
                        "unable to get deactivate contact group escalations count");
}

errors::Result<std::int64_t> ContactGroupDB::DeactivateUserContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    std::int32_t groupID) {
  // Ends the memberships only; the users and their contact information lie in other tables and
  // stay untouched.
  return deactivateRows(ctx, tx, groupID, "contact_group_users", "invalid contact group user contacts deactivation query",
                        "unable to get deactivate contact group user contacts count");
}

}  // namespace dravik::contact_group::db
