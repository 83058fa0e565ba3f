// The database-cluster service: an account's cluster and a cluster by id through the gateway's
// look-ups, saving and deleting clusters in the store with their cache entries, the monitor that
// keeps the account and cluster entries of every active account and stored cluster fresh for the
// gateway, and the synchronisation of the cluster maps of the ZELK agents and the aggregators.
// A service is built for one request (NewService); the server builds one more at start whose
// Monitor runs until the server stops. Every operation checks the caller's permission bits first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "lumbra/cluster.h"
#include "lumbra_cluster/store.h"
#include "lumbra_cluster/views.h"
#include "request/context.h"

namespace dravik::cache {
class MemcacheClient;
}
namespace dravik::sqldb {
class SQLDB;
}
namespace dravik::stats {
class Telemetry;
}

namespace dravik::lumbra_cluster {

// The outcome of a synchronisation.
struct Sync {
  std::vector<std::string> Hosts{};   // "hosts": base URLs brought in line, in the order of work
  std::vector<std::string> Errors{};  // "errors": the tolerated host errors' texts
  json::Value ToJSON() const;         // members left out when empty
};

using AccountMap = std::map<std::int32_t, std::int32_t>;       // account id -> cluster id
using ClusterMap = std::map<std::int32_t, lumbra::Cluster>;    // cluster id -> record

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Use NewService. An absent logger becomes the null logger.
  Service(std::shared_ptr<DB> db, std::shared_ptr<Lumbra> idb, std::shared_ptr<logger::Logger> log,
          std::shared_ptr<cache::MemcacheClient> cache, VantrelFactory vantrel);

  // Starts the task that loads at once and then once per "qorvanta/db/monitor" period (60 s when
  // that is not positive), and gives the function that stops it: it cancels the task's context,
  // ends its wait and joins it. Calling it again does nothing.
  request::CancelFunc Monitor(const request::Context& ctx);

  // Read permission; another account's cluster needs every permission bit.
  errors::Result<lumbra::Cluster> GetLumbraClusterByAccountID(const request::Context& ctx, std::int32_t accountID);
  // Every permission bit.
  errors::Result<lumbra::Cluster> GetLumbraClusterByID(const request::Context& ctx, std::int32_t id);
  // Write permission; a cluster owned by another account, or a record naming another owner, needs
  // every bit. Gives the stored cluster and refreshes its cache entry.
  errors::Result<lumbra::Cluster> SaveLumbraCluster(const request::Context& ctx, const lumbra::Cluster& cluster);
  // Every permission bit; the rows removed (0 for an id not stored). The cache entry goes anyway.
  errors::Result<std::int64_t> DeleteLumbraCluster(const request::Context& ctx, std::int32_t id);
  // Every permission bit. Brings every ZELK agent and configured aggregator in line with the stored
  // clusters and account assignments, read afresh; a dry run contacts no host.
  errors::Result<Sync> SyncLumbraClusters(const request::Context& ctx, bool debug);

  // One run of the monitor's loader: the cache entries written, then the maps replaced.
  void loadLumbraClusters(const request::Context& ctx);

  // The maps of the last completed load (or the sync's own reads).
  AccountMap Accounts() const;
  ClusterMap Clusters() const;

 private:
  struct Reference {
    errors::Result<AccountMap> accounts;
    errors::Result<ClusterMap> clusters;
  };
  // The two store reads behind the maps, each kept apart with its failure.
  Reference readReference(const request::Context& ctx);
  void publish(AccountMap accounts, ClusterMap clusters);
  errors::Status syncHost(const request::Context& ctx, const std::string& host, const std::optional<std::string>& cn,
                          bool debug);
  void cacheCluster(const request::Context& ctx, const lumbra::Cluster& cluster, const logger::Data& data);

  mutable std::shared_mutex mu_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<Lumbra> idb_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<cache::MemcacheClient> cache_;
  std::shared_ptr<const AccountMap> actmap_;
  std::shared_ptr<const ClusterMap> clusters_;
  VantrelFactory vantrel_;
};

// None without an SQL handle or a gateway view. The agent clients check a ZELK agent's certificate
// by its CN and an aggregator's by the host of its URL.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<Lumbra> idb, std::shared_ptr<cache::MemcacheClient> cache,
                                    std::shared_ptr<stats::Telemetry> tel);

// The conversions between the record and the store's row; the host list is copied.
db::TolvarCluster clusterToDB(const lumbra::Cluster& cluster);
lumbra::Cluster clusterFromDB(const db::TolvarCluster& row);

}  // namespace dravik::lumbra_cluster
