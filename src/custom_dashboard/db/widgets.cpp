// Dashboard widgets. A widget has no account of its own: every read joins its dashboard and
// compares the dashboard's account with the request's, and the update and delete statements,
// which name the widget alone, run only for a widget such a read has found.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "custom_dashboard/db/custom_dashboard_db.h"
#include "custom_dashboard/db/detail/store_steps.h"
#include "custom_dashboard/db/uuid_text.h"
#include "json/json.h"
#include "sqldb/field.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"

namespace dravik::custom_dashboard::db {
namespace {

// Reads, locks, saves and deletes widgets, with this SELECT as the common start of the reads. Its
// join to the dashboard is what makes the account comparison possible. A save looks the widget up
// to choose between update and insert, and reads it back through the same join at the end. A
// delete relies on the caller having called LockWidget earlier in the same transaction. Malformed
// UUIDs given to the single-item reads, the lock and the delete count as naming nothing, so no
// query is sent for them.
constexpr std::string_view kSelect =
    "SELECT custom_dashboard_widgets.widget_uuid::text, custom_dashboard_widgets.custom_dashboard_uuid::text, "
    "custom_dashboard_widgets.widget_type, custom_dashboard_widgets.config FROM custom_dashboard_widgets "
    "JOIN custom_dashboards ON custom_dashboards.custom_dashboard_uuid = custom_dashboard_widgets.custom_dashboard_uuid";

// A dashboard's widgets come in the order their rows were stored: widgets have no column of
// creation, and that is the order every plan the reads get has always given (a sequential or
// bitmap scan, or the dashboard index, whose equal keys keep row order), so a user sees them in
// the order they were added. Reading several dashboards in one statement needs the order said.
constexpr std::string_view kStoredOrder = "ORDER BY custom_dashboard_widgets.ctid";

const std::string kListSQL = fmt::format("{} WHERE custom_dashboards.account_id = $1", kSelect);
const std::string kByDashboardSQL = fmt::format(
    "{} WHERE custom_dashboard_widgets.custom_dashboard_uuid = $1 AND custom_dashboards.account_id = $2 {}", kSelect,
    kStoredOrder);
// Takes the dashboards as one array. The rows come in stored order across all of them, not
// grouped, so a caller that needs them by dashboard has to sort them out by CustomDashboardUUID.
const std::string kByDashboardsSQL = fmt::format(
    "{} WHERE custom_dashboard_widgets.custom_dashboard_uuid = ANY($1) AND custom_dashboards.account_id = $2 {}",
    kSelect, kStoredOrder);
const std::string kByIDSQL = fmt::format(
    "{} WHERE custom_dashboard_widgets.widget_uuid = $1 AND custom_dashboards.account_id = $2 LIMIT 1", kSelect);

// A UUID already in the table, whichever account holds it, makes this return no row instead of
// failing. SaveWidget reads that as the signal to try again.
constexpr std::string_view kInsertSQL =
    "INSERT INTO custom_dashboard_widgets (widget_uuid, custom_dashboard_uuid, widget_type, config) "
    "VALUES ($1, $2, $3, $4) ON CONFLICT (widget_uuid) DO NOTHING RETURNING widget_uuid::text";
// Overwrites all three columns, so the caller must first fill whatever was not given from the
// stored row.
constexpr std::string_view kUpdateSQL =
    "UPDATE custom_dashboard_widgets SET custom_dashboard_uuid = $2, widget_type = $3, config = $4 "
    "WHERE widget_uuid = $1 RETURNING widget_uuid::text";

// Removes the widget and its own metric queries in one statement, so neither goes without the
// other if it fails. Shared queries stay, as other widgets may use them. The row count reported is
// that of the outer DELETE: it counts widgets, not queries.
constexpr std::string_view kDeleteSQL = R"(WITH delete_metric_queries AS (
  DELETE FROM custom_dashboard_metric_queries
  WHERE query_uuid = ANY($4) AND account_id = $3 AND is_shared = false
)
DELETE FROM custom_dashboard_widgets WHERE widget_uuid = $1 AND custom_dashboard_uuid = $2)";

const sqldb::Field kSearchFields[] = {
    {.Name = "widget_uuid", .CID = "/custom_dashboard/widget/", .Alias = "_cid"},
    {.Name = "custom_dashboard_uuid", .Table = "custom_dashboard_widgets", .Alias = "_custom_dashboard_uuid"},
    {.Name = "widget_type", .Table = "custom_dashboard_widgets", .Alias = "widget_type", .Primary = true},
    {.Name = "config", .Table = "custom_dashboard_widgets", .Alias = "config"},
};

// Reads by position, so it must follow the column order of kSelect.
errors::Status scanWidget(sqldb::SQLRows& row, Widget& w) {
  return row.Scan(&w.WidgetUUID, &w.CustomDashboardUUID, &w.WidgetType, &w.Config);
}

// SaveWidget recognizes a missing widget by this text, and GetWidgetByID passes the same words to
// its row read; all three must agree.
errors::Error notFound() { return errors::New(errors::ErrNotFound, "custom dashboard widget not found"); }

// The configuration naming the widget by the UUID it is stored under. A configuration the API
// wrote (members sorted, numbers in their shortest form) keeps its form; any other is kept as it
// is.
std::string namingWidget(const std::string& config, const std::string& uuid) {
  // Text that does not parse, or whose top level is not an object, is returned unchanged. In an
  // object, an existing widget_uuid is replaced and a missing one is added, while the other
  // members keep their values.
  auto doc = json::ReadAll(config);
  if (!doc || !doc->is_object()) return config;
  (*doc)["widget_uuid"] = uuid;
  return json::Write(*doc);
}

constexpr detail::ListMessages kListMessages{"unable to query custom dashboard widgets data",
                                             "unable to scan custom dashboard widget row",
                                             "unable to retrieve custom dashboard widgets data"};

}  // namespace

errors::Result<Page<Widget>> CustomDashboardDB::GetWidgets(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           const std::optional<sqldb::QueryRequest>& req) {
  return detail::ReadAccountPage<Widget>(ctx, sql_.get(), tx, req, kListSQL, kSearchFields, kListMessages, scanWidget);
}

errors::Result<std::vector<Widget>> CustomDashboardDB::GetWidgetsByCustomDashboard(const request::Context& ctx,
                                                                                   sqldb::SQLTX* tx,
                                                                                   std::string_view dashboardUUID) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto uuid = CanonicalUUID(dashboardUUID);
  // A malformed UUID gives an empty list, the same answer as a dashboard with no widgets or one of
  // another account. The account check comes before it, so a request without an account still
  // fails.
  if (!uuid) return std::vector<Widget>();
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = kByDashboardSQL, .Params = {*uuid, std::int64_t{*account}},
                 .Count = 2};
  return detail::ReadAllRows<Widget>(ctx, q, kListMessages, scanWidget);
}

errors::Result<std::vector<Widget>> CustomDashboardDB::GetWidgetsByCustomDashboards(
    const request::Context& ctx, sqldb::SQLTX* tx, std::vector<std::string> dashboardUUIDs) {
  return detail::ReadByUUIDs<Widget>(ctx, sql_.get(), tx, kByDashboardsSQL, std::move(dashboardUUIDs), kListMessages,
                                     scanWidget);
}

errors::Result<Widget> CustomDashboardDB::GetWidgetByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::string_view id) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto uuid = CanonicalUUID(id);
  // A malformed ID is answered like an unknown one, so callers have one case to handle.
  if (!uuid) return std::unexpected(notFound());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = kByIDSQL, .Params = {*uuid, std::int64_t{*account}}, .Count = 2};
  Widget w;
  auto st = detail::ReadRow(ctx, q,
                            {"invalid custom dashboard widget ID search query",
                             "unable to scan custom dashboard widget by ID row", "custom dashboard widget not found"},
                            &w.WidgetUUID, &w.CustomDashboardUUID, &w.WidgetType, &w.Config);
  if (!st) return std::unexpected(st.error());
  return w;
}

// Locks the widget's dashboard and then the widget, and gives false when the account has no such
// widget. The locks last until the transaction ends, so the reads and writes they protect must run
// in that same transaction.
errors::Result<bool> CustomDashboardDB::LockWidget(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view id) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto uuid = CanonicalUUID(id);
  if (!uuid) return false;
  // This step is also the account check, because the second statement names the widget alone. FOR
  // KEY SHARE keeps the dashboard from being deleted while others can still take the same lock and
  // work on its other widgets. Code that locks both rows has to keep this order, or two
  // transactions can end up waiting for each other.
  auto dashboard = sqldb::LockRow(ctx, tx,
                                  "SELECT custom_dashboard_uuid FROM custom_dashboards WHERE account_id = $2 AND "
                                  "custom_dashboard_uuid = (SELECT custom_dashboard_uuid FROM custom_dashboard_widgets "
                                  "WHERE widget_uuid = $1) FOR KEY SHARE",
                                  {*uuid, std::int64_t{*account}}, "invalid custom dashboard widget lock query");
  // Passes on an error or the false of a row not found, without touching the widget.
  if (!dashboard || !*dashboard) return dashboard;
  // FOR UPDATE makes other writers of this widget wait. The widget may have been deleted since the
  // first step, so this result, not the first one, is the answer.
  return sqldb::LockRow(ctx, tx, "SELECT widget_uuid FROM custom_dashboard_widgets WHERE widget_uuid = $1 FOR UPDATE",
                        {*uuid}, "invalid custom dashboard widget lock query");
}

// Updates the widget when the account already has it and inserts it otherwise. On an update, a
// missing type or configuration is taken from the stored row; on an insert both must be given.
errors::Result<Widget> CustomDashboardDB::SaveWidget(const request::Context& ctx, sqldb::SQLTX* tx, const Widget& w) {
  constexpr std::string_view kObject = "custom_dashboard_widget";
  if (auto st = w.Validate(); !st) return std::unexpected(st.error());
  // Validate accepts an empty dashboard UUID, so the requirement is enforced here.
  if (w.CustomDashboardUUID.empty()) {
    return std::unexpected(errors::Validation(kObject, "custom_dashboard_uuid", "must be provided"));
  }
  const std::string dashboard = CanonicalUUID(w.CustomDashboardUUID).value_or("");
  // An empty result marks a widget without a UUID: the lookup is skipped and a new UUID is
  // generated.
  std::string uuid = w.WidgetUUID.empty() ? std::string() : CanonicalUUID(w.WidgetUUID).value_or("");

  // A widget UUID another account holds is treated as a dashboard's (dashboards.cpp): the widget
  // is created under a new UUID, which its configuration then names.
  bool taken = false;
  errors::Status st;
  // The second pass runs only after an insert met an existing UUID. Say the given UUID belongs to
  // another account: the lookup finds nothing, the insert returns no row, and the second pass
  // inserts under a new UUID. The lookup is repeated first, so if a concurrent save of the same
  // account had just created the widget, the second pass can find and update it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<Widget> stored;
    if (!uuid.empty()) {
      auto found = GetWidgetByID(ctx, tx, uuid);
      if (found) {
        stored = std::move(*found);
      } else if (!errors::ErrorHas(&found.error(), "custom dashboard widget not found")) {
        return std::unexpected(found.error());
      }
    }

    sqldb::Query q{.DB = sql_.get(), .Tx = tx};
    // Copied anew on each pass, so the second starts from the caller's values and not from what
    // the first filled in.
    std::optional<std::string> type = w.WidgetType;
    std::optional<std::string> config = w.Config;
    if (stored) {
      // The widget may move, but only to another dashboard of the same account.
      if (auto owner = GetCustomDashboardByID(ctx, tx, dashboard); !owner) return std::unexpected(owner.error());
      // Only an absent value falls back to the stored one. A value given as "" is kept and then
      // refused below.
      if (!type) type = stored->WidgetType;
      if (!config) config = stored->Config;
      if (!type || type->empty()) return std::unexpected(errors::Validation(kObject, "widget_type", "must be provided"));
      if (!config || config->empty()) return std::unexpected(errors::Validation(kObject, "config", "must be provided"));
      q.SQL = kUpdateSQL;
    } else {
      // A given UUID that is not known to be taken is kept, so the caller can choose the widget's
      // UUID.
      if (uuid.empty() || taken) {
        auto fresh = NewRandomUUID("unable to generate new custom dashboard widget UUID");
        if (!fresh) return std::unexpected(fresh.error());
        uuid = std::move(*fresh);
      }
      if (!type || type->empty()) return std::unexpected(errors::Validation(kObject, "widget_type", "must be provided"));
      if (!config || config->empty()) return std::unexpected(errors::Validation(kObject, "config", "must be provided"));
      // The insert has no account condition of its own; this lookup is what keeps a widget from
      // being added to another account's dashboard.
      if (auto owner = GetCustomDashboardByID(ctx, tx, dashboard); !owner) return std::unexpected(owner.error());
      // Done only when the UUID was replaced, since the configuration may still name the old one.
      // It comes after the checks above, which make sure there is a text to rewrite.
      if (taken) config = namingWidget(*config, uuid);
      q.SQL = kInsertSQL;
    }
    // Both statements number their parameters alike, so one list serves the update and the insert.
    q.Params = {uuid, dashboard, *type, *config};
    q.Count = 4;
    std::string saved;
    st = detail::ReadRow(
        ctx, q, {"invalid save custom dashboard widget query", "unable to scan custom dashboard widget save result", ""},
        &saved);
    // Reads the row back by the returned UUID, so the caller gets what is stored, including values
    // taken over from before.
    if (st) return GetWidgetByID(ctx, tx, saved);
    // Only an insert that returned no row is worth another pass. An update without a row, or any
    // other error, would not be helped by a new UUID.
    if (stored || !sqldb::IsNoRows(st.error())) break;
    taken = true;
  }
  // Reached after a break or after two inserts without a row; st holds the error of the last
  // attempt.
  return std::unexpected(st.error());
}

errors::Result<std::int64_t> CustomDashboardDB::DeleteWidget(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::string_view widgetUUID,
                                                             std::string_view dashboardUUID,
                                                             const std::vector<std::string>& queryUUIDs) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto widget = CanonicalUUID(widgetUUID);
  auto dashboard = CanonicalUUID(dashboardUUID);
  // Zero is the same answer as for a widget that is not on the given dashboard, so the caller sees
  // "nothing deleted" and not an error.
  if (!widget || !dashboard) return 0;
  // The caller holds the widget's row (LockWidget) from before it read the queries of the list.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kDeleteSQL),
                 .Params = {*widget, *dashboard, std::int64_t{*account}, CanonicalUUIDs(queryUUIDs)}, .Count = 4};
  // Entries of queryUUIDs that are no UUID are dropped before the call. With an empty list, ANY
  // matches nothing and the widget alone is deleted.
  return detail::ChangedRows(ctx, q.Exec(ctx), "invalid custom dashboard widget delete query",
                             "unable to get custom dashboard widget delete count");
}

}  // namespace dravik::custom_dashboard::db
