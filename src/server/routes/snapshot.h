// The snapshot routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class SnapshotService {
 public:
  virtual ~SnapshotService() = default;
};
using SnapshotServiceFactory = std::function<std::shared_ptr<SnapshotService>(Server&)>;
extern SnapshotServiceFactory getSnapshotService;

}  // namespace dravik::server
