// The snapshot route's view of its service, and the factory that builds one for each request;
// tests put another function in the factory's place.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "request/context.h"
#include "snapshot/snapshot.h"

namespace dravik::server {

class Server;

class SnapshotService {
 public:
  virtual ~SnapshotService() = default;
  virtual errors::Result<snapshot::Snapshot> GetSnapshot(const request::Context& ctx, const std::string& type,
                                                         const std::string& uuid, const std::string& key) = 0;
};
using SnapshotServiceFactory = std::function<std::shared_ptr<SnapshotService>(Server&)>;
extern SnapshotServiceFactory getSnapshotService;

}  // namespace dravik::server
