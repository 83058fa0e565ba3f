/*
 * Defines factory variables that turn a Server into the service object a handler works with. Two
 * of them build real services from what the Server holds at the time of the call; the rest share
 * one template that ignores the Server and returns a placeholder. The variables are plain
 * std::function objects without a lock, so a replacement must be in place before requests run.
 */
#include "server/services.h"

#include "auth/service.h"
#include "logger/log.h"
#include "server/auth_service.h"
#include "server/jwt_freshdesk_service.h"
#include "server/server.h"

namespace dravik::server {

namespace {
// Stands for a service whose package has not landed yet.
template <class Interface>
class PendingService final : public Interface {};

// Compiles only while the interface has no pure virtual method. Once one gains an operation,
// PendingService<Interface> becomes abstract and its factory below needs a real builder.
template <class Interface>
std::function<std::shared_ptr<Interface>(Server&)> pending() {
  return [](Server&) -> std::shared_ptr<Interface> { return std::make_shared<PendingService<Interface>>(); };
}
}  // namespace

AcknowledgementServiceFactory getAcknowledgementService = pending<AcknowledgementService>();
AlertServiceFactory getAlertService = pending<AlertService>();
AnnotationServiceFactory getAnnotationService = pending<AnnotationService>();
// Reads the clients on each call, so nothing from start-up is captured.
AuthServiceFactory getAuthService = [](Server& s) -> std::shared_ptr<AuthService> {
  return WrapAuthService(auth::NewService(s.Log(), s.SQL(), s.Cache()));
};
BrokerServiceFactory getBrokerService = pending<BrokerService>();
ContactGroupServiceFactory getContactGroupService = pending<ContactGroupService>();
CustomDashboardServiceFactory getCustomDashboardService = pending<CustomDashboardService>();
DataServiceFactory getDataService = pending<DataService>();
EmailServiceFactory getEmailService = pending<EmailService>();
GraphServiceFactory getGraphService = pending<GraphService>();
LumbraClusterServiceFactory getLumbraClusterService = pending<LumbraClusterService>();
JWTFreshdeskServiceFactory getJWTFreshdeskService = [](Server& s) -> std::shared_ptr<JWTFreshdeskService> {
  return WrapJWTFreshdeskService(jwt::freshdesk::NewService(s.Log()));
};
MaintenanceServiceFactory getMaintenanceService = pending<MaintenanceService>();
MetricServiceFactory getMetricService = pending<MetricService>();
MetricClusterServiceFactory getMetricClusterService = pending<MetricClusterService>();
SnapshotServiceFactory getSnapshotService = pending<SnapshotService>();
WorksheetServiceFactory getWorksheetService = pending<WorksheetService>();

}  // namespace dravik::server
