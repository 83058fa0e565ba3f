// The broker routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class BrokerService {
 public:
  virtual ~BrokerService() = default;
};
using BrokerServiceFactory = std::function<std::shared_ptr<BrokerService>(Server&)>;
extern BrokerServiceFactory getBrokerService;

}  // namespace dravik::server
