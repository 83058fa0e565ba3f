// The database-cluster record that the cluster service stores and caches and the gateway reads to
// build the client of a cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::lumbra {

struct Cluster {
  std::int32_t TolvarClusterID = 0;         // "tolvar_cluster_id", left out when 0
  std::int32_t OwnerAccountID = 0;          // "owner_account_id", left out when 0
  std::vector<std::string> Hosts{};         // "hosts", left out when empty; "host:port" or a URL
  std::optional<std::string> Description{};  // "description", left out when absent

  // The JSON text with "<", ">" and "&" escaped and one line feed after the object: the form of
  // the cluster's cache entry.
  std::string JSON() const;
  // The record as an ordered JSON object, members left out as above.
  json::Value ToJSON() const;
  // The record of a JSON object, as DecodeCluster reads it; JSON null is refused ("Parser").
  static errors::Result<Cluster> FromJSON(const json::Value& doc);
  bool operator==(const Cluster&) const = default;
};

// Reads the first JSON value of the text as a record; members the record does not have are
// skipped. A JSON null gives none. Fails ("Parser") on a value that is no such record.
errors::Result<std::optional<Cluster>> DecodeCluster(std::string_view text);

}  // namespace dravik::lumbra
