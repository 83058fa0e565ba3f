// The custom dashboard service: custom dashboards with their widgets and the metric queries those
// draw, widgets, dashboard metric queries, and each user's default and favorite dashboards, for
// the account of the request. A service is built for one request (NewService) and keeps nothing
// between requests. Each operation checks the caller's permission bits first (read for reads,
// write for saves and deletes) and returns a refusal at once; past that check it logs
// "request processed" at debug level on every way out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "custom_dashboard/dashboard.h"
#include "custom_dashboard/metric_query.h"
#include "custom_dashboard/store.h"
#include "custom_dashboard/user_default.h"
#include "custom_dashboard/user_favorite.h"
#include "custom_dashboard/widget.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::custom_dashboard {

class Service {
 public:
  // Use NewService; an absent logger becomes the null logger.
  Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log);

  // Removes the dashboard with the favorites of every user, its widgets and the account's
  // unshared metric queries its widgets draw; gives 1. An unknown id is "NotFound".
  errors::Result<std::int64_t> DeleteCustomDashboard(const request::Context& ctx, std::string_view id);
  // Removes the account's metric query, shared or not.
  errors::Result<std::int64_t> DeleteMetricQuery(const request::Context& ctx, std::string_view id);
  // The user's default in the request's account; another user's needs the admin bit and a user
  // with a role in the account.
  errors::Result<std::int64_t> DeleteUserDefault(const request::Context& ctx, std::int32_t userID);
  // One favorite of the user, named by exactly one of the three targets (as the caller wrote them).
  errors::Result<std::int64_t> DeleteUserFavorite(const request::Context& ctx, std::int32_t userID,
                                                  std::optional<std::int32_t> dashboardID,
                                                  const std::optional<std::string>& customDashboardUUID,
                                                  const std::optional<std::string>& checkUUID);
  // Removes the widget and the account's unshared metric queries it draws.
  errors::Result<std::int64_t> DeleteWidget(const request::Context& ctx, std::string_view id);
  // With "_widgets" and "_metrics". An id that is no UUID is "InvalidValue" "invalid uuid: <id>".
  errors::Result<CustomDashboard> GetCustomDashboardByID(const request::Context& ctx, std::string_view id);
  // A page for the raw URL query of a list request, each dashboard with its widgets and metric
  // queries, and whether more follow.
  errors::Result<Page<CustomDashboard>> GetCustomDashboards(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<Page<MetricQuery>> GetMetricQueries(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<MetricQuery> GetMetricQueryByID(const request::Context& ctx, std::string_view id);
  errors::Result<UserDefault> GetUserDefault(const request::Context& ctx, std::int32_t userID);
  // At most 21 favorites of the three kinds.
  errors::Result<std::vector<UserFavorite>> GetUserFavorites(const request::Context& ctx, std::int32_t userID);
  errors::Result<Widget> GetWidgetByID(const request::Context& ctx, std::string_view id);
  // The widgets of all of the account's dashboards.
  errors::Result<Page<Widget>> GetWidgets(const request::Context& ctx, std::string_view rawQuery);
  // Inserts (empty "_cid", or one the account does not have) or merges; gives the dashboard as
  // GetCustomDashboardByID gives it.
  errors::Result<CustomDashboard> SaveCustomDashboard(const request::Context& ctx, const CustomDashboard& dashboard);
  errors::Result<MetricQuery> SaveMetricQuery(const request::Context& ctx, const MetricQuery& query);
  // Replaces the default of the record's user ("/user/current" is the caller).
  errors::Result<UserDefault> SaveUserDefault(const request::Context& ctx, const UserDefault& userDefault);
  errors::Result<UserFavorite> SaveUserFavorite(const request::Context& ctx, const UserFavorite& favorite);
  // Writes the widget and removes the account's unshared metric queries that its stored version
  // drew and the new one no longer does, in one transaction.
  errors::Result<Widget> SaveWidget(const request::Context& ctx, const Widget& widget);

 private:
  // The dashboards, each with its widgets and the metric queries they draw: the widgets of all in
  // one statement and the metric queries of all in another, whatever the number of dashboards.
  // What the page's round trip read ahead (ahead, when given) stands in for either statement
  // where it covers what that statement would read.
  errors::Result<std::vector<CustomDashboard>> withWidgets(const request::Context& ctx,
                                                           std::span<const db::CustomDashboard> stored,
                                                           const logger::Data& data,
                                                           DashboardsPageRead* ahead = nullptr);
  errors::Result<Widget> saveWidget(const request::Context& ctx, const Widget& widget, const logger::Data& data);
  // Runs a delete's steps in one transaction of its own, committed when they succeed: a delete
  // that locks its record before it reads what the record refers to holds it to the end.
  errors::Result<std::int64_t> deleteInTransaction(
      const request::Context& ctx, const logger::Data& data,
      const std::function<errors::Result<std::int64_t>(sqldb::SQLTX*)>& steps);

  struct UserRule {
    std::string_view notAdmin;  // another user's records without the admin bit
    std::string_view noRole;    // a user without a role in the account
  };
  // Whether the caller may touch the target user's defaults or favorites.
  errors::Status checkUser(const request::Context& ctx, std::int32_t target, std::int32_t caller,
                           std::optional<std::int32_t> account, const UserRule& messages, const logger::Data& data);

  std::shared_ptr<DB> db_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle; an absent logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::custom_dashboard
