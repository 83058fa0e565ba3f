// The alert routes' view of their service, and the factory that builds one for each request; tests
// put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "alert/alert.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class AlertService {
 public:
  virtual ~AlertService() = default;
  virtual errors::Result<std::int32_t> ForceClear(const request::Context& ctx, std::int32_t caseID) = 0;
  virtual errors::Result<alert::Alert> GetAlertByID(const request::Context& ctx, std::int32_t caseID) = 0;
  virtual errors::Result<alert::Alerts> GetAlerts(const request::Context& ctx, std::string_view rawQuery) = 0;
  virtual errors::Result<alert::Alert> SaveAlert(const request::Context& ctx, const alert::Alert& record) = 0;
  // A null notification is refused by the service, after its permission check.
  virtual errors::Result<alert::NotificationResponse> SendNotification(const request::Context& ctx,
                                                                       const alert::Notification* n) = 0;
};
using AlertServiceFactory = std::function<std::shared_ptr<AlertService>(Server&)>;
extern AlertServiceFactory getAlertService;

}  // namespace dravik::server
