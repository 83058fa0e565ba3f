// The custom dashboard routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/custom_dashboard.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

CustomDashboardServiceFactory getCustomDashboardService = detail::pendingService<CustomDashboardService>();

void Server::CustomDashboardHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/custom_dashboard/widget", "custom_dashboard_widget"},
          {"GET", "/custom_dashboard/widget/", "custom_dashboard_widget"},
          {"POST", "/custom_dashboard/widget", "custom_dashboard_widget"},
          {"POST", "/custom_dashboard/widget/", "custom_dashboard_widget"},
          {"GET", "/custom_dashboard/widget/*", "custom_dashboard_widget"},
          {"PUT", "/custom_dashboard/widget/*", "custom_dashboard_widget"},
          {"DELETE", "/custom_dashboard/widget/*", "custom_dashboard_widget"},
          {"GET", "/custom_dashboard/metric_query", "custom_dashboard_metric_query"},
          {"GET", "/custom_dashboard/metric_query/", "custom_dashboard_metric_query"},
          {"POST", "/custom_dashboard/metric_query", "custom_dashboard_metric_query"},
          {"POST", "/custom_dashboard/metric_query/", "custom_dashboard_metric_query"},
          {"GET", "/custom_dashboard/metric_query/*", "custom_dashboard_metric_query"},
          {"PUT", "/custom_dashboard/metric_query/*", "custom_dashboard_metric_query"},
          {"DELETE", "/custom_dashboard/metric_query/*", "custom_dashboard_metric_query"},
          {"GET", "/custom_dashboard/user_default", "custom_dashboard_user_default"},
          {"GET", "/custom_dashboard/user_default/", "custom_dashboard_user_default"},
          {"POST", "/custom_dashboard/user_default", "custom_dashboard_user_default"},
          {"POST", "/custom_dashboard/user_default/", "custom_dashboard_user_default"},
          {"GET", "/custom_dashboard/user_default/*", "custom_dashboard_user_default"},
          {"PUT", "/custom_dashboard/user_default/*", "custom_dashboard_user_default"},
          {"DELETE", "/custom_dashboard/user_default/*", "custom_dashboard_user_default"},
          {"GET", "/custom_dashboard/user_favorite", "custom_dashboard_user_favorite"},
          {"GET", "/custom_dashboard/user_favorite/", "custom_dashboard_user_favorite"},
          {"POST", "/custom_dashboard/user_favorite", "custom_dashboard_user_favorite"},
          {"POST", "/custom_dashboard/user_favorite/", "custom_dashboard_user_favorite"},
          {"GET", "/custom_dashboard/user_favorite/*", "custom_dashboard_user_favorite"},
          {"PUT", "/custom_dashboard/user_favorite/*", "custom_dashboard_user_favorite"},
          {"DELETE", "/custom_dashboard/user_favorite/*", "custom_dashboard_user_favorite"},
          {"GET", "/custom_dashboard", "custom_dashboard"},
          {"GET", "/custom_dashboard/", "custom_dashboard"},
          {"POST", "/custom_dashboard", "custom_dashboard"},
          {"POST", "/custom_dashboard/", "custom_dashboard"},
          {"GET", "/custom_dashboard/*", "custom_dashboard"},
          {"PUT", "/custom_dashboard/*", "custom_dashboard"},
          {"DELETE", "/custom_dashboard/*", "custom_dashboard"},
      },
      w, r);
}

}  // namespace dravik::server
