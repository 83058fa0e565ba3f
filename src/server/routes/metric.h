// The metric routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class MetricService {
 public:
  virtual ~MetricService() = default;
};
using MetricServiceFactory = std::function<std::shared_ptr<MetricService>(Server&)>;
extern MetricServiceFactory getMetricService;

}  // namespace dravik::server
