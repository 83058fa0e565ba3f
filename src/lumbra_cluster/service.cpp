// The request operations of the database-cluster service and its construction.
#include "lumbra_cluster/service.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_lumbra.h"
#include "logger/log.h"
#include "lumbra_cluster/db/lumbra_cluster_db.h"
#include "request/accessors.h"
#include "vantrel/client.h"

namespace dravik::lumbra_cluster {
namespace {

// Puts the VantrelClient interface over a concrete client; calls and their errors pass through
// unchanged. NewService's factory makes one per address.
class ClientAdapter final : public VantrelClient {
 public:
  explicit ClientAdapter(std::shared_ptr<vantrel::Client> client) : client_(std::move(client)) {}
  void SetDebug(bool debug) override { client_->SetDebug(debug); }
  errors::Result<vantrel::SwimlaneConfig> SwimlaneGetConfig(const request::Context& ctx) override {
    return client_->SwimlaneGetConfig(ctx);
  }
  errors::Status SwimlaneAddTolvarCluster(const request::Context& ctx, std::int32_t clusterID,
                                          const std::vector<std::string>& hosts) override {
    return client_->SwimlaneAddTolvarCluster(ctx, clusterID, hosts);
  }
  errors::Status SwimlaneDeleteTolvarCluster(const request::Context& ctx, std::int32_t clusterID) override {
    return client_->SwimlaneDeleteTolvarCluster(ctx, clusterID);
  }
  errors::Status SwimlaneAddTolvarClusterMap(const request::Context& ctx,
                                             const std::map<std::int32_t, std::int32_t>& accountMap) override {
    return client_->SwimlaneAddTolvarClusterMap(ctx, accountMap);
  }

 private:
  std::shared_ptr<vantrel::Client> client_;
};

// The address of a base URL without its scheme: what the agent client maps a CN to.
std::string withoutScheme(const std::string& addr) {
  const auto at = addr.find("://");
  return at == std::string::npos ? addr : addr.substr(at + 3);
}

bool hasAllBits(const request::Context& ctx) {
  // The comparison with the whole mask matters: if the mask were 7, a caller with bits 3 would
  // give 3, which is not zero but still not enough.
  return (request::ContextPermissions(ctx) & request::PermSuper) == request::PermSuper;
}

// Writes "request processed" at debug level when the operation leaves.
class Processed {
 public:
  // Operations create one after their permission check, so a caller refused there leaves no such
  // line, while later returns, failures included, do.
  Processed(logger::Logger& log, const request::Context& ctx, logger::Data data)
      : log_(log), ctx_(ctx), data_(std::move(data)) {}
  ~Processed() { log_.Write(ctx_, logger::LvlDebug, {}, &data_, "request processed"); }
  // A copy would write the line a second time when destroyed.
  Processed(const Processed&) = delete;
  Processed& operator=(const Processed&) = delete;

 private:
  logger::Logger& log_;
  // Held by reference, so the object must not outlive the operation's own arguments.
  const request::Context& ctx_;
  logger::Data data_;
};

}  // namespace

json::Value Sync::ToJSON() const {
  // Starts as an object, so two empty lists give an empty object.
  json::Value out = json::Value::object();
  if (!Hosts.empty()) out["hosts"] = Hosts;
  if (!Errors.empty()) out["errors"] = Errors;
  return out;
}

// Fields are matched by name here and in clusterFromDB; a field added to the records must be added
// to both, or it is dropped on the way to the store or to the cache.
db::TolvarCluster clusterToDB(const lumbra::Cluster& cluster) {
  return db::TolvarCluster{.TolvarClusterID = cluster.TolvarClusterID,
                           .OwnerAccountID = cluster.OwnerAccountID,
                           .Hosts = cluster.Hosts,
                           .Description = cluster.Description};
}

lumbra::Cluster clusterFromDB(const db::TolvarCluster& row) {
  return lumbra::Cluster{.TolvarClusterID = row.TolvarClusterID,
                         .OwnerAccountID = row.OwnerAccountID,
                         .Hosts = row.Hosts,
                         .Description = row.Description};
}

// Both maps start empty rather than null, because Accounts, Clusters and the loader dereference
// them without a check, even before the first load.
Service::Service(std::shared_ptr<DB> db, std::shared_ptr<Lumbra> idb, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<cache::MemcacheClient> cache, VantrelFactory vantrel)
    : db_(std::move(db)),
      idb_(std::move(idb)),
      log_(log ? std::move(log) : logger::NullLog()),
      cache_(std::move(cache)),
      actmap_(std::make_shared<const AccountMap>()),
      clusters_(std::make_shared<const ClusterMap>()),
      vantrel_(std::move(vantrel)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<Lumbra> idb, std::shared_ptr<cache::MemcacheClient> cache,
                                    std::shared_ptr<stats::Telemetry> tel) {
  if (!idb) return nullptr;
  auto store = db::NewLumbraClusterDB(std::move(sql));
  if (!store) return nullptr;
  // Must come before the factory, which captures log by value; the constructor's own replacement
  // would not reach the clients.
  if (!log) log = logger::NullLog();
  VantrelFactory factory = [log, tel](std::string addr, std::optional<std::string> cn) {
    std::shared_ptr<const vantrel::ClusterCNs> cns;
    // With a CN the client gets a map of one entry, such as "agent1" to "zelk1:8443"; without one
    // it gets a null pointer. The address is read here before the next line moves it away.
    if (cn) cns = std::make_shared<const vantrel::ClusterCNs>(vantrel::ClusterCNs{{*cn, withoutScheme(addr)}});
    return std::make_shared<ClientAdapter>(vantrel::NewClient(std::move(addr), std::move(cns), log, tel));
  };
  return std::make_shared<Service>(std::move(store), std::move(idb), std::move(log), std::move(cache),
                                   std::move(factory));
}

// Gives a copy made under the shared lock, so a later publish does not change the map the caller
// holds.
AccountMap Service::Accounts() const {
  std::shared_lock lock(mu_);
  return *actmap_;
}

ClusterMap Service::Clusters() const {
  std::shared_lock lock(mu_);
  return *clusters_;
}

errors::Result<lumbra::Cluster> Service::GetLumbraClusterByAccountID(const request::Context& ctx,
                                                                     std::int32_t accountID) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  auto caller = request::ContextAccountID(ctx);
  if (!caller) return std::unexpected(caller.error());
  // An account may read its own cluster with the read permission alone.
  if (accountID != *caller && !hasAllBits(ctx)) {
    return std::unexpected(errors::New(errors::ErrForbidden, "this account does not have access to the requested data"));
  }
  Processed done(*log_, ctx, {{"procedure", "GetLumbraClusterByAccountID"}, {"account_id", accountID}});
  // Two look-ups through idb_, account to cluster id and id to cluster; neither the service's maps
  // nor db_ are consulted.
  auto clusterID = idb_->GetLumbraClusterID(ctx, accountID);
  if (!clusterID) return std::unexpected(clusterID.error());
  return idb_->GetLumbraCluster(ctx, *clusterID);
}

errors::Result<lumbra::Cluster> Service::GetLumbraClusterByID(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermSuper); !st) return std::unexpected(st.error());
  Processed done(*log_, ctx, {{"procedure", "GetLumbraClusterByID"}, {"id", id}});
  return idb_->GetLumbraCluster(ctx, id);
}

errors::Result<lumbra::Cluster> Service::SaveLumbraCluster(const request::Context& ctx,
                                                           const lumbra::Cluster& cluster) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "SaveLumbraCluster"}, {"lumbra_cluster", cluster.ToJSON()}};
  Processed done(*log_, ctx, data);
  auto caller = request::ContextAccountID(ctx);
  if (!caller) return std::unexpected(caller.error());
  // A caller with all bits skips the ownership checks, but still needs an account id in the
  // context.
  if (!hasAllBits(ctx)) {
    const auto refused = [] {
      return errors::New(errors::ErrForbidden, "this account does not have access to the requested cluster");
    };
    if (cluster.OwnerAccountID != *caller) return std::unexpected(refused());
    // Checks the stored owner as well as the one in the record: caller 12 sending cluster 7 with
    // owner 12 is refused if the row belongs to 30, as the update would otherwise take it over. An
    // id of 0 or less has no row to compare.
    if (cluster.TolvarClusterID > 0) {
      auto stored = db_->GetTolvarClusterByID(ctx, nullptr, cluster.TolvarClusterID);
      if (stored && stored->OwnerAccountID != *caller) return std::unexpected(refused());
      // A missing row is let through, since the store then inserts a new cluster. After another
      // failure the owner is unknown, so the save ends.
      if (!stored && !errors::ErrorHas(&stored.error(), "Lumbra cluster not found")) {
        return std::unexpected(stored.error());
      }
    }
  }

  const auto row = clusterToDB(cluster);
  auto saved = db_->SaveTolvarCluster(ctx, nullptr, &row);
  if (!saved) {
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save Lumbra cluster");
    return std::unexpected(saved.error());
  }
  // Built from the stored row and not from the request, so the answer and the cache entry carry a
  // newly assigned id and a description the store kept.
  auto out = clusterFromDB(*saved);
  cacheCluster(ctx, out, data);
  return out;
}

errors::Result<std::int64_t> Service::DeleteLumbraCluster(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermSuper); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteLumbraCluster"}, {"id", id}};
  Processed done(*log_, ctx, data);
  // A failed delete returns before the cache is touched, so the entry of a row that is still
  // stored remains.
  auto count = db_->DeleteTolvarCluster(ctx, nullptr, id);
  if (!count) {
    log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete Lumbra cluster");
    return std::unexpected(count.error());
  }
  if (cache_) {
    // A failure is only logged and the count still returned, because the table has already been
    // changed.
    if (auto st = cache_->Delete(ctx, cache::KeyTolvarCluster(id)); !st) {
      log_->Write(ctx, logger::LvlWarn, st.error(), &data, "unable to clear Lumbra cluster cache");
    }
  }
  return *count;
}

void Service::cacheCluster(const request::Context& ctx, const lumbra::Cluster& cluster, const logger::Data& data) {
  // Running without a cache is allowed; the save then succeeds with nothing to refresh.
  if (!cache_) return;
  cache::Item item;
  // Key, value and expiration are made as in loadLumbraClusters, so the loader's next run
  // overwrites this same entry.
  item.Key = cache::KeyTolvarCluster(cluster.TolvarClusterID);
  item.Value = cluster.JSON();
  item.Expiration = config::LumbraClusterCacheExpiration();
  if (auto st = cache_->Set(ctx, item); !st) {
    // The caller's fields are const, so the id is added to a copy; for a new cluster it is the
    // assigned one, which the request did not have.
    logger::Data fields = data;
    fields["tolvar_cluster_id"] = cluster.TolvarClusterID;
    log_->Write(ctx, logger::LvlWarn, st.error(), &fields, "unable to cache Lumbra cluster");
  }
}

}  // namespace dravik::lumbra_cluster
