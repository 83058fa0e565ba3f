// The time-series cluster routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class LumbraClusterService {
 public:
  virtual ~LumbraClusterService() = default;
};
using LumbraClusterServiceFactory = std::function<std::shared_ptr<LumbraClusterService>(Server&)>;
extern LumbraClusterServiceFactory getLumbraClusterService;

}  // namespace dravik::server
