// Bundle and check rows: the bundle list with its active-only rule, reads by id, the checks of
// bundles, and the saves that insert or update after a look-up within the context's account.
#include <utility>

#include <nlohmann/json.hpp>

#include "check/db/check_db.h"
#include "check/db/detail/store_steps.h"
#include "sqldb/page.h"
#include "sqldb/query.h"
#include "toolkit/uuid.h"

namespace dravik::check::db {

namespace {

using detail::affectedRows;
using detail::contextAccount;
using detail::contextLive;
using detail::contextUser;
using detail::fail;
using detail::returnedID;
using detail::failNew;

// The tail of a correlated subquery: it refers to the check_bundles row of the outer statement and
// needs a "SELECT <column> " in front. The alias c keeps these rows apart from the checks table
// that kBundleSQL already joins as the parent check.
constexpr std::string_view kActiveChecksOfBundle =
    "FROM checks c WHERE c.check_bundle_id = check_bundles.check_bundle_id AND c.active = true";

// What a request may search, filter or order bundles by. The tables named here must be ones that
// kBundleSQL joins. Fields on checks, such as target or metric_limit, look at the parent check
// alone, while check_id, check_uuid and broker are arrays gathered over the bundle's active
// checks. The expression of active names check_bundles.status on purpose: activeOnly looks for
// that text to decide whether to add its own condition.
const std::vector<sqldb::Field> kCheckBundlesSearchFields = {
    {.Name = "check_bundle_id", .Table = "check_bundles", .CID = "/check_bundle/", .Alias = "_cid",
     .Type = sqldb::FieldInt},
    {.Name = "display_name", .Table = "check_bundles", .Aliases = {"name", "check_name", "check_bundle_name"},
     .Type = sqldb::FieldString, .Primary = true},
    {.Name = "parent_check_id", .Table = "check_bundles", .Type = sqldb::FieldInt},
    {.Name = "status", .Table = "check_bundles", .Type = sqldb::FieldString},
    {.Name = "notes", .Table = "check_bundles", .Type = sqldb::FieldString},
    {.Name = "tags", .Table = "check_bundles", .Type = sqldb::FieldArray},
    {.Name = "filter_rules", .Table = "check_bundles", .Type = sqldb::FieldArray},
    {.Name = "target", .Table = "checks", .Aliases = {"_target", "host"}, .Type = sqldb::FieldString},
    // XML has no equality: the definition is searched as its text.
    {.Name = "current_definition", .Expression = "checks.current_definition::text", .Table = "checks",
     .Type = sqldb::FieldString},
    {.Name = "check_module", .Table = "checks", .Aliases = {"type", "module"}, .Type = sqldb::FieldString},
    {.Name = "created_on", .Table = "checks", .Aliases = {"created", "_created"}, .Type = sqldb::FieldTime},
    {.Name = "last_modified_by", .Table = "checks", .Alias = "_last_modified_by", .Type = sqldb::FieldInt},
    {.Name = "last_modified_on", .Table = "checks", .Aliases = {"last_modified", "_last_modified"},
     .Type = sqldb::FieldTime},
    {.Name = "metric_limit", .Table = "checks", .Type = sqldb::FieldInt},
    {.Name = "account_id", .Table = "checks", .CID = "/account/", .Aliases = {"account", "_account"},
     .Type = sqldb::FieldInt},
    {.Name = "active", .Expression = "(check_bundles.status = 'active')", .Alias = "_active", .Type = sqldb::FieldBool},
    {.Name = "check_id", .Expression = "ARRAY(SELECT c.check_id " + std::string(kActiveChecksOfBundle) + ")",
     .CID = "/check/", .Aliases = {"check", "_check_id"}, .Type = sqldb::FieldArray},
    {.Name = "check_uuid", .Expression = "ARRAY(SELECT c.check_uuid::text " + std::string(kActiveChecksOfBundle) + ")",
     .Aliases = {"_check_uuid", "id"}, .Type = sqldb::FieldArray},
    {.Name = "broker",
     .Expression = "ARRAY(SELECT tg.name FROM tavo_groups tg JOIN tavos t ON t.tavo_group_id = tg.tavo_group_id "
                   "JOIN checks c ON c.tavo_id = t.tavo_id WHERE c.check_bundle_id = check_bundles.check_bundle_id "
                   "AND c.active = true)",
     .Aliases = {"_tavo_name"}, .Type = sqldb::FieldArray},
};

// Column order is a contract with scanBundle, which reads by position. The text ends inside an
// open WHERE clause with $1 taken by the account, so callers append " AND ..." and number their
// parameters from $2. The account is that of the parent check, and the inner join drops a bundle
// whose parent check row does not exist.
constexpr std::string_view kBundleSQL =
    "SELECT check_bundles.check_bundle_id, check_bundles.display_name, check_bundles.parent_check_id, "
    "checks.check_uuid::text, check_bundles.status, check_bundles.version, check_bundles.notes, check_bundles.tags, "
    "check_bundles.filter_rules::text, checks.target, checks.current_definition::text, checks.check_module, "
    "extract(epoch FROM checks.created_on)::bigint, checks.last_modified_by, "
    "extract(epoch FROM checks.last_modified_on)::bigint, checks.metric_limit, checks.account_id "
    "FROM check_bundles JOIN checks ON check_bundles.parent_check_id = checks.check_id WHERE checks.account_id = $1";

// Read by position in scanBundleCheck. Unlike kBundleSQL it has no WHERE clause: each caller adds
// its own, including the account condition, and relies on the trailing space. The inner join means
// that a check is found only when its tavo_id has a row in tavos.
constexpr std::string_view kBundleCheckSQL =
    "SELECT checks.check_id, checks.check_uuid::text, checks.target, checks.account_id, checks.metrics_used, "
    "checks.current_definition::text, checks.active, extract(epoch FROM checks.created_on)::bigint, "
    "extract(epoch FROM checks.last_modified_on)::bigint, checks.tavo_id, tavos.tavo_group_id, tavos.ipaddress, "
    "tavos.port, tavos.external_host, tavos.external_port, checks.check_module, checks.check_filter_id, "
    "checks.check_bundle_id, checks.last_modified_by, checks.status, checks.metric_limit "
    "FROM checks JOIN tavos ON tavos.tavo_id = checks.tavo_id ";

// Rows written outside these saves may hold NULLs where the records hold plain values: they read
// as empty values instead of making the whole list unreadable. The texts read move into the record.
errors::Status scanBundle(auto& row, CheckBundle& b) {
  // Columns go through optionals first, so a NULL can be told from a value and replaced below.
  // Version and Notes are optionals in the record itself and are scanned straight into it, which
  // keeps NULL distinct from an empty text.
  std::optional<std::string> name, uuid, status, rules, target, definition, module;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int32_t> parent, lastBy, limit, account;
  std::optional<std::int64_t> created, modified;
  // The 17 targets follow the select list of kBundleSQL one for one. Note that last_modified_by
  // sits between the two times; swapping neighbours of the same type would compile and quietly mix
  // up the values.
  auto st = row.Scan(&b.CheckBundleID, &name, &parent, &uuid, &status, &b.Version, &b.Notes, &tags, &rules, &target,
                     &definition, &module, &created, &lastBy, &modified, &limit, &account);
  // Passed on unwrapped, because GetCheckBundleByID has to recognise the no-rows case before it
  // adds its own text.
  if (!st) return st;
  b.DisplayName = std::move(name).value_or("");
  b.ParentCheckID = parent.value_or(0);
  b.ParentCheckUUID = std::move(uuid).value_or("");
  b.Status = std::move(status).value_or("");
  b.Tags = std::move(tags).value_or(std::vector<std::string>{});
  // NULL becomes the empty array's text rather than an empty string, so a record read here can be
  // saved again: the save casts this text to text[][].
  b.FilterRules = std::move(rules).value_or("{}");
  b.Target = std::move(target).value_or("");
  b.CurrentDefinition = std::move(definition).value_or("");
  b.CheckModule = std::move(module).value_or("");
  b.CreatedOn = created.value_or(0);
  b.LastModifiedBy = lastBy.value_or(0);
  b.LastModifiedOn = modified.value_or(0);
  b.MetricLimit = limit.value_or(0);
  b.AccountID = account.value_or(0);
  return {};
}

// Same approach as scanBundle, for the 21 columns of kBundleCheckSQL. The order differs from the
// bundle's: both times stand together here, and last_modified_by comes only after the bundle id.
// The agent's address fields stay optional, so a missing port is not read as port 0.
errors::Status scanBundleCheck(auto& row, CheckBundleCheck& c) {
  std::optional<std::string> target, definition, module, status;
  std::optional<std::int32_t> account, used, filter, bundle, lastBy, limit;
  std::optional<bool> active;
  std::optional<std::int64_t> created, modified;
  auto st = row.Scan(&c.CheckID, &c.CheckUUID, &target, &account, &used, &definition, &active, &created, &modified,
                     &c.TavoID, &c.TavoGroupID, &c.IP, &c.Port, &c.ExternalHost, &c.ExternalPort, &module, &filter,
                     &bundle, &lastBy, &status, &limit);
  if (!st) return st;
  c.Target = std::move(target).value_or("");
  c.AccountID = account.value_or(0);
  c.MetricsUsed = used.value_or(0);
  c.CurrentDefinition = std::move(definition).value_or("");
  // A check whose active column is NULL counts as inactive.
  c.Active = active.value_or(false);
  c.CreatedOn = created.value_or(0);
  c.LastModifiedOn = modified.value_or(0);
  c.CheckModule = std::move(module).value_or("");
  c.CheckFilterID = filter.value_or(0);
  c.CheckBundleID = bundle.value_or(0);
  c.LastModifiedBy = lastBy.value_or(0);
  c.Status = std::move(status).value_or("");
  c.MetricLimit = limit.value_or(0);
  return {};
}

// Keeps the difference between absent and empty on the way into the database: no value is written
// as NULL, an empty text as an empty text.
sqldb::Param optionalText(const std::optional<std::string>& value) {
  if (!value) return sqldb::Null{};
  return *value;
}

// Lists only active bundles unless the built statement already speaks of the status (a search,
// filter or order on status or active).
void activeOnly(std::string& sql) {
  // Works on the text of the statement. "... WHERE checks.account_id = $1" becomes "... WHERE
  // check_bundles.status = 'active' AND checks.account_id = $1". The condition uses a literal, so
  // the numbering of the parameters does not shift.
  constexpr std::string_view kWhere = "WHERE ";
  const auto where = sql.find(kWhere);
  if (where == std::string::npos) return;
  // The search starts after the WHERE because the select list of kBundleSQL names
  // check_bundles.status too. Searching from the beginning would find it there each time, and the
  // active-only condition would never be added.
  if (sql.find("check_bundles.status", where + kWhere.size()) != std::string::npos) return;
  sql.replace(where, kWhere.size(), "WHERE check_bundles.status = 'active' AND ");
}

}  // namespace

// Parse has to come first, since it builds the SQL that activeOnly then edits, and the edit must
// be done before QueryRows sends it. The page is read up to the query's limit, and More tells the
// caller whether further bundles follow. One unreadable row fails the whole list.
errors::Result<CheckBundleList> CheckDB::GetCheckBundles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         const std::optional<sqldb::QueryRequest>& req) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // The account is the base statement's $1, so Params starts with it and Count says that one
  // parameter is already taken.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req, .Base = std::string(kBundleSQL),
                 .Fields = kCheckBundlesSearchFields, .Params = {std::int64_t{*account}}, .Count = 1};
  if (auto st = q.Parse(); !st) return std::unexpected(st.error());
  activeOnly(q.SQL);
  auto rows = q.QueryRows(ctx);
  if (!rows) return fail(rows.error(), errors::ErrInvalidValue, "unable to query check bundles data");
  CheckBundleList out;
  auto more = sqldb::ReadPage(ctx, **rows, q.Limit, [&out](sqldb::SQLRows& row) -> errors::Status {
    CheckBundle b;
    if (auto st = scanBundle(row, b); !st) return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle row");
    out.Bundles.push_back(std::move(b));
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  out.More = *more;
  // Asked after the page is read, so that a list cut short by a failing read is not handed out as
  // complete.
  if (auto st = (*rows)->Err(); !st) return fail(st.error(), errors::ErrDatabase, "unable to retrieve check bundles data");
  return out;
}

// Applies no status condition, so unlike the list it also gives pending and deleted bundles. A
// bundle of another account is reported as not found, just like an id that does not exist.
errors::Result<CheckBundle> CheckDB::GetCheckBundleByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t id) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto row = on(tx).QueryRowContext(ctx, std::string(kBundleSQL) + " AND check_bundles.check_bundle_id = $2 LIMIT 1",
                                    *account, id);
  // The context's own error is returned before the row is scanned, so it does not come out wrapped
  // as a scan failure.
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  CheckBundle b;
  if (auto st = scanBundle(*row, b); !st) {
    // SaveCheckBundle looks for this text to decide that a bundle is new. If the wording changes
    // here only, saving a new bundle fails instead of inserting it.
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "check bundle not found");
    return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle by ID row");
  }
  return b;
}

// Ids that are unknown or belong to another account add nothing and raise no error, an empty list
// gives an empty result, and a repeated id does not repeat its checks. The statement sets no
// order, so callers must not rely on one.
errors::Result<std::vector<CheckBundleCheck>> CheckDB::GetCheckBundleChecks(const request::Context& ctx,
                                                                            sqldb::SQLTX* tx,
                                                                            const std::vector<std::int32_t>& bundleIDs) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Int64Array ids(bundleIDs.begin(), bundleIDs.end());
  auto rows = on(tx).QueryContext(
      ctx, std::string(kBundleCheckSQL) + "WHERE checks.check_bundle_id = ANY($1::integer[]) AND checks.account_id = $2",
      std::move(ids), *account);
  if (!rows) {
    // This error keeps its own text and kind; other query failures are wrapped as an invalid
    // value.
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return fail(rows.error(), errors::ErrInvalidValue, "unable to query check bundles check data");
  }
  std::vector<CheckBundleCheck> out;
  auto st = detail::readAllRows(
      ctx, **rows,
      [&out](sqldb::SQLRows& row) -> errors::Status {
        CheckBundleCheck c;
        if (auto st = scanBundleCheck(row, c); !st) {
          return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle check row");
        }
        out.push_back(std::move(c));
        return {};
      },
      "unable to retrieve check bundle checks data");
  if (!st) return std::unexpected(st.error());
  return out;
}

errors::Result<CheckBundleCheck> CheckDB::GetCheckBundleCheckByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::int32_t checkID) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto row = on(tx).QueryRowContext(
      ctx, std::string(kBundleCheckSQL) + "WHERE checks.check_id = $1 AND checks.account_id = $2 LIMIT 1", checkID,
      *account);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  CheckBundleCheck c;
  if (auto st = scanBundleCheck(*row, c); !st) {
    // SaveCheckBundleCheck matches this text to choose between insert and update, so the two must
    // change together.
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "check bundle check not found");
    return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle check by ID row");
  }
  return c;
}

errors::Result<CheckBundle> CheckDB::SaveCheckBundle(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const CheckBundle* bundle) {
  if (!bundle) return std::unexpected(errors::Validation("check_bundle", "check_bundle", "<nil>"));
  // The work is done on a copy: the caller's record stays as it was, and a newly drawn id appears
  // only in the returned one. Fields held by the parent check, such as Target, are not written and
  // come back as the caller gave them.
  CheckBundle b = *bundle;
  if (auto st = b.Validate(); !st) return std::unexpected(st.error());
  if (b.DisplayName.empty()) return std::unexpected(errors::Validation("check_bundle", "display_name", "must be provided"));
  if (b.ParentCheckID <= 0) return std::unexpected(errors::Validation("check_bundle", "parent_check_id", b.ParentCheckID));
  // An empty string is not a valid array literal and would fail the cast to text[][]; "{}" is the
  // empty array.
  if (b.FilterRules.empty()) b.FilterRules = "{}";

  // The look-up chooses between update and insert, and it also carries the account rule, because
  // the UPDATE below is keyed by the bundle id alone. Errors other than not found end the save;
  // otherwise a failed read would be taken for a new bundle.
  auto existing = GetCheckBundleByID(ctx, tx, b.CheckBundleID);
  if (!existing && !errors::ErrorHas(&existing.error(), "check bundle not found")) {
    return std::unexpected(existing.error());
  }
  std::string sql;
  if (existing) {
    sql = "UPDATE check_bundles SET display_name = $2, parent_check_id = $3, status = $4, version = $5, notes = $6, "
          "tags = $7::text[], filter_rules = $8::text[][] WHERE check_bundle_id = $1 RETURNING check_bundle_id";
  } else {
    // Only id 0 draws from the sequence. A record that arrives with, say, id 57 and is not found
    // is inserted as 57.
    if (b.CheckBundleID == 0) {
      auto id = GetNextCheckBundleID(ctx, tx);
      if (!id) return std::unexpected(id.error());
      b.CheckBundleID = *id;
    }
    sql = "INSERT INTO check_bundles (check_bundle_id, display_name, parent_check_id, status, version, notes, tags, "
          "filter_rules) VALUES ($1, $2, $3, $4, $5, $6, $7::text[], $8::text[][]) RETURNING check_bundle_id";
  }
  // One list serves both statements, so $1 to $8 must mean the same in each: $4 is the status in
  // the UPDATE and in the INSERT.
  const sqldb::Param params[] = {std::int64_t{b.CheckBundleID}, b.DisplayName, std::int64_t{b.ParentCheckID},
                                 b.Status, optionalText(b.Version), optionalText(b.Notes),
                                 sqldb::TextArray(b.Tags), b.FilterRules};
  auto id = returnedID(on(tx), ctx, sql, params, "invalid save check bundle query",
                       "unable to scan check bundle save result");
  if (!id) return std::unexpected(id.error());
  b.CheckBundleID = *id;
  return b;
}

// The account and the user written come from the context; the record's AccountID and
// LastModifiedBy are ignored. The agent's group and address are not written either, as they belong
// to the joined tavos row.
errors::Result<CheckBundleCheck> CheckDB::SaveCheckBundleCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               const CheckBundleCheck* check) {
  if (!check) return std::unexpected(errors::Validation("check", "check", "<nil>"));
  CheckBundleCheck c = *check;
  if (auto st = c.Validate(); !st) return std::unexpected(st.error());
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = contextUser(ctx);
  if (!user) return std::unexpected(user.error());

  auto existing = GetCheckBundleCheckByID(ctx, tx, c.CheckID);
  if (!existing && !errors::ErrorHas(&existing.error(), "check bundle check not found")) {
    return std::unexpected(existing.error());
  }
  std::string sql;
  if (existing) {
    // Leaves check_uuid and created_on untouched, so a different UUID in the record has no effect
    // on a stored check. The account is part of the condition here, besides the look-up above.
    sql = "UPDATE checks SET target = $3, metrics_used = $4, current_definition = $5::xml, active = $6, "
          "last_modified_on = now(), tavo_id = $7, check_module = $8, check_filter_id = $9, check_bundle_id = $10, "
          "last_modified_by = $11, status = $12, metric_limit = $13 WHERE check_id = $1 AND account_id = $2 "
          "RETURNING check_id";
  } else {
    if (c.CheckID == 0) {
      auto id = GetNextCheckID(ctx, tx);
      if (!id) return std::unexpected(id.error());
      c.CheckID = *id;
    }
    // Separate from the id: a check may come with one and lack the other. A UUID given by the
    // caller is kept, and an empty result from the generator stops the save before it reaches the
    // cast to uuid.
    if (c.CheckUUID.empty()) {
      c.CheckUUID = toolkit::NewUUID();
      if (c.CheckUUID.empty()) return failNew(errors::ErrServer, "unable to generate new check UUID");
    }
    sql = "INSERT INTO checks (check_id, account_id, target, metrics_used, current_definition, active, tavo_id, "
          "check_module, check_filter_id, check_bundle_id, last_modified_by, status, metric_limit, check_uuid, "
          "created_on, last_modified_on) VALUES ($1, $2, $3, $4, $5::xml, $6, $7, $8, $9, $10, $11, $12, $13, "
          "$14::uuid, now(), now()) RETURNING check_id";
  }
  // Both statements take the same first thirteen parameters; the insert adds the UUID.
  const sqldb::Param params[] = {std::int64_t{c.CheckID},   std::int64_t{*account},      c.Target,
                                 std::int64_t{c.MetricsUsed}, c.CurrentDefinition,       c.Active,
                                 std::int64_t{c.TavoID},    c.CheckModule,               std::int64_t{c.CheckFilterID},
                                 std::int64_t{c.CheckBundleID}, std::int64_t{*user},     c.Status,
                                 std::int64_t{c.MetricLimit}, c.CheckUUID};
  // The count must equal the placeholders in the chosen statement, as PostgreSQL rejects a surplus
  // parameter: 13 for the update, 14 with the insert's $14. A new column shared by both has to go
  // before the UUID and raises both numbers.
  const std::size_t used = existing ? 13 : 14;
  auto id = returnedID(on(tx), ctx, sql, std::span<const sqldb::Param>(params, used),
                       "invalid save check bundle check query", "unable to scan check bundle check save result");
  if (!id) return std::unexpected(id.error());
  // Read back because now() sets the times in the database and the agent's address comes from the
  // join; the copy in hand has neither.
  return GetCheckBundleCheckByID(ctx, tx, *id);
}

// Neither validates the record nor looks it up first. A check that is unknown or in another
// account simply matches no row, so callers tell from a count of 0 that nothing was changed.
errors::Result<std::int64_t> CheckDB::DeactivateCheckBundleCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 const CheckBundleCheck& check) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = contextUser(ctx);
  if (!user) return std::unexpected(user.error());
  // The numbering is this statement's own and differs from the save's: $3 is the user here, but
  // the target there. The record's Active flag is ignored, while its Status is stored as given, so
  // the caller sets the status it wants before the call.
  const sqldb::Param params[] = {std::int64_t{check.CheckID}, std::int64_t{*account}, std::int64_t{*user},
                                 std::int64_t{check.CheckFilterID}, std::int64_t{check.MetricsUsed},
                                 check.CurrentDefinition, check.Status};
  return affectedRows(on(tx), ctx,
                      "UPDATE checks SET active = false, last_modified_by = $3, last_modified_on = now(), "
                      "check_filter_id = $4, metrics_used = $5, current_definition = $6::xml, status = $7 "
                      "WHERE check_id = $1 AND account_id = $2",
                      params, errors::ErrInvalidValue, "invalid check bundle check deactivate query",
                      "unable to get check bundle check deactivate count");
}

}  // namespace dravik::check::db
