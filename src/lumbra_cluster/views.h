// The collaborators of the database-cluster service beside its store: the time-series gateway
// through its two cluster look-ups, and the agent client through the cluster-map operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "lumbra/cluster.h"
#include "request/context.h"
#include "vantrel/documents.h"

namespace dravik::lumbra_cluster {

class Lumbra {
 public:
  virtual ~Lumbra() = default;
  virtual errors::Result<std::int32_t> GetLumbraClusterID(const request::Context& ctx, std::int32_t accountID) = 0;
  virtual errors::Result<lumbra::Cluster> GetLumbraCluster(const request::Context& ctx, std::int32_t clusterID) = 0;
};

// The cluster-map operations of an agent or aggregator (vantrel::Client implements them).
class VantrelClient {
 public:
  virtual ~VantrelClient() = default;
  virtual void SetDebug(bool debug) = 0;
  virtual errors::Result<vantrel::SwimlaneConfig> SwimlaneGetConfig(const request::Context& ctx) = 0;
  virtual errors::Status SwimlaneAddTolvarCluster(const request::Context& ctx, std::int32_t clusterID,
                                                  const std::vector<std::string>& hosts) = 0;
  virtual errors::Status SwimlaneDeleteTolvarCluster(const request::Context& ctx, std::int32_t clusterID) = 0;
  virtual errors::Status SwimlaneAddTolvarClusterMap(const request::Context& ctx,
                                                     const std::map<std::int32_t, std::int32_t>& accountMap) = 0;
};

// The client of the host at the base URL; with the certificate name of a ZELK agent, or none for
// an aggregator, whose certificate must then name the host.
using VantrelFactory = std::function<std::shared_ptr<VantrelClient>(std::string addr, std::optional<std::string> cn)>;

}  // namespace dravik::lumbra_cluster
