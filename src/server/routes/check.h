// The check routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class CheckService {
 public:
  virtual ~CheckService() = default;
};
using CheckServiceFactory = std::function<std::shared_ptr<CheckService>(Server&)>;
extern CheckServiceFactory getCheckService;

}  // namespace dravik::server
