// The custom dashboard routes' view of their service, and the factory that builds one for each
// request; tests put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
#include "request/context.h"

namespace dravik::server {

// A forward declaration is enough, since the factory type only names the server by reference.
class Server;

// Dashboards, widgets and metric queries are named by text ids, user defaults and favorites by a
// numeric user id. Every call returns a Result, so a failure reaches the route as an error to
// answer with.
class CustomDashboardService {
 public:
  // One page of a list: the routes send its Items as the answer and turn its More flag into a
  // response header.
  template <class T>
  using Page = custom_dashboard::Page<T>;
  using Ctx = request::Context;

  virtual ~CustomDashboardService() = default;
  // The deletes return a count, which the routes send as "number" in the answer.
  virtual errors::Result<std::int64_t> DeleteCustomDashboard(const Ctx& ctx, std::string_view id) = 0;
  virtual errors::Result<std::int64_t> DeleteMetricQuery(const Ctx& ctx, std::string_view id) = 0;
  virtual errors::Result<std::int64_t> DeleteUserDefault(const Ctx& ctx, std::int32_t userID) = 0;
  // The three optionals name the favorite's target. The delete route fills exactly one of them:
  // the numeric id of a legacy dashboard, the UUID of a custom dashboard, or the check UUID of a
  // service dashboard.
  virtual errors::Result<std::int64_t> DeleteUserFavorite(const Ctx& ctx, std::int32_t userID,
                                                          std::optional<std::int32_t> dashboardID,
                                                          const std::optional<std::string>& customDashboardUUID,
                                                          const std::optional<std::string>& checkUUID) = 0;
  virtual errors::Result<std::int64_t> DeleteWidget(const Ctx& ctx, std::string_view id) = 0;
  virtual errors::Result<custom_dashboard::CustomDashboard> GetCustomDashboardByID(const Ctx& ctx,
                                                                                   std::string_view id) = 0;
  virtual errors::Result<Page<custom_dashboard::CustomDashboard>> GetCustomDashboards(const Ctx& ctx,
                                                                                      std::string_view rawQuery) = 0;
  virtual errors::Result<Page<custom_dashboard::MetricQuery>> GetMetricQueries(const Ctx& ctx,
                                                                              std::string_view rawQuery) = 0;
  virtual errors::Result<custom_dashboard::MetricQuery> GetMetricQueryByID(const Ctx& ctx, std::string_view id) = 0;
  virtual errors::Result<custom_dashboard::UserDefault> GetUserDefault(const Ctx& ctx, std::int32_t userID) = 0;
  // A plain list and not a page, so there is no More flag to pass on.
  virtual errors::Result<std::vector<custom_dashboard::UserFavorite>> GetUserFavorites(const Ctx& ctx,
                                                                                      std::int32_t userID) = 0;
  virtual errors::Result<custom_dashboard::Widget> GetWidgetByID(const Ctx& ctx, std::string_view id) = 0;
  virtual errors::Result<Page<custom_dashboard::Widget>> GetWidgets(const Ctx& ctx, std::string_view rawQuery) = 0;
  // The record is only read; the route answers with the one returned. Its CID is empty for a new
  // dashboard and the item path for an existing one.
  virtual errors::Result<custom_dashboard::CustomDashboard> SaveCustomDashboard(
      const Ctx& ctx, const custom_dashboard::CustomDashboard& dashboard) = 0;
  // The identity travels in QueryUUID, empty for a new query.
  virtual errors::Result<custom_dashboard::MetricQuery> SaveMetricQuery(const Ctx& ctx,
                                                                        const custom_dashboard::MetricQuery& query) = 0;
  // No id comes from the path here: the record goes in as the body gave it.
  virtual errors::Result<custom_dashboard::UserDefault> SaveUserDefault(
      const Ctx& ctx, const custom_dashboard::UserDefault& userDefault) = 0;
  virtual errors::Result<custom_dashboard::UserFavorite> SaveUserFavorite(
      const Ctx& ctx, const custom_dashboard::UserFavorite& favorite) = 0;
  virtual errors::Result<custom_dashboard::Widget> SaveWidget(const Ctx& ctx, const custom_dashboard::Widget& widget) = 0;
};
using CustomDashboardServiceFactory = std::function<std::shared_ptr<CustomDashboardService>(Server&)>;
// Defined in the handler's source file. It is a plain variable without a lock, so a replacement
// has to be in place before requests run.
extern CustomDashboardServiceFactory getCustomDashboardService;

}  // namespace dravik::server
