// The custom dashboard store as the service sees it: one store for dashboards, widgets, metric
// queries, user defaults and user favorites. CustomDashboardDB (db/custom_dashboard_db.h) is the
// store. Every operation takes the request context and an optional transaction, runs in the
// transaction when one is given and else on the store's pool, and scopes its statements to the
// account of the request. An id text that is no UUID matches nothing and never reaches a statement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "custom_dashboard/db/dashboard.h"
#include "custom_dashboard/db/metric_query.h"
#include "custom_dashboard/db/user_default.h"
#include "custom_dashboard/db/user_favorite.h"
#include "custom_dashboard/db/widget.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"
#include "sqldb/store_reads.h"

namespace dravik::custom_dashboard {

// One page of a list and whether more rows follow it.
template <class T>
using Page = sqldb::ListPage<T>;

// What the list's first round trip brings besides its page: the widgets and the metric queries
// the page's dashboards probably draw, each read by a statement that picks the page's dashboards
// itself (the page's own statement as a sub-select), so that neither waits for the page. Either
// may fail, or have picked other dashboards than the page when a plan or a concurrent change made
// the page's run differ; the service then reads them as it does without this.
struct PageWidgets {
  std::vector<std::string> Dashboards;  // the dashboards the statement took for the page, canonical
  std::vector<db::Widget> Widgets;      // their widgets, in the order their rows were stored
};
struct PageMetricQueries {
  // The account's metric queries among the references those widgets' rows keep beside their
  // configurations, in the order their rows were stored.
  std::vector<db::MetricQuery> Queries;
  // The references it found and looked up in vain, canonical. A reference in neither list was
  // not looked for.
  std::vector<std::string> Missing;
};
struct DashboardsPageRead {
  errors::Result<sqldb::ListPage<db::CustomDashboard>> Dashboards;
  errors::Result<PageWidgets> Widgets;
  errors::Result<PageMetricQueries> MetricQueries;
};

class DB {
 public:
  virtual ~DB() = default;

  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;

  // Removes the dashboard with its favorites, its widgets and the account's unshared metric
  // queries of the list, in one statement; gives the number of dashboards removed.
  virtual errors::Result<std::int64_t> DeleteCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::string_view uuid,
                                                             const std::vector<std::string>& queryUUIDs) = 0;
  // Removes the account's unshared metric queries of the list; gives how many went.
  virtual errors::Result<std::int64_t> DeleteMetricQueries(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           const std::vector<std::string>& queryUUIDs) = 0;
  // Removes the account's metric query, shared or not.
  virtual errors::Result<std::int64_t> DeleteMetricQuery(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::string_view uuid) = 0;
  virtual errors::Result<std::int64_t> DeleteUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t userID) = 0;
  // Exactly one of the three targets is given.
  virtual errors::Result<std::int64_t> DeleteUserFavorite(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          std::optional<std::int32_t> dashboardID,
                                                          const std::optional<std::string>& customDashboardUUID,
                                                          const std::optional<std::string>& checkUUID,
                                                          std::int32_t userID) = 0;
  // Removes the widget of the dashboard and the account's unshared metric queries of the list
  // together; gives the number of widgets removed. The caller takes LockWidget in tx before it
  // reads the list, so that the list is the one a save under way leaves.
  virtual errors::Result<std::int64_t> DeleteWidget(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    std::string_view widgetUUID, std::string_view dashboardUUID,
                                                    const std::vector<std::string>& queryUUIDs) = 0;
  virtual errors::Result<db::CustomDashboard> GetCustomDashboardByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                     std::string_view uuid) = 0;
  virtual errors::Result<Page<db::CustomDashboard>> GetCustomDashboards(
      const request::Context& ctx, sqldb::SQLTX* tx, const std::optional<sqldb::QueryRequest>& req) = 0;
  // The page of GetCustomDashboards (the same statement, answer and failures) with what the list
  // reads next, in one round trip where the store can. A store without a way of its own gives the
  // page alone.
  virtual DashboardsPageRead GetCustomDashboardsPage(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const std::optional<sqldb::QueryRequest>& req) {
    const auto notRead = errors::New(errors::ErrDatabase, "not read with the page");
    return {GetCustomDashboards(ctx, tx, req), std::unexpected(notRead), std::unexpected(notRead)};
  }
  virtual errors::Result<Page<db::MetricQuery>> GetMetricQueries(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 const std::optional<sqldb::QueryRequest>& req) = 0;
  // The account's metric queries among the UUIDs, in the order their rows were stored (see
  // db/widgets.cpp for why that order).
  virtual errors::Result<std::vector<db::MetricQuery>> GetMetricQueriesByUUID(
      const request::Context& ctx, sqldb::SQLTX* tx, std::vector<std::string> queryUUIDs) = 0;
  virtual errors::Result<db::MetricQuery> GetMetricQueryByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::string_view uuid) = 0;
  virtual errors::Result<db::UserDefault> GetUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t userID) = 0;
  virtual errors::Result<db::UserFavorite> GetUserFavoriteByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               std::optional<std::int32_t> dashboardID,
                                                               const std::optional<std::string>& customDashboardUUID,
                                                               const std::optional<std::string>& checkUUID,
                                                               std::int32_t userID) = 0;
  // At most 21 favorites of the three kinds.
  virtual errors::Result<std::vector<db::UserFavorite>> GetUserFavorites(const request::Context& ctx,
                                                                         sqldb::SQLTX* tx, std::int32_t userID) = 0;
  // Holds the account's dashboard row until the transaction ends, as its delete and its saves take
  // it first; gives whether there is the dashboard. A store that shares its rows with no one (a
  // fake) holds nothing.
  virtual errors::Result<bool> LockCustomDashboard(const request::Context&, sqldb::SQLTX*, std::string_view) {
    return true;
  }
  // Holds a share of the account's dashboard row until the transaction ends, for a widget save
  // into it: a delete of the dashboard, which takes the row first, waits for the save's commit,
  // and a save that comes after the delete finds no dashboard. Saves into one dashboard share it
  // with each other. Gives whether there is the dashboard. A store that shares its rows with no
  // one (a fake) holds nothing.
  virtual errors::Result<bool> ShareCustomDashboard(const request::Context&, sqldb::SQLTX*, std::string_view) {
    return true;
  }
  virtual errors::Result<db::Widget> GetWidgetByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::string_view uuid) = 0;
  // Holds the account's widget row until the transaction ends, after a share of its dashboard's
  // row (which a delete of the dashboard takes first), so that a widget save and a dashboard
  // delete lock in one order; gives whether there is the widget. A store that shares its rows with
  // no one (a fake) holds nothing.
  virtual errors::Result<bool> LockWidget(const request::Context&, sqldb::SQLTX*, std::string_view) { return true; }
  virtual errors::Result<Page<db::Widget>> GetWidgets(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const std::optional<sqldb::QueryRequest>& req) = 0;
  // The widgets of one dashboard, or of each of several in one statement, in the order their rows
  // were stored.
  virtual errors::Result<std::vector<db::Widget>> GetWidgetsByCustomDashboard(const request::Context& ctx,
                                                                              sqldb::SQLTX* tx,
                                                                              std::string_view dashboardUUID) = 0;
  virtual errors::Result<std::vector<db::Widget>> GetWidgetsByCustomDashboards(
      const request::Context& ctx, sqldb::SQLTX* tx, std::vector<std::string> dashboardUUIDs) = 0;
  // Inserts or updates (by whether the account has the UUID); gives the record read back.
  virtual errors::Result<db::CustomDashboard> SaveCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  const db::CustomDashboard& dashboard) = 0;
  virtual errors::Result<db::MetricQuery> SaveMetricQuery(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const db::MetricQuery& query) = 0;
  // Replaces the default of the record's user in the record's account.
  virtual errors::Result<db::UserDefault> SaveUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const db::UserDefault& userDefault) = 0;
  virtual errors::Result<db::UserFavorite> SaveUserFavorite(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            const db::UserFavorite& favorite) = 0;
  virtual errors::Result<db::Widget> SaveWidget(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const db::Widget& widget) = 0;
  // Whether the user holds any role in the account.
  virtual errors::Result<bool> UserHasAccountRole(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t userID,
                                                  std::int32_t accountID) = 0;
};

}  // namespace dravik::custom_dashboard
