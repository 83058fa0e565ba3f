// The database-cluster routes' view of their service, and the factory that builds one for each
// request; tests put another function in the factory's place. The factory gives none without an
// SQL handle or a time-series gateway. Serve builds one more at start to run its monitor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "errors/errors.h"
#include "lumbra/cluster.h"
#include "lumbra_cluster/service.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class LumbraClusterService {
 public:
  virtual ~LumbraClusterService() = default;
  virtual errors::Result<std::int64_t> DeleteLumbraCluster(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<lumbra::Cluster> GetLumbraClusterByAccountID(const request::Context& ctx,
                                                                      std::int32_t accountID) = 0;
  virtual errors::Result<lumbra::Cluster> GetLumbraClusterByID(const request::Context& ctx, std::int32_t id) = 0;
  // Starts the monitor of the cluster cache entries; gives the function that stops it.
  virtual request::CancelFunc Monitor(const request::Context& ctx) = 0;
  virtual errors::Result<lumbra::Cluster> SaveLumbraCluster(const request::Context& ctx,
                                                            const lumbra::Cluster& cluster) = 0;
  virtual errors::Result<lumbra_cluster::Sync> SyncLumbraClusters(const request::Context& ctx, bool debug) = 0;
};
using LumbraClusterServiceFactory = std::function<std::shared_ptr<LumbraClusterService>(Server&)>;
extern LumbraClusterServiceFactory getLumbraClusterService;

}  // namespace dravik::server
