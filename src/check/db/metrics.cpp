// Check metrics: reads of the metrics of checks of the context's account, the single and bulk
// saves, deactivation and purge, the unit catalogue, and a bundle's parent check.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "check/db/check_db.h"
#include "check/db/detail/store_steps.h"
#include "toolkit/uuid.h"

namespace dravik::check::db {

namespace {

using detail::affectedRows;
using detail::contextAccount;
using detail::contextLive;
using detail::fail;
using detail::failNew;

// scanMetric reads these eleven columns by position, so a column added or moved here must change
// there too. The text ends in a space because callers append their WHERE clause directly. The join
// to checks supplies the owning check's three fields and lets callers filter on checks.account_id.
constexpr std::string_view kMetricSQL =
    "SELECT check_metrics.check_uuid::text, check_metrics.metric_name, check_metrics.type, check_metrics.active, "
    "extract(epoch FROM check_metrics.last_modified_on)::bigint, extract(epoch FROM check_metrics.created_on)::bigint, "
    "check_metrics.histogram, check_metrics.units, checks.check_id, checks.active, checks.check_module "
    "FROM check_metrics JOIN checks ON checks.check_uuid = check_metrics.check_uuid ";

// "false" stays "false"; any other marker of a metric no longer collected becomes "inactive".
constexpr std::string_view kDeactivateSet =
    "active = false, histogram = CASE WHEN check_metrics.histogram = 'false' THEN 'false' ELSE 'inactive' END, "
    "last_modified_on = CURRENT_TIMESTAMP";

// Targets stand in the column order of kMetricSQL. Type, Units and the three check fields are
// optionals, so a NULL in those columns becomes none.
errors::Status scanMetric(sqldb::SQLRows& row, CheckMetric& m) {
  return row.Scan(&m.CheckUUID, &m.MetricName, &m.Type, &m.Active, &m.LastModifiedOn, &m.CreatedOn, &m.Histogram,
                  &m.Units, &m.CheckID, &m.CheckActive, &m.CheckModule);
}

// An empty string counts as blank too, since the search then finds no character at all.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Units of only whitespace become none and are stored as NULL. Other text is kept exactly as
// given, so " ms " keeps its spaces.
void clearBlankUnits(CheckMetric& m) {
  if (m.Units && blank(*m.Units)) m.Units.reset();
}

// Type and units are never empty when present (validation and clearBlankUnits see to it), so an
// empty element of the bound arrays stands for NULL.
std::string orEmpty(const std::optional<std::string>& value) { return value.value_or(""); }

// The six columns of a bulk write as parallel arrays, one element per metric.
struct MetricColumns {
  // Element i of all six arrays describes one metric. They must stay equally long, because unnest
  // pads a shorter array with NULLs and would write those into the rows.
  sqldb::TextArray uuids, names, types, actives, histograms, units;

  // The flag travels as the text "true" or "false", and the boolean[] cast in kUnnestColumns turns
  // it back into a boolean.
  void Add(const CheckMetric& m) {
    uuids.push_back(m.CheckUUID);
    names.push_back(m.MetricName);
    types.push_back(orEmpty(m.Type));
    actives.push_back(m.Active ? "true" : "false");
    histograms.push_back(m.Histogram);
    units.push_back(orEmpty(m.Units));
  }
  // Add appends to all six arrays at once, so looking at one is enough.
  bool Empty() const { return uuids.empty(); }
  // The order here fixes $1 to $6 in kUnnestColumns. Five of the arrays are text, so swapping two
  // of them would raise no type error and would write values into the wrong columns.
  std::vector<sqldb::Param> Params() const { return {uuids, names, types, actives, histograms, units}; }
};

// Turns the six arrays back into rows named v, one per metric, so a single statement writes the
// whole list. Empty type and units are still '' here, and the statements using this apply NULLIF
// to them.
constexpr std::string_view kUnnestColumns =
    "unnest($1::text[], $2::text[], $3::text[], $4::boolean[], $5::text[], $6::text[]) "
    "AS v(checkuuid, name, type, active, histogram, units)";

}  // namespace

// Runs before the save methods touch the database. A default-constructed metric does not pass: its
// name is empty, and so is its histogram, which has no accepted empty value.
errors::Status CheckMetric::Validate() const {
  constexpr std::string_view kObject = "check_metric";
  // An empty UUID passes this check; only a non-empty one has to parse.
  if (!CheckUUID.empty() && !toolkit::ParseUUID(CheckUUID)) {
    return std::unexpected(errors::Validation(kObject, "check_uuid", CheckUUID));
  }
  if (MetricName.empty()) return std::unexpected(errors::Validation(kObject, "metric_name", "must be provided"));
  // No type at all is fine, but a present empty string is refused. The bulk save depends on this,
  // because it uses '' to mean NULL.
  if (Type && *Type != "text" && *Type != "numeric") return std::unexpected(errors::Validation(kObject, "type", *Type));
  if (Histogram != "true" && Histogram != "false" && Histogram != "active" && Histogram != "inactive") {
    return std::unexpected(errors::Validation(kObject, "histogram", Histogram));
  }
  if (CheckID && *CheckID < 0) return std::unexpected(errors::Validation(kObject, "check_id", *CheckID));
  return {};
}

// Type and units appear in every result, as null when there is no value. The three fields of the
// owning check are left out when unset, so a metric that did not come from a read has no
// "check_id" key.
json::Value CheckMetric::ToJSON() const {
  json::Value out = json::Value::object();
  out["check_uuid"] = CheckUUID;
  out["metric_name"] = MetricName;
  out["type"] = Type ? json::Value(*Type) : json::Value(nullptr);
  out["active"] = Active;
  out["last_modified_on"] = LastModifiedOn;
  out["created_on"] = CreatedOn;
  out["histogram"] = Histogram;
  out["units"] = Units ? json::Value(*Units) : json::Value(nullptr);
  if (CheckID) out["check_id"] = *CheckID;
  if (CheckActive) out["check_active"] = *CheckActive;
  if (CheckModule) out["check_module"] = *CheckModule;
  return out;
}

// Returns metrics of the given checks, limited to those owned by the context's account; a UUID of
// another account's check simply adds no rows. With getAvail true, inactive metrics are included;
// with false, only active ones come back. The order of rows is not defined.
errors::Result<std::vector<CheckMetric>> CheckDB::GetCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  bool getAvail,
                                                                  const std::vector<std::string>& checkUUIDs) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // The third parameter is the negated flag: getAvail true gives active IN (true, false), which
  // matches both states, while getAvail false gives IN (true, true), which matches active metrics
  // only.
  auto rows = on(tx).QueryContext(ctx,
                                  std::string(kMetricSQL) +
                                      "WHERE check_metrics.check_uuid = ANY($1::uuid[]) AND checks.account_id = $2 "
                                      "AND check_metrics.active IN (true, $3)",
                                  sqldb::TextArray(checkUUIDs), *account, !getAvail);
  if (!rows) return fail(rows.error(), errors::ErrInvalidValue, "unable to query check bundles metrics data");
  std::vector<CheckMetric> out;
  auto st = detail::readAllRows(
      ctx, **rows,
      [&out](sqldb::SQLRows& row) -> errors::Status {
        CheckMetric m;
        if (auto st = scanMetric(row, m); !st) return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle metric row");
        out.push_back(std::move(m));
        return {};
      },
      "unable to retrieve check bundle metrics data");
  if (!st) return std::unexpected(st.error());
  return out;
}

// Finds one metric whether active or not. SaveCheckMetric calls it twice, first to choose between
// update and insert, then to build its result.
errors::Result<CheckMetric> CheckDB::GetCheckMetricByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::string_view checkUUID, std::string_view metricName) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // The UUIDs are compared as text. PostgreSQL prints a uuid in lower case, so lower() lets
  // upper-case input match, and malformed input finds no row instead of failing a cast. The metric
  // name is compared exactly, including case.
  auto rows = on(tx).QueryContext(ctx,
                                  std::string(kMetricSQL) +
                                      "WHERE check_metrics.check_uuid::text = lower($1::text) "
                                      "AND check_metrics.metric_name = $2 AND checks.account_id = $3 LIMIT 1",
                                  checkUUID, metricName, *account);
  if (!rows) return fail(rows.error(), errors::ErrDatabase, "unable to scan check bundle metric by ID row");
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  // Next returns false both at the end of the rows and on a failure, so Err is asked first; only
  // without an error does it mean that the metric is absent.
  if (!(*rows)->Next()) {
    if (auto st = (*rows)->Err(); !st) return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle metric by ID row");
    // SaveCheckMetric looks for this message to decide on an insert, so changing the text here
    // means changing it there.
    return failNew(errors::ErrNotFound, "check bundle metric not found");
  }
  CheckMetric m;
  if (auto st = scanMetric(**rows, m); !st) return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle metric by ID row");
  return m;
}

// Reads the metric first, updates it if found or inserts it if not, then reads it again for the
// result. Unlike the bulk save, it writes the caller's type and histogram as given, even over a
// stored type.
errors::Result<CheckMetric> CheckDB::SaveCheckMetric(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const CheckMetric* metric) {
  if (!metric) return std::unexpected(errors::Validation("check_metric", "check_metric", "<nil>"));
  if (auto st = metric->Validate(); !st) return std::unexpected(st.error());
  // The argument is const, so blank units are cleared on a copy and the caller's metric stays
  // unchanged.
  CheckMetric m = *metric;
  clearBlankUnits(m);
  auto existing = GetCheckMetricByID(ctx, tx, m.CheckUUID, m.MetricName);
  // A missing metric is the one read error that leads on to the insert. Any other must stop here,
  // or a failed read would be taken for a new metric.
  if (!existing && !errors::ErrorHas(&existing.error(), "check bundle metric not found")) {
    return std::unexpected(existing.error());
  }
  // Both statements number their parameters alike, so one array serves either. The update leaves
  // created_on alone; the insert sets both timestamps to the same moment.
  const std::string_view sql =
      existing ? "UPDATE check_metrics SET type = $3, active = $4, histogram = $5, units = $6, "
                 "last_modified_on = CURRENT_TIMESTAMP WHERE check_uuid = $1::uuid AND metric_name = $2 "
                 "RETURNING check_uuid::text, metric_name"
               : "INSERT INTO check_metrics (check_uuid, metric_name, type, active, histogram, units, "
                 "last_modified_on, created_on) VALUES ($1::uuid, $2, $3, $4, $5, $6, CURRENT_TIMESTAMP, "
                 "CURRENT_TIMESTAMP) RETURNING check_uuid::text, metric_name";
  const sqldb::Param params[] = {m.CheckUUID, m.MetricName,
                                 m.Type ? sqldb::Param(*m.Type) : sqldb::Param(sqldb::Null{}), m.Active, m.Histogram,
                                 m.Units ? sqldb::Param(*m.Units) : sqldb::Param(sqldb::Null{})};
  auto rows = on(tx).QueryContext(ctx, sql, std::span<const sqldb::Param>(params));
  if (!rows) return fail(rows.error(), errors::ErrDatabase, "unable to scan check bundle metric save result");
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::string uuid, name;
  // No row and no error can happen when the metric found above is gone by the time of the update.
  // It is reported as a database failure with "no row returned" as the cause.
  if (!(*rows)->Next()) {
    auto st = (*rows)->Err();
    return fail(st ? errors::New(errors::ErrNotFound, "no row returned") : st.error(), errors::ErrDatabase,
                "unable to scan check bundle metric save result");
  }
  if (auto st = (*rows)->Scan(&uuid, &name); !st) {
    return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle metric save result");
  }
  (void)(*rows)->Close();
  // The returned metric comes from the database rather than from m, because the timestamps are set
  // there and the owning check's fields come from the join.
  return GetCheckMetricByID(ctx, tx, uuid, name);
}

// Saves a list in up to three statements: an insert for new metrics, an update for stored ones
// and, with deleteExisting, a deactivation of the stored ones not in the list. The result adds up
// the rows of all three. The caller's vector is changed on the way: blank units are cleared, and
// type and histogram may be replaced by the stored values.
errors::Result<std::int64_t> CheckDB::SaveCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       std::vector<CheckMetric>& vs,
                                                       const std::vector<std::string>& setMetricType,
                                                       bool deleteExisting) {
  // These are metric names, not types: a name listed here allows the given type and histogram to
  // replace the stored ones, in every check of the list.
  const std::set<std::string, std::less<>> typed(setMetricType.begin(), setMetricType.end());
  std::set<std::string> uuids;
  // The whole list is validated before any statement runs, so one bad metric means that nothing is
  // written.
  for (auto& m : vs) {
    if (auto st = m.Validate(); !st) return std::unexpected(st.error());
    clearBlankUnits(m);
    uuids.insert(m.CheckUUID);
  }
  // An empty list writes nothing even with deleteExisting, because the checks to work on are known
  // only from the metrics in the list.
  if (vs.empty()) return 0;
  // Inactive metrics must be included here. Otherwise a metric that was deactivated earlier would
  // look new and go to the insert instead of being updated.
  auto stored = GetCheckMetrics(ctx, tx, true, std::vector<std::string>(uuids.begin(), uuids.end()));
  if (!stored) return std::unexpected(stored.error());
  // The values point into *stored, so that vector must stay unchanged while the map is in use. A
  // UUID read from the database is always 36 characters long, so the name can follow it without a
  // separator.
  std::map<std::string, const CheckMetric*> storedByKey;
  for (const auto& s : *stored) storedByKey.emplace(s.CheckUUID + s.MetricName, &s);

  MetricColumns inserts, updates;
  // Collects the key of each metric in the list, new or stored, for the deactivation step to
  // spare.
  std::set<std::string> named;
  for (auto& m : vs) {
    const std::string key = m.CheckUUID + m.MetricName;
    named.insert(key);
    auto found = storedByKey.find(key);
    if (found == storedByKey.end()) {
      inserts.Add(m);
      continue;
    }
    // An existing metric keeps its stored type unless the caller names it.
    if (!typed.contains(m.MetricName) && found->second->Type) {
      // Histogram follows the type, while active and units still come from the caller. If
      // "numeric" with "active" is stored and "text" with "false" is given for an unlisted name,
      // "numeric" and "active" are written back. A stored metric without a type takes both values
      // from the caller.
      m.Type = found->second->Type;
      m.Histogram = found->second->Histogram;
    }
    updates.Add(m);
  }

  std::int64_t total = 0;
  if (!inserts.Empty()) {
    // NULLIF turns the '' placeholders back into NULL. The text UUIDs are cast here, since the
    // arrays carry them as text.
    auto n = affectedRows(on(tx), ctx,
                          "INSERT INTO check_metrics (check_uuid, metric_name, type, active, last_modified_on, "
                          "created_on, histogram, units) SELECT v.checkuuid::uuid, v.name, NULLIF(v.type, ''), "
                          "v.active, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, v.histogram, NULLIF(v.units, '') FROM " +
                              std::string(kUnnestColumns),
                          inserts.Params(), errors::ErrDatabase, "unable to insert check bundle metrics",
                          "unable to get number of check bundle metrics inserted");
    if (!n) return std::unexpected(n.error());
    total += *n;
  }
  if (!updates.Empty()) {
    // Each v row finds its metric by UUID and name together, as the same name may occur in several
    // checks.
    auto n = affectedRows(on(tx), ctx,
                          "UPDATE check_metrics SET type = NULLIF(v.type, ''), active = v.active, "
                          "histogram = v.histogram, units = NULLIF(v.units, ''), last_modified_on = CURRENT_TIMESTAMP "
                          "FROM " + std::string(kUnnestColumns) +
                              " WHERE check_metrics.check_uuid = v.checkuuid::uuid AND check_metrics.metric_name = v.name",
                          updates.Params(), errors::ErrDatabase, "unable to update check bundle metrics",
                          "unable to get number of check bundle metrics updated");
    if (!n) return std::unexpected(n.error());
    total += *n;
  }
  // Covers only checks that appear in the list, and keeps the rows. If a, b and c are stored and
  // the list holds a and d, then d is inserted, a is updated, b and c are deactivated, and the
  // total is 4. Metrics already inactive are written and counted again.
  if (deleteExisting) {
    sqldb::TextArray goneUUIDs, goneNames;
    for (const auto& [key, s] : storedByKey) {
      if (named.contains(key)) continue;
      goneUUIDs.push_back(s->CheckUUID);
      goneNames.push_back(s->MetricName);
    }
    if (!goneUUIDs.empty()) {
      const sqldb::Param params[] = {std::move(goneUUIDs), std::move(goneNames)};
      auto n = affectedRows(on(tx), ctx,
                            "UPDATE check_metrics SET " + std::string(kDeactivateSet) +
                                " FROM unnest($1::text[], $2::text[]) AS v(checkuuid, name) "
                                "WHERE check_metrics.check_uuid = v.checkuuid::uuid AND check_metrics.metric_name = v.name",
                            params, errors::ErrDatabase, "unable to delete check bundle metrics",
                            "unable to get number of check bundle metrics deleted");
      if (!n) return std::unexpected(n.error());
      total += *n;
    }
  }
  return total;
}

// Marks the metric inactive and keeps its row, so reads that include inactive metrics still return
// it. A count of 0 is handed back as a result, unlike DeleteCheckMove, which turns it into a
// not-found error.
errors::Result<std::int64_t> CheckDB::DeleteCheckMetric(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::string_view checkUUID, std::string_view metricName) {
  const sqldb::Param params[] = {std::string(checkUUID), std::string(metricName)};
  return affectedRows(on(tx), ctx,
                      "UPDATE check_metrics SET " + std::string(kDeactivateSet) +
                          " WHERE check_uuid = $1::uuid AND metric_name = $2",
                      params, errors::ErrInvalidValue, "invalid check bundle metric delete query",
                      "unable to get check bundle metric delete count");
}

// Matches every metric of the check, so those already inactive count too and get a new
// last_modified_on.
errors::Result<std::int64_t> CheckDB::DeleteAllCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::string_view checkUUID) {
  const sqldb::Param params[] = {std::string(checkUUID)};
  return affectedRows(on(tx), ctx, "UPDATE check_metrics SET " + std::string(kDeactivateSet) + " WHERE check_uuid = $1::uuid",
                      params, errors::ErrInvalidValue, "invalid check bundle metric delete all query",
                      "unable to get check bundle metric delete all count");
}

// Removes the rows themselves, active or not. A metric saved again afterwards is a new one: it
// gets a fresh created_on, and there is no stored type left to keep.
errors::Result<std::int64_t> CheckDB::PurgeCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::string_view checkUUID) {
  const sqldb::Param params[] = {std::string(checkUUID)};
  return affectedRows(on(tx), ctx, "DELETE FROM check_metrics WHERE check_uuid = $1::uuid", params,
                      errors::ErrInvalidValue, "invalid check bundle metric purge query",
                      "unable to get check bundle metric purge count");
}

// Both the join and the account condition must hold, so a bundle without a parent check, or whose
// parent belongs to another account, gives the same "check bundle not found" as an unknown id.
errors::Result<ParentCheckInfo> CheckDB::GetParentCheckInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::int32_t bundleID) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto row = on(tx).QueryRowContext(
      ctx,
      "SELECT checks.check_uuid::text, checks.account_id, checks.tavo_id, checks.check_module FROM check_bundles "
      "JOIN checks ON checks.check_id = check_bundles.parent_check_id "
      "WHERE check_bundles.check_bundle_id = $1 AND checks.account_id = $2 LIMIT 1",
      bundleID, *account);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  // The bundle id is copied from the argument; the query selects only the other four fields,
  // scanned in that order.
  ParentCheckInfo out{.CheckBundleID = bundleID};
  if (auto st = row->Scan(&out.CheckUUID, &out.AccountID, &out.TavoID, &out.CheckModule); !st) {
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "check bundle not found");
    return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle parent check info row");
  }
  return out;
}

errors::Result<std::vector<MetricUnit>> CheckDB::GetMetricUnits(const request::Context& ctx, sqldb::SQLTX* tx) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // COALESCE makes a unit without an account count as the caller's own: for account 7, rows with
  // NULL or 7 match and rows with 9 do not. Duplicates are not removed, so a unit stored both ways
  // is listed twice.
  auto rows = on(tx).QueryContext(
      ctx, "SELECT LOWER(units) AS units, account_id FROM metric_units WHERE COALESCE(account_id, $1) = $1", *account);
  if (!rows) return fail(rows.error(), errors::ErrInvalidValue, "unable to query check bundles metrics data");
  std::vector<MetricUnit> out;
  auto st = detail::readAllRows(
      ctx, **rows,
      [&out](sqldb::SQLRows& row) -> errors::Status {
        MetricUnit u;
        if (auto st = row.Scan(&u.Units, &u.AccountID); !st) return fail(st.error(), errors::ErrDatabase, "unable to scan metric units row");
        out.push_back(std::move(u));
        return {};
      },
      "unable to retrieve metric units data");
  if (!st) return std::unexpected(st.error());
  return out;
}

// Adds the units the account does not know yet and returns how many rows were added. A null list
// is an error, while an empty one inserts nothing.
errors::Result<std::int64_t> CheckDB::SaveMetricUnits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const std::vector<MetricUnit>* units) {
  if (!units) return std::unexpected(errors::Validation("metric_untis", "metric_units", "<nil>"));
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::TextArray given;
  // Only the text is taken. An AccountID in the list is ignored, and new units are stored under
  // the context's account.
  for (const auto& u : *units) given.push_back(u.Units);
  // Known units (every account's and the account's own) are compared after the database's
  // lower-casing; a unit repeated within the list is stored once instead of breaking the write.
  const sqldb::Param params[] = {std::move(given), std::int64_t{*account}};
  // For account 7 with a shared "bytes" stored, the list "MS", "ms", "Bytes" adds one row, "ms":
  // DISTINCT merges the first two and NOT EXISTS drops the third. ON CONFLICT skips a row that
  // would break a unique constraint instead of failing the whole statement.
  return affectedRows(on(tx), ctx,
                      "INSERT INTO metric_units (units, account_id) SELECT DISTINCT lower(u), $2::integer "
                      "FROM unnest($1::text[]) AS u WHERE NOT EXISTS (SELECT 1 FROM metric_units m "
                      "WHERE COALESCE(m.account_id, $2) = $2 AND lower(m.units) = lower(u)) ON CONFLICT DO NOTHING",
                      params, errors::ErrInvalidValue, "invalid metric units insert query",
                      "unable to get metric units insert count");
}

}  // namespace dravik::check::db
