/*
 * Reads stored checks: a searchable page of them, one check by id or UUID, the bare id behind a
 * UUID, a check's tag set, and counts per module. The list and the two full lookups share one
 * SELECT and one row scanner, so the column order ties them together. Those reads, the bare id
 * lookup and the counts take the account from the request context before any SQL runs and bind it
 * as a parameter. Single-row reads test that the context is still live before they scan, so a
 * cancelled request is not reported as a bad row.
 */
#include <nlohmann/json.hpp>

#include "broker/db/records.h"
#include "check/db/check_db.h"
#include "check/db/detail/store_steps.h"
#include "sqldb/page.h"
#include "sqldb/query.h"
#include "toolkit/uuid.h"

namespace dravik::check::db {

namespace {

using detail::contextAccount;
using detail::contextLive;
using detail::fail;
using detail::failNew;

// The definition column is XML, which has no equality: it is searched as its text. A UUID is
// likewise compared as text, so patterns work on it.
const std::vector<sqldb::Field> kChecksSearchFields = {
    {.Name = "check_id", .Table = "checks", .CID = "/check/", .Alias = "_cid", .Type = sqldb::FieldInt},
    {.Name = "check_uuid", .Expression = "checks.check_uuid::text", .Table = "checks", .Alias = "_check_uuid",
     .Type = sqldb::FieldString},
    {.Name = "account_id", .Table = "checks", .CID = "/account/", .Aliases = {"account", "_account"},
     .Type = sqldb::FieldInt},
    {.Name = "active", .Table = "checks", .Alias = "_active", .Type = sqldb::FieldBool},
    {.Name = "last_modified_by", .Table = "checks", .CID = "/user/", .Alias = "_last_modified_by",
     .Type = sqldb::FieldInt},
    {.Name = "last_modified_on", .Table = "checks", .Alias = "_last_modified_on", .Type = sqldb::FieldTime},
    {.Name = "check_bundle_id", .Table = "checks", .CID = "/check_bundle/", .Alias = "_check_bundle",
     .Type = sqldb::FieldInt},
    {.Name = "check_module", .Table = "checks", .Aliases = {"type", "module", "_check_module"},
     .Type = sqldb::FieldString},
    {.Name = "current_definition", .Expression = "checks.current_definition::text", .Table = "checks",
     .Alias = "_current_definition", .Type = sqldb::FieldString},
    {.Name = "tavo_group_id", .Table = "tavos", .CID = "/broker/", .Aliases = {"_broker"}, .Type = sqldb::FieldInt},
    {.Name = "account_id", .Table = "tavo_groups", .Alias = "_tavo_account_id", .Aliases = {"tavo_account_id"},
     .Type = sqldb::FieldInt},
    {.Name = "ipaddress", .Table = "tavos", .Alias = "_tavo_ipaddress", .Type = sqldb::FieldString},
    {.Name = "port", .Table = "tavos", .Alias = "_tavo_port", .Type = sqldb::FieldInt},
    {.Name = "external_host", .Table = "tavos", .Alias = "_tavo_external_host", .Type = sqldb::FieldString},
    {.Name = "external_port", .Table = "tavos", .Alias = "_external_port", .Type = sqldb::FieldInt},
    {.Name = "target", .Table = "checks", .Aliases = {"_target", "host"}, .Type = sqldb::FieldString},
    {.Name = "display_name", .Table = "check_bundles", .Aliases = {"_display_name", "name", "check_name"},
     .Type = sqldb::FieldString, .Primary = true},
    {.Name = "name", .Table = "tavo_groups", .Aliases = {"_tavo_name", "broker"}, .Type = sqldb::FieldString},
    {.Name = "cluster_brokers", .Table = "ngs", .Type = sqldb::FieldArray},
    {.Name = "tags", .Table = "check_bundles", .Type = sqldb::FieldArray},
};

// The ngs part gathers one text per active agent of a group; COALESCE is needed because joining
// text with NULL gives NULL, so an agent with no addresses or ports becomes "|0||0". The LEFT JOIN
// keeps a check whose group has no active agent, with cluster_brokers NULL. The other joins are
// inner, so a check without its bundle, agent or group row is not returned. The column order must
// match scanCheck, and the text must end inside the WHERE clause because oneCheck appends " AND
// ..." to it.
constexpr std::string_view kCheckSQL =
    "WITH ngs AS (SELECT tavo_group_id, array_agg(COALESCE(ipaddress, '') || '|' || COALESCE(port, 0) || '|' || "
    "COALESCE(external_host, '') || '|' || COALESCE(external_port, 0)) AS cluster_brokers "
    "FROM tavos WHERE status = 'active' GROUP BY tavo_group_id) "
    "SELECT checks.check_id, checks.check_uuid::text, checks.account_id, checks.active, checks.last_modified_by, "
    "checks.last_modified_on::text, extract(epoch FROM checks.last_modified_on)::bigint AS last_modified_on_epoch, "
    "checks.check_bundle_id, checks.check_module, checks.current_definition::text, tavos.tavo_group_id, "
    "tavo_groups.account_id, tavos.ipaddress, tavos.port, tavos.external_host, tavos.external_port, checks.target, "
    "check_bundles.display_name, tavo_groups.name AS tavo_name, ngs.cluster_brokers, check_bundles.tags "
    "FROM checks JOIN check_bundles ON check_bundles.check_bundle_id = checks.check_bundle_id "
    "JOIN tavos ON checks.tavo_id = tavos.tavo_id "
    "JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
    "LEFT JOIN ngs ON ngs.tavo_group_id = tavos.tavo_group_id "
    "WHERE checks.account_id = $1";

// Matches active checks only, unlike the full lookups. The UUID is compared as text, which
// PostgreSQL prints in lower case, so the key is lowered too; a key that is no UUID simply matches
// nothing instead of failing a cast.
constexpr std::string_view kCheckIDSQL =
    "SELECT checks.check_id FROM checks WHERE checks.active = true AND checks.check_uuid::text = lower($1::text) "
    "AND checks.account_id = $2 LIMIT 1";

// The selected columns are read by position in GetCheckTags, so the two must change together.
constexpr std::string_view kCheckTagsSQL =
    "SELECT checks.check_uuid::text, checks.check_id, checks.check_bundle_id, check_bundles.display_name AS check_name, "
    "tavo_groups.name AS check_broker, checks.target AS check_target, checks.check_module, "
    "checks.account_id AS account, check_bundles.tags "
    "FROM checks JOIN check_bundles ON check_bundles.check_bundle_id = checks.check_bundle_id "
    "JOIN tavos ON tavos.tavo_id = checks.tavo_id JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
    "WHERE checks.check_id = $1 LIMIT 1";

// Counts active checks per module; a check must pass both the active flag and the status test.
constexpr std::string_view kCheckCountsSQL =
    "SELECT check_module, count(*) FROM checks WHERE account_id = $1 AND active = true AND status = 'active' "
    "GROUP BY check_module";
// Joins a bundle to its parent check alone, so a bundle with three checks adds one to its parent's
// module here, while those checks can add three in kCheckCountsSQL. The parent check must itself
// be active for the bundle to count.
constexpr std::string_view kBundleCountsSQL =
    "SELECT checks.check_module, count(check_bundles.check_bundle_id) FROM check_bundles "
    "JOIN checks ON check_bundles.parent_check_id = checks.check_id "
    "WHERE checks.account_id = $1 AND checks.active = true AND checks.status = 'active' "
    "AND check_bundles.status = 'active' GROUP BY checks.check_module";

// Reads one row of kCheckSQL by position. The scan error is returned unwrapped, because oneCheck
// still has to recognise the no-rows case and readListPage adds its own code and message. Being a
// template, it serves both the single row and the row cursor.
errors::Status scanCheck(auto& row, Check& c) {
  std::optional<std::vector<std::string>> brokers, tags;
  auto st = row.Scan(&c.CheckID, &c.CheckUUID, &c.AccountID, &c.Active, &c.LastModifiedBy, &c.LastModifiedOn,
                     &c.LastModifiedOnEpoch, &c.CheckBundleID, &c.CheckModule, &c.CurrentDefinition, &c.TavoGroupID,
                     &c.TavoAccountID, &c.IPAddress, &c.Port, &c.ExternalHost, &c.ExternalPort, &c.Target,
                     &c.DisplayName, &c.TavoName, &brokers, &tags);
  if (!st) return st;
  // Both arrays can be NULL, so they pass through optionals; NULL leaves the record's vector
  // empty.
  if (brokers) c.ClusterBrokers = std::move(*brokers);
  if (tags) c.Tags = std::move(*tags);
  return {};
}

// Shared by the lookups by id and by UUID. The caller's where text must start with " AND" and use
// $2 for its key, since $1 is already the account in the base statement. A check of another
// account therefore gives the same "check not found" as one that does not exist.
errors::Result<Check> oneCheck(sqldb::SQLStatements& db, const request::Context& ctx, std::string_view where,
                               std::int32_t account, const sqldb::Param& key, std::string_view scanFailure) {
  std::string sql = std::string(kCheckSQL) + std::string(where) + " LIMIT 1";
  const sqldb::Param params[] = {std::int64_t{account}, key};
  auto row = db.QueryRowContext(ctx, sql, std::span<const sqldb::Param>(params));
  // Looked at before the scan, so an ended context is reported as itself and not as a scan
  // failure.
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  Check c;
  if (auto st = scanCheck(*row, c); !st) {
    // Only an empty result becomes ErrNotFound; any other scan error keeps its cause and is
    // reported as ErrDatabase.
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "check not found");
    return fail(st.error(), errors::ErrDatabase, std::string(scanFailure));
  }
  return c;
}

}  // namespace

// A null database gives a null store, so callers must test the result before using it.
std::shared_ptr<CheckDB> NewCheckDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<CheckDB>(std::move(sql));
}

// The caller owns the returned transaction and hands its raw pointer to the other methods, so it
// must outlive those calls.
errors::Result<std::unique_ptr<sqldb::SQLTX>> CheckDB::BeginTx(const request::Context& ctx,
                                                               const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

errors::Result<CheckList> CheckDB::GetChecks(const request::Context& ctx, sqldb::SQLTX* tx,
                                             const std::optional<sqldb::QueryRequest>& req) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // The base statement already uses $1 for the account, which is why Params starts with that value
  // and Count starts at 1.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req, .Base = std::string(kCheckSQL),
                 .Fields = kChecksSearchFields, .Params = {std::int64_t{*account}}, .Count = 1};
  CheckList out;
  // The three messages stand in the order of ListMessages: query, scan, iteration. The result
  // tells whether rows follow the page, while the rows themselves land in out.Checks.
  auto more = detail::readListPage(ctx, q, out.Checks, [](sqldb::SQLRows& row, Check& c) { return scanCheck(row, c); },
                                   {"unable to query checks data", "unable to scan check row",
                                    "unable to retrieve checks data"});
  if (!more) return std::unexpected(std::move(more.error()));
  out.More = *more;
  return out;
}

errors::Result<Check> CheckDB::GetCheckByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  return oneCheck(on(tx), ctx, " AND checks.check_id = $2", *account, std::int64_t{id}, "unable to scan check by ID row");
}

errors::Result<Check> CheckDB::GetCheckByUUID(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view uuid) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // Parsing first turns a malformed UUID into ErrInvalidValue here, before the ::uuid cast in the
  // statement could fail on it. The reformatted value is what gets bound.
  auto parsed = toolkit::ParseUUID(uuid);
  if (!parsed) return failNew(errors::ErrInvalidValue, "invalid check UUID");
  return oneCheck(on(tx), ctx, " AND checks.check_uuid = $2::uuid", *account, toolkit::FormatUUID(*parsed),
                  "unable to scan check by UUID row");
}

errors::Result<std::int32_t> CheckDB::GetCheckID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::string_view uuid) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto parsed = toolkit::ParseUUID(uuid);
  // Unlike GetCheckByUUID, text that does not parse is not refused: it is searched as it stands
  // and ends as "check not found". Text that parses is bound in its standard form.
  std::string key = parsed ? toolkit::FormatUUID(*parsed) : std::string(uuid);
  auto row = on(tx).QueryRowContext(ctx, kCheckIDSQL, key, *account);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::int32_t id = 0;
  if (auto st = row->Scan(&id); !st) {
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "check not found");
    return fail(st.error(), errors::ErrDatabase, "unable to scan check id row");
  }
  return id;
}

errors::Result<std::vector<std::string>> CheckDB::GetCheckTags(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               std::int32_t id) {
  auto row = on(tx).QueryRowContext(ctx, kCheckTagsSQL, id);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  // The row fills the broker store's tag record, and its TagSet gives the result, so the tags
  // returned need not be just the bundle's stored ones.
  broker::db::CheckTags c;
  std::optional<std::vector<std::string>> tags;
  if (auto st = row->Scan(&c.CheckUUID, &c.CheckID, &c.CheckBundleID, &c.CheckName, &c.CheckBroker, &c.CheckTarget,
                          &c.CheckModule, &c.AccountID, &tags);
      !st) {
    return fail(st.error(), errors::ErrDatabase, "unable to scan check tag row");
  }
  if (tags) c.Tags = std::move(*tags);
  return c.TagSet();
}

errors::Result<std::vector<CheckCount>> CheckDB::GetCheckCounts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                bool bundles) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // Both statements take the account as their only parameter and return module and count in the
  // same order, so one loop reads either.
  auto rows = on(tx).QueryContext(ctx, bundles ? kBundleCountsSQL : kCheckCountsSQL, *account);
  if (!rows) return fail(rows.error(), errors::ErrDatabase, "unable to query check counts");
  std::vector<CheckCount> out;
  while (true) {
    // Tested before each Next, so a long read stops soon after the context ends; the counts
    // gathered so far are then dropped.
    if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
    if (!(*rows)->Next()) break;
    CheckCount c;
    std::optional<std::string> module;
    if (auto st = (*rows)->Scan(&module, &c.Count); !st) {
      return fail(st.error(), errors::ErrDatabase, "unable to scan check count row");
    }
    // Checks with a NULL module form one group in SQL, which is reported under the empty name.
    c.CheckModule = module.value_or("");
    out.push_back(std::move(c));
  }
  // Next returns false both at the end and on a failure; without this test a broken read would
  // pass as a complete list.
  if (auto st = (*rows)->Err(); !st) return fail(st.error(), errors::ErrDatabase, "unable to retrieve check counts");
  return out;
}

json::Value CheckCount::ToJSON() const {
  json::Value out = json::Value::object();
  out["check_module"] = CheckModule;
  out["count"] = Count;
  return out;
}

json::Value Check::ToJSON() const {
  json::Value out = json::Value::object();
  out["check_id"] = CheckID;
  out["check_uuid"] = CheckUUID;
  // Tests whether the optional holds a value, not the value itself: Active set to false is written
  // as false and a port of 0 as 0, while an unset field leaves its key out.
  auto put = [&out](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  put("account_id", AccountID);
  put("active", Active);
  put("last_modified_by", LastModifiedBy);
  put("last_modified_on", LastModifiedOn);
  put("last_modified_on_epoch", LastModifiedOnEpoch);
  put("check_bundle_id", CheckBundleID);
  put("check_module", CheckModule);
  // Writes the size in place of the XML, so a definition of 2048 bytes gives "[2048 bytes]" and
  // one that is set but empty gives "[0 bytes]".
  if (CurrentDefinition) out["current_definition"] = "[" + std::to_string(CurrentDefinition->size()) + " bytes]";
  put("tavo_group_id", TavoGroupID);
  put("tavo_account_id", TavoAccountID);
  put("ipaddress", IPAddress);
  put("port", Port);
  put("external_host", ExternalHost);
  put("external_port", ExternalPort);
  put("target", Target);
  put("display_name", DisplayName);
  put("tavo_name", TavoName);
  if (!ClusterBrokers.empty()) out["cluster_brokers"] = ClusterBrokers;
  if (!Tags.empty()) out["tags"] = Tags;
  return out;
}

}  // namespace dravik::check::db
