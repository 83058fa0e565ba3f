// The rows of the database-cluster store: a cluster of tolvar_clusters, an active account with the
// cluster it uses, and an agent of the "ZELK" broker group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace dravik::lumbra_cluster::db {

struct TolvarCluster {
  std::int32_t TolvarClusterID = 0;  // assigned by the database on insert; 0 and -1 mean a new cluster
  std::int32_t OwnerAccountID = 0;   // 0 is allowed
  std::vector<std::string> Hosts{};  // "host:port" or a URL; at least one
  std::optional<std::string> Description{};

  // The first failure of the id, the owner, the hosts (each a host and port, else a URL) and the
  // description (at most 500 bytes), as "InvalidValue" of the object "tolvar_cluster".
  errors::Status Validate() const;
};

// Only the cluster's id is filled.
struct AccountTolvarCluster {
  std::int32_t AccountID = 0;
  TolvarCluster Cluster{};
};

struct ZELKBroker {
  std::int32_t TavoID = 0;
  std::string Name{};
  std::string CN{};
  std::optional<std::string> IPAddress{};
  std::optional<std::int32_t> Port{};
};

}  // namespace dravik::lumbra_cluster::db
