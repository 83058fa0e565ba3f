// Snapshots of shared graphs, dashboards and worksheets: the share key is checked against the
// share markers in the cache and then the object's stored document, the image service renders the
// object's shared page, and the image is kept in the cache under the address that produced it.
#pragma once

#include <memory>
#include <string>

#include "cache/cache.h"
#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "request/context.h"
#include "snapshot/db/snapshot_db.h"
#include "sqldb/sqldb.h"

namespace dravik::snapshot {

using DB = db::SnapshotDB;

struct Snapshot {
  std::string Image{};  // "_image": the image bytes in padded standard base64
  std::string Key{};    // "_key", "_type", "_uuid": as the request gave them
  std::string Type{};
  std::string UUID{};

  json::Value ToJSON() const;
};

class Service {
 public:
  // Use NewService. Without a cache client share markers count as missing and images are not kept.
  Service(std::shared_ptr<DB> db, std::shared_ptr<cache::MemcacheClient> cache, std::shared_ptr<logger::Logger> log);

  errors::Result<Snapshot> GetSnapshot(const request::Context& ctx, const std::string& type, const std::string& uuid,
                                       const std::string& key);

 private:
  errors::Status validateParams(const std::string& type, const std::string& uuid, const std::string& key) const;
  errors::Result<bool> objectExists(const request::Context& ctx, const std::string& type, const std::string& uuid,
                                    const std::string& key);

  std::shared_ptr<DB> db_;
  std::shared_ptr<cache::MemcacheClient> cache_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle; an absent logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<cache::MemcacheClient> cache);

}  // namespace dravik::snapshot
