// The metric cluster routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class MetricClusterService {
 public:
  virtual ~MetricClusterService() = default;
};
using MetricClusterServiceFactory = std::function<std::shared_ptr<MetricClusterService>(Server&)>;
extern MetricClusterServiceFactory getMetricClusterService;

}  // namespace dravik::server
