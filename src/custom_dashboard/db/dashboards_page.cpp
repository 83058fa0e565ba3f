// The dashboards page of a list together with the widgets and metric queries it draws, in one
// round trip: the two later statements cannot wait for the page's rows, so each runs the page's
// statement again as a sub-select (the same conditions, order, limit and offset, over the same
// parameters) and says which dashboards and references it took, so that the service can tell
// when its run picked differently.
#include <algorithm>
#include <optional>
#include <string>

#include "custom_dashboard/db/custom_dashboard_db.h"
#include "custom_dashboard/db/detail/store_steps.h"
#include "sqldb/pipeline.h"
#include "sqldb/query.h"

namespace dravik::custom_dashboard::db {
namespace {

// The page's dashboards alone: the list statement with another select list.
constexpr std::string_view kPageUUIDsSQL =
    "SELECT custom_dashboards.custom_dashboard_uuid FROM custom_dashboards WHERE custom_dashboards.account_id = $1";

// Every dashboard of the page once with no widget (NULLs, sorted last) when it has none, so that
// the rows name every dashboard the sub-select took; widgets in the order their rows were stored,
// as GetWidgetsByCustomDashboards gives them.
std::string widgetsSQL(const std::string& page) {
  return "SELECT custom_dashboard_widgets.widget_uuid::text, page.custom_dashboard_uuid::text, "
         "custom_dashboard_widgets.widget_type, custom_dashboard_widgets.config FROM (" +
         page +
         ") AS page LEFT JOIN custom_dashboard_widgets ON custom_dashboard_widgets.custom_dashboard_uuid = "
         "page.custom_dashboard_uuid ORDER BY custom_dashboard_widgets.ctid";
}

// The references the page's widgets draw, as each widget's row keeps them beside its
// configuration (kept by the database on every write; NULL, so nothing, where it could not read the
// configuration). The server's own reading of a configuration decides which of them a widget
// draws; what this misses the service reads by GetMetricQueriesByUUID. Each reference comes once:
// with its query's columns when the account has it, else alone (sorted last); queries in the order
// their rows were stored, as GetMetricQueriesByUUID gives them.
std::string metricQueriesSQL(const std::string& page) {
  return std::string("SELECT CASE WHEN custom_dashboard_metric_queries.query_uuid IS NULL THEN found.ref::text END, ") +
         std::string(detail::kMetricQueryColumns) + " FROM (SELECT DISTINCT unnest(custom_dashboard_widgets.metric_query_uuids) AS ref FROM (" +
         page +
         ") AS page JOIN custom_dashboard_widgets ON custom_dashboard_widgets.custom_dashboard_uuid = "
         "page.custom_dashboard_uuid) AS found "
         "LEFT JOIN custom_dashboard_metric_queries ON custom_dashboard_metric_queries.query_uuid = found.ref "
         "AND custom_dashboard_metric_queries.account_id = $1 ORDER BY custom_dashboard_metric_queries.ctid";
}

errors::Result<custom_dashboard::PageWidgets> readWidgets(const request::Context& ctx,
                                                          errors::Result<std::unique_ptr<sqldb::SQLRows>> rows) {
  struct Row {
    std::optional<std::string> widget;
    Widget w;
  };
  auto all = sqldb::ReadAllRowsOf<Row>(
      ctx, std::move(rows),
      {"unable to query custom dashboard widgets data", "unable to scan custom dashboard widget row",
       "unable to retrieve custom dashboard widgets data"},
      [](sqldb::SQLRows& row, Row& r) {
        return row.Scan(&r.widget, &r.w.CustomDashboardUUID, &r.w.WidgetType, &r.w.Config);
      });
  if (!all) return std::unexpected(all.error());
  custom_dashboard::PageWidgets out;
  out.Widgets.reserve(all->size());
  for (auto& r : *all) {
    // A dashboard's widget rows mostly follow one another.
    if (out.Dashboards.empty() || out.Dashboards.back() != r.w.CustomDashboardUUID) {
      out.Dashboards.push_back(r.w.CustomDashboardUUID);
    }
    if (!r.widget) continue;
    r.w.WidgetUUID = std::move(*r.widget);
    out.Widgets.push_back(std::move(r.w));
  }
  std::sort(out.Dashboards.begin(), out.Dashboards.end());
  out.Dashboards.erase(std::unique(out.Dashboards.begin(), out.Dashboards.end()), out.Dashboards.end());
  return out;
}

errors::Result<custom_dashboard::PageMetricQueries> readMetricQueries(
    const request::Context& ctx, errors::Result<std::unique_ptr<sqldb::SQLRows>> rows) {
  struct Row {
    std::optional<std::string> missing;
    std::optional<std::string> uuid;
    MetricQuery m;
  };
  auto all = sqldb::ReadAllRowsOf<Row>(
      ctx, std::move(rows), detail::kMetricQueryListMessages,
      [](sqldb::SQLRows& row, Row& r) {
        auto& m = r.m;
        return row.Scan(&r.missing, &r.uuid, &m.AccountID, &m.Title, &m.LastModifiedBy, &m.LastModifiedOn, &m.Query,
                        &m.ZELK, &m.Transform, &m.Units, &m.Stream, &m.IsShared);
      });
  if (!all) return std::unexpected(all.error());
  custom_dashboard::PageMetricQueries out;
  out.Queries.reserve(all->size());
  for (auto& r : *all) {
    if (r.uuid) {
      r.m.QueryUUID = std::move(*r.uuid);
      out.Queries.push_back(std::move(r.m));
    } else if (r.missing) {
      out.Missing.push_back(std::move(*r.missing));
    }
  }
  return out;
}

}  // namespace

custom_dashboard::DashboardsPageRead CustomDashboardDB::GetCustomDashboardsPage(
    const request::Context& ctx, sqldb::SQLTX* tx, const std::optional<sqldb::QueryRequest>& req) {
  const auto notRead = errors::New(errors::ErrDatabase, "not read with the page");
  auto account = detail::RequestAccount(ctx);
  if (!account) return {std::unexpected(account.error()), std::unexpected(notRead), std::unexpected(notRead)};
  auto page = detail::DashboardListQuery(sql_.get(), tx, req, *account);
  auto picked = detail::DashboardListQuery(sql_.get(), tx, req, *account, kPageUUIDsSQL);
  if (auto st = page.Parse(); !st) {
    // What the runner gives for a statement that does not build.
    return {sqldb::ReadListPageRows<CustomDashboard>(ctx, std::unexpected(st.error()), page.Limit,
                                                      detail::kDashboardListMessages, detail::ScanDashboard),
            std::unexpected(notRead), std::unexpected(notRead)};
  }
  if (auto st = picked.Parse(); !st) {
    return {GetCustomDashboards(ctx, tx, req), std::unexpected(st.error()), std::unexpected(st.error())};
  }
  sqldb::Pipeline p;
  const auto dashboards = p.Query(page.SQL, page.Params);
  const auto widgets = p.Query(widgetsSQL(picked.SQL), picked.Params);
  const auto queries = p.Query(metricQueriesSQL(picked.SQL), std::move(picked.Params));
  if (tx != nullptr) {
    tx->RunPipeline(ctx, p);
  } else {
    sql_->RunPipeline(ctx, p);
  }
  return {sqldb::ReadListPageRows<CustomDashboard>(ctx, p.TakeRows(dashboards), page.Limit,
                                                    detail::kDashboardListMessages, detail::ScanDashboard),
          readWidgets(ctx, p.TakeRows(widgets)), readMetricQueries(ctx, p.TakeRows(queries))};
}

}  // namespace dravik::custom_dashboard::db
