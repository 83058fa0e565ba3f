// The one store of custom dashboards, their widgets and metric queries, and each user's default
// and favorite dashboards (custom_dashboards, custom_dashboard_widgets,
// custom_dashboard_metric_queries, dashboard_user_defaults, custom_dashboard_user_favorites and
// the favorite flag of dashboard_users). It keeps nothing but its SQL handle.
#pragma once

#include <memory>

#include "custom_dashboard/store.h"
#include "sqldb/sqldb.h"

namespace dravik::custom_dashboard::db {

// Reading, locking and sharing one dashboard take the account from ctx and put it in the WHERE
// clause, so another account's dashboard looks the same as a missing one. SaveCustomDashboard and
// DeleteCustomDashboard do their work through sqldb::InTransaction, with the dashboard's row
// locked before anything is written. Keep that order in new operations: taking the widgets or
// queries first could deadlock with a save or a delete.
class CustomDashboardDB final : public custom_dashboard::DB {
 public:
  // Use NewCustomDashboardDB.
  explicit CustomDashboardDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}

  // The caller owns the transaction and passes its raw pointer as tx to the other calls, so it has
  // to outlive them. Calls given the same tx take effect together at its commit.
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;

  // Of the queries named in queryUUIDs, those that are shared or belong to another account stay.
  // The result counts dashboard rows alone, not the favorites, widgets or queries removed with
  // them, so it is 0 or 1.
  errors::Result<std::int64_t> DeleteCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::string_view uuid,
                                                     const std::vector<std::string>& queryUUIDs) override;
  errors::Result<std::int64_t> DeleteMetricQueries(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   const std::vector<std::string>& queryUUIDs) override;
  errors::Result<std::int64_t> DeleteMetricQuery(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::string_view uuid) override;
  errors::Result<std::int64_t> DeleteUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::int32_t userID) override;
  errors::Result<std::int64_t> DeleteUserFavorite(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  std::optional<std::int32_t> dashboardID,
                                                  const std::optional<std::string>& customDashboardUUID,
                                                  const std::optional<std::string>& checkUUID,
                                                  std::int32_t userID) override;
  errors::Result<std::int64_t> DeleteWidget(const request::Context& ctx, sqldb::SQLTX* tx,
                                            std::string_view widgetUUID, std::string_view dashboardUUID,
                                            const std::vector<std::string>& queryUUIDs) override;
  // A text that is no UUID gives the same "custom dashboard not found" message as a UUID with no
  // row, so callers need no check of their own first.
  errors::Result<CustomDashboard> GetCustomDashboardByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::string_view uuid) override;
  errors::Result<Page<CustomDashboard>> GetCustomDashboards(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            const std::optional<sqldb::QueryRequest>& req) override;
  DashboardsPageRead GetCustomDashboardsPage(const request::Context& ctx, sqldb::SQLTX* tx,
                                             const std::optional<sqldb::QueryRequest>& req) override;
  errors::Result<Page<MetricQuery>> GetMetricQueries(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const std::optional<sqldb::QueryRequest>& req) override;
  // Takes its own copy of the UUIDs, so a caller that is done with its list can move it in.
  errors::Result<std::vector<MetricQuery>> GetMetricQueriesByUUID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::vector<std::string> queryUUIDs) override;
  errors::Result<MetricQuery> GetMetricQueryByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::string_view uuid) override;
  errors::Result<UserDefault> GetUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                             std::int32_t userID) override;
  errors::Result<UserFavorite> GetUserFavoriteByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::optional<std::int32_t> dashboardID,
                                                   const std::optional<std::string>& customDashboardUUID,
                                                   const std::optional<std::string>& checkUUID,
                                                   std::int32_t userID) override;
  errors::Result<std::vector<UserFavorite>> GetUserFavorites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::int32_t userID) override;
  errors::Result<Widget> GetWidgetByID(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view uuid) override;
  errors::Result<Page<Widget>> GetWidgets(const request::Context& ctx, sqldb::SQLTX* tx,
                                          const std::optional<sqldb::QueryRequest>& req) override;
  errors::Result<std::vector<Widget>> GetWidgetsByCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::string_view dashboardUUID) override;
  errors::Result<std::vector<Widget>> GetWidgetsByCustomDashboards(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                   std::vector<std::string> dashboardUUIDs) override;
  // Updates the dashboard when the account has one with this UUID and creates it otherwise. On an
  // update an absent field keeps its stored value, so a field cannot be set back to null this way.
  // The result can bear another UUID than the one passed in, when that one is taken by another
  // account, so go on with the returned dashboard and not with the argument.
  errors::Result<CustomDashboard> SaveCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const CustomDashboard& dashboard) override;
  errors::Result<MetricQuery> SaveMetricQuery(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const MetricQuery& query) override;
  errors::Result<UserDefault> SaveUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const UserDefault& userDefault) override;
  errors::Result<UserFavorite> SaveUserFavorite(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const UserFavorite& favorite) override;
  errors::Result<Widget> SaveWidget(const request::Context& ctx, sqldb::SQLTX* tx, const Widget& widget) override;
  // One matching row is enough, whatever the role is. No row gives false and not an error.
  errors::Result<bool> UserHasAccountRole(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t userID,
                                          std::int32_t accountID) override;

  // The statement operations of the handle, for statements of the store's own tables.
  sqldb::SQLDB& SQL() const { return *sql_; }

  // True means that the row is held for update until tx ends; false means that the text is no UUID
  // or the account has no such dashboard, and then nothing is held. Read the dashboard after this
  // call, not before, to see what an earlier holder committed.
  errors::Result<bool> LockCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view uuid) override;
  errors::Result<bool> LockWidget(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view uuid) override;
  // Keeps the dashboard from being deleted until tx ends, while other transactions can share it at
  // the same time. False has the same meaning as in LockCustomDashboard, and no row is then held.
  errors::Result<bool> ShareCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                            std::string_view uuid) override;

 private:
  // Holds the account's dashboard row until tx ends; gives whether there is one.
  errors::Result<bool> lockCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& uuid,
                                           std::int32_t account);
  // The part of SaveCustomDashboard that runs inside the transaction. It expects d to have passed
  // Validate and tx to be a real transaction, since the row lock it takes has to last from the
  // read of the stored dashboard to the write.
  errors::Result<CustomDashboard> saveCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const CustomDashboard& d);

  // The save in tx, which holds the query's row from before the read of the stored query; retry
  // lets one insert that met a first save of the same UUID go on as an update.
  errors::Result<MetricQuery> saveMetricQuery(const request::Context& ctx, sqldb::SQLTX* tx, const MetricQuery& m,
                                              std::string uuid, std::int32_t account, std::int32_t user, bool retry);

  // NewCustomDashboardDB gives no store for a null handle, and the methods and SQL() rely on that
  // when they dereference it.
  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<CustomDashboardDB> NewCustomDashboardDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::custom_dashboard::db
