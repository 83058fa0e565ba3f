/*
 * Reads the metadata of checks and their metrics, and changes the units of a single metric. Both
 * operations take the account from the request context and bind it in their reads, so rows of
 * other accounts do not match. Metadata comes from one joined query turned into records row by
 * row. A units change first finds the metric through its check, then updates it by the key that
 * read returned. A null tx is passed on to the query as it is, together with the store's own
 * handle.
 */
#include "metric/db/metric_db.h"

#include "metric/db/detail/context_ids.h"
#include "sqldb/query.h"
#include "toolkit/uuid.h"

namespace dravik::metric::db {
namespace {

// Unlike the cluster fields, these span two tables, so the table is an argument.
sqldb::Field field(std::string name, std::string table, std::string alias, sqldb::FieldType type) {
  return sqldb::Field{.Name = std::move(name), .Table = std::move(table), .Alias = std::move(alias), .Type = type};
}

// The facts of each check and, through the left join, the state of each asked metric of it that
// has units or is active.
constexpr std::string_view kMetadataSQL =
    "SELECT checks.check_uuid, checks.check_id, checks.check_bundle_id, checks.active, checks.target, "
    "checks.check_module, check_bundles.display_name, tavo_groups.name, "
    "check_metrics.metric_name, check_metrics.active, check_metrics.units "
    "FROM checks "
    "JOIN check_bundles ON check_bundles.check_bundle_id = checks.check_bundle_id "
    "JOIN tavos ON tavos.tavo_id = checks.tavo_id "
    "JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
    "LEFT JOIN check_metrics ON check_metrics.check_uuid = checks.check_uuid "
    "AND (check_metrics.units IS NOT NULL OR check_metrics.active) "
    "AND check_metrics.metric_name = ANY($3::text[]) "
    "WHERE checks.account_id = $1 AND checks.check_uuid = ANY($2::uuid[])";

// Shared head of both lookups in SaveMetric, which append their WHERE after the trailing space.
// The column order is the one its Scan expects. The inner join means a check without the metric
// gives no row.
constexpr std::string_view kMetricColumns =
    "SELECT checks.check_uuid, check_metrics.metric_name, checks.account_id, checks.check_id, check_metrics.type, "
    "check_metrics.active, check_metrics.histogram, check_metrics.units "
    "FROM checks JOIN check_metrics ON check_metrics.check_uuid = checks.check_uuid ";

}  // namespace

// active exists in both tables; table and alias keep the two apart, as _check_active for the check
// and _active for the metric.
std::span<const sqldb::Field> metadataSearchFields() {
  static const std::vector<sqldb::Field> fields{
      field("check_uuid", "checks", "_check_uuid", sqldb::FieldString),
      field("check_id", "checks", "_check_id", sqldb::FieldInt),
      field("active", "checks", "_check_active", sqldb::FieldBool),
      field("metric_name", "check_metrics", "_metric_name", sqldb::FieldString),
      field("active", "check_metrics", "_active", sqldb::FieldBool),
      field("units", "check_metrics", "units", sqldb::FieldString),
  };
  return fields;
}

// Lists the same columns in the same order as kMetricColumns.
std::span<const sqldb::Field> metricSearchFields() {
  static const std::vector<sqldb::Field> fields{
      field("check_uuid", "checks", "_check_uuid", sqldb::FieldString),
      field("metric_name", "check_metrics", "_metric_name", sqldb::FieldString),
      field("account_id", "checks", "_account_id", sqldb::FieldInt),
      field("check_id", "checks", "_check_id", sqldb::FieldInt),
      field("type", "check_metrics", "_metric_type", sqldb::FieldString),
      field("active", "check_metrics", "_active", sqldb::FieldBool),
      field("histogram", "check_metrics", "_histogram", sqldb::FieldString),
      field("units", "check_metrics", "units", sqldb::FieldString),
  };
  return fields;
}

// The order matters: SaveMetric scans the updated row into check UUID, metric name and units.
std::span<const sqldb::Field> metricUpdateFields() {
  static const std::vector<sqldb::Field> fields{
      field("check_uuid", "check_metrics", "_check_uuid", sqldb::FieldString),
      field("metric_name", "check_metrics", "_metric_name", sqldb::FieldString),
      field("units", "check_metrics", "units", sqldb::FieldString),
  };
  return fields;
}

// The methods use the handle without checking it, so a store must not be built around a null one;
// callers test the returned pointer instead.
std::shared_ptr<MetricDB> NewMetricDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<MetricDB>(std::move(sql));
}

// Opens a transaction on the store's own handle, which callers can pass as tx to the other
// methods.
errors::Result<std::unique_ptr<sqldb::SQLTX>> MetricDB::BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

// Gives one record per check and matching metric, in no fixed order. The metric conditions stand
// in the join, not in WHERE, so a check with none of the asked metrics still gives one row: asking
// for three metrics of which a check has two gives two rows, and with none of them a single row
// without metric data. A check lacking its bundle or group rows drops out through the inner joins.
errors::Result<std::vector<Metadata>> MetricDB::GetMetadata(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            const std::vector<std::string>& checkUUIDs,
                                                            const std::vector<std::string>& metricNames) {
  auto account = detail::accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  // The column is a uuid: a text that is none would fail the whole statement and names no check.
  sqldb::TextArray uuids;
  uuids.reserve(checkUUIDs.size());
  for (const auto& text : checkUUIDs) {
    // The parse is just a test; the text is sent as it came. If none passes, the array is empty
    // and the query matches no check.
    if (toolkit::ParseUUID(text)) uuids.push_back(text);
  }
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kMetadataSQL),
                 .Params = {std::int64_t{*account}, std::move(uuids), sqldb::TextArray(metricNames)}};
  auto rows = q.QueryRows(ctx);
  if (!rows) return std::unexpected(errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query metric metadata"));

  std::vector<Metadata> out;
  while (true) {
    // Tested before each row, so a long read stops soon after the request ends.
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    if (!(*rows)->Next()) break;
    Metadata m;
    // These columns are read as optionals because they may be null; a plain string target could
    // not take that.
    std::optional<std::string> target, module, display, broker;
    if (auto st = (*rows)->Scan(&m.CheckUUID, &m.CheckID, &m.CheckBundleID, &m.CheckActive, &target, &module,
                                &display, &broker, &m.MetricName, &m.MetricActive, &m.MetricUnits);
        !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan metric metadata"));
    }
    // A check without a target, module, display name or group name reads as empty texts instead
    // of failing the search.
    m.CheckTarget = target.value_or("");
    m.CheckModule = module.value_or("");
    m.DisplayName = display.value_or("");
    m.BrokerName = broker.value_or("");
    out.push_back(std::move(m));
  }
  // Next also ends the loop when reading fails, so without this check a broken read would pass for
  // a complete, shorter list.
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve metric metadata"));
  }
  return out;
}

// Works in two steps: a read that finds the metric within the account, then an update if the units
// change. Other fields of m serve for the lookup or are ignored; they are never written.
errors::Result<Metric> MetricDB::SaveMetric(const request::Context& ctx, sqldb::SQLTX* tx, const Metric& m) {
  auto account = detail::accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  if (m.MetricName.empty()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "no metric name contained in metric data"));
  }

  sqldb::Query find{.DB = sql_.get(), .Tx = tx};
  // The UUID wins: when both it and the id are set, the id is not looked at. A malformed UUID does
  // not fall back to the id either.
  if (!m.CheckUUID.empty()) {
    if (!toolkit::ParseUUID(m.CheckUUID)) {
      // No row has such a check: the uuid column cannot even hold the text.
      return std::unexpected(errors::New(errors::ErrNotFound, "unable to save metric, not found"));
    }
    find.SQL = std::string(kMetricColumns) +
               "WHERE check_metrics.metric_name = $1 AND checks.check_uuid = $2::uuid AND checks.account_id = $3 "
               "LIMIT 1";
    find.Params = {m.MetricName, m.CheckUUID, std::int64_t{*account}};
  } else if (m.CheckID == 0) {
    // Without a UUID, an id of 0 counts as not given, so there is no check to look under.
    return std::unexpected(errors::New(errors::ErrInvalidValue, "no check ID contained in metric data"));
  } else {
    find.SQL = std::string(kMetricColumns) +
               "WHERE check_metrics.metric_name = $1 AND checks.check_id = $2 AND checks.account_id = $3 LIMIT 1";
    find.Params = {m.MetricName, std::int64_t{m.CheckID}, std::int64_t{*account}};
  }
  auto row = find.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "unable to scan metric data row"));
  Metric stored;
  if (auto st = (*row)->Scan(&stored.CheckUUID, &stored.MetricName, &stored.AccountID, &stored.CheckID, &stored.Type,
                             &stored.Active, &stored.Histogram, &stored.Units);
      !st) {
    // No row means the metric is absent, its check is unknown or it belongs to another account;
    // the caller gets one error for all three.
    if (sqldb::IsNoRows(st.error())) {
      return std::unexpected(errors::New(errors::ErrNotFound, "unable to save metric, not found"));
    }
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan metric data row"));
  }
  // Last stop before the write: a request that has ended by now changes nothing.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));

  // An empty text never clears stored units.
  if (!m.Units || m.Units->empty() || stored.Units == m.Units) return stored;

  // Reached just for new, non-empty units. With "ms" stored, "s" goes on to the update, while "ms"
  // or "" has already returned the stored row. Units that were null also differ from "s" and are
  // written.
  stored.Units = m.Units;
  // Keyed by the UUID and name from the stored row, since the caller may have given just a check
  // id. This WHERE does not name the account; the lookup above has already tied the metric to it.
  // Count is 3 for the three placeholders in Base.
  sqldb::Query update{.DB = sql_.get(), .Tx = tx,
                      .Base = "UPDATE check_metrics SET units = $3 WHERE check_uuid = $1::uuid AND metric_name = $2",
                      .Fields = metricUpdateFields(), .Params = {stored.CheckUUID, stored.MetricName, *m.Units},
                      .Count = 3, .Type = sqldb::QueryUpdate};
  auto updated = update.QueryRow(ctx);
  if (!updated) {
    return std::unexpected(errors::Wrap(updated.error(), errors::ErrDatabase, "unable to scan save metric information"));
  }
  MetricUpdate result;
  // The scanned values are not used further; the scan proves that a row was updated, because a
  // result without one fails here.
  if (auto st = (*updated)->Scan(&result.CheckUUID, &result.MetricName, &result.Units); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan save metric information"));
  }
  // The row as first read, with the units replaced above.
  return stored;
}

}  // namespace dravik::metric::db
