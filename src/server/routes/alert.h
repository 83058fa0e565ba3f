// The alert routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class AlertService {
 public:
  virtual ~AlertService() = default;
};
using AlertServiceFactory = std::function<std::shared_ptr<AlertService>(Server&)>;
extern AlertServiceFactory getAlertService;

}  // namespace dravik::server
