// The gateway: one client of the time-series library per database cluster, made on the first
// request of an account of that cluster and kept for the life of the process, and the account's
// cluster found through the cache entries of the cluster service or the tables behind them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "lumbra/db.h"
#include "lumbra/detail/result_cache.h"
#include "lumbra/lumbra.h"
#include "request/context.h"
#include "tolvarkit/node.h"
#include "tolvarkit/promql.h"

namespace dravik::logger {
class Logger;
}
namespace dravik::stats {
class Telemetry;
}
namespace dravik::cache {
class MemcacheClient;
}
namespace tolvarkit {
class TolvarClient;
struct ZELKQuery;
}

namespace dravik::lumbra {

// The gateway's view of one library client.
// Each data operation runs on the library's own choice of node.
class TolvarClient {
 public:
  using Context = request::Context;
  template <class T>
  using Result = tolvarkit::Result<T>;

  virtual ~TolvarClient() = default;
  virtual void DeactivateNodes(const tolvarkit::Nodes& nodes) = 0;
  virtual Result<tolvarkit::DF4Response> FetchValuesContext(const Context& ctx, const tolvarkit::FetchQuery* query) = 0;
  virtual Result<tolvarkit::FindTagsResult> FindTagsContext(const Context& ctx, std::int64_t accountID,
                                                            std::string_view query,
                                                            const tolvarkit::FindTagsOptions* options) = 0;
  virtual Result<tolvarkit::CheckTags> GetCheckTagsContext(const Context& ctx, std::string_view uuid) = 0;
  virtual Result<tolvarkit::DF4Response> GetZELKQueryContext(const Context& ctx, tolvarkit::ZELKQuery* query) = 0;
  virtual tolvarkit::Nodes ListActiveNodes() const = 0;
  virtual tolvarkit::PromQLResult PromQLInstantQueryContext(const Context& ctx,
                                                            const tolvarkit::PromQLInstantQuery* query) = 0;
  virtual tolvarkit::PromQLResult PromQLLabelQueryContext(const Context& ctx, const tolvarkit::PromQLLabelQuery* query) = 0;
  virtual tolvarkit::PromQLResult PromQLLabelValuesQueryContext(const Context& ctx, std::string_view label,
                                                                const tolvarkit::PromQLLabelQuery* query) = 0;
  virtual tolvarkit::PromQLResult PromQLMetadataQueryContext(const Context& ctx,
                                                             const tolvarkit::PromQLMetadataQuery* query) = 0;
  virtual tolvarkit::PromQLResult PromQLRangeQueryContext(const Context& ctx, const tolvarkit::PromQLRangeQuery* query) = 0;
  virtual tolvarkit::PromQLResult PromQLSeriesQueryContext(const Context& ctx,
                                                           const tolvarkit::PromQLSeriesQuery* query) = 0;
  virtual Result<std::vector<tolvarkit::HistogramValue>> ReadHistogramValuesContext(
      const Context& ctx, std::string_view uuid, std::string_view metric, std::chrono::nanoseconds period,
      ValueTime start, ValueTime end) = 0;
  virtual Result<std::vector<tolvarkit::RollupAllValue>> ReadRollupAllValuesContext(
      const Context& ctx, std::string_view uuid, std::string_view metric, std::chrono::nanoseconds period,
      ValueTime start, ValueTime end) = 0;
  virtual Result<std::vector<tolvarkit::RollupValue>> ReadRollupValuesContext(
      const Context& ctx, std::string_view uuid, std::string_view metric, std::chrono::nanoseconds period,
      ValueTime start, ValueTime end, std::string_view dataType) = 0;
  virtual Result<std::vector<tolvarkit::TextValue>> ReadTextValuesContext(const Context& ctx, std::string_view uuid,
                                                                          std::string_view metric, ValueTime start,
                                                                          ValueTime end) = 0;
  virtual void SetRequestFunc(RequestFunc hook) = 0;
  virtual void SetWatchInterval(std::chrono::nanoseconds interval) = 0;
  virtual Result<std::int64_t> UpdateCheckTagsContext(const Context& ctx, std::string_view uuid,
                                                      const std::vector<std::string>& tags) = 0;
  virtual void WatchAndUpdate(const Context& ctx) = 0;
};

// The view over a library client.
std::shared_ptr<TolvarClient> AdaptTolvarClient(std::shared_ptr<tolvarkit::TolvarClient> client);

// A node of the library as callers see it.
class LibraryNode final : public TolvarNode {
 public:
  explicit LibraryNode(tolvarkit::NodePtr node) : node_(std::move(node)) {}
  std::string GetCurrentTopology() const override;
  tolvarkit::URL GetURL() const override;
  const tolvarkit::NodePtr& Node() const { return node_; }

 private:
  tolvarkit::NodePtr node_;
};

// A map under its own read-write lock. Range visits a copy taken under the read lock, so the
// visitor may use the map.
template <class V>
class SyncMap {
 public:
  std::pair<V, bool> Load(std::int32_t key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return {V{}, false};
    return {it->second, true};
  }
  void Delete(std::int32_t key) {
    std::unique_lock lock(mu_);
    m_.erase(key);
  }
  void Range(const std::function<bool(std::int32_t, const V&)>& visit) const {
    std::map<std::int32_t, V> copy;
    {
      std::shared_lock lock(mu_);
      copy = m_;
    }
    for (const auto& [key, value] : copy)
      if (!visit(key, value)) return;
  }

 protected:
  void store(std::int32_t key, V value) {
    std::unique_lock lock(mu_);
    m_[key] = std::move(value);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::int32_t, V> m_;
};

// Library clients by cluster id.
class TolvarClientPool : public SyncMap<std::shared_ptr<TolvarClient>> {
 public:
  // An absent client is not stored.
  void Store(std::int32_t clusterID, std::shared_ptr<TolvarClient> client) {
    if (client) store(clusterID, std::move(client));
  }
};

// Cluster ids by account id.
class AccountClusterMap : public SyncMap<std::int32_t> {
 public:
  void Store(std::int32_t accountID, std::int32_t clusterID) { store(accountID, clusterID); }
};

class Client final : public Lumbra {
 public:
  Client(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel,
         std::shared_ptr<cache::MemcacheClient> cache, std::shared_ptr<DB> db);
  // Stops the watchers, as Close.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Close() override;
  void DeactivateNodes(const request::Context& ctx, const TolvarNodes& nodes) override;
  errors::Result<Cluster> GetLumbraCluster(const request::Context& ctx, std::int32_t clusterID) override;
  errors::Result<std::int32_t> GetLumbraClusterID(const request::Context& ctx, std::int32_t accountID) override;
  TolvarNodes ListActiveNodes(const request::Context& ctx) override;
  void SetRequestFunc(RequestFunc hook) override;
  void SetWatchInterval(std::chrono::nanoseconds interval) override;

  errors::Result<DF4Response> FetchData(const request::Context& ctx, std::int32_t accountID,
                                        const FetchQuery* query) override;
  errors::Result<FindTagsResult> FindTags(const request::Context& ctx, std::int32_t accountID, std::string_view query,
                                          const FindTagsOptions* options) override;
  errors::Result<std::vector<std::string>> GetCheckTags(const request::Context& ctx,
                                                        std::string_view checkUUID) override;
  errors::Result<std::vector<HistogramValue>> GetHistogramData(const request::Context& ctx, std::string_view checkUUID,
                                                               std::string_view metric, std::chrono::nanoseconds period,
                                                               ValueTime start, ValueTime end) override;
  errors::Result<std::vector<RollupAllValue>> GetRollupAllData(const request::Context& ctx, std::string_view checkUUID,
                                                               std::string_view metric, std::chrono::nanoseconds period,
                                                               ValueTime start, ValueTime end) override;
  errors::Result<std::vector<RollupValue>> GetRollupData(const request::Context& ctx, std::string_view checkUUID,
                                                         std::string_view metric, std::chrono::nanoseconds period,
                                                         ValueTime start, ValueTime end,
                                                         std::string_view dataType) override;
  errors::Result<std::vector<TextValue>> GetTextData(const request::Context& ctx, std::string_view checkUUID,
                                                     std::string_view metric, ValueTime start, ValueTime end) override;
  errors::Result<std::int64_t> UpdateCheckTags(const request::Context& ctx, std::string_view checkUUID,
                                               const std::vector<std::string>& tags) override;
  ZELKAnswer GetZELKQuery(const request::Context& ctx, const ZELKQuery* query) override;
  PromQLAnswer GetPromQLInstantQuery(const request::Context& ctx, const PromQLInstantQuery* query) override;
  PromQLAnswer GetPromQLLabelQuery(const request::Context& ctx, const PromQLLabelQuery* query) override;
  PromQLAnswer GetPromQLLabelValuesQuery(const request::Context& ctx, std::string_view label,
                                         const PromQLLabelQuery* query) override;
  PromQLAnswer GetPromQLMetadataQuery(const request::Context& ctx, const PromQLMetadataQuery* query) override;
  PromQLAnswer GetPromQLRangeQuery(const request::Context& ctx, const PromQLRangeQuery* query) override;
  PromQLAnswer GetPromQLSeriesQuery(const request::Context& ctx, const PromQLSeriesQuery* query) override;

  // The library client of the context's account: from the two maps once the account has been
  // seen, else through createTolvarClient.
  errors::Result<std::shared_ptr<TolvarClient>> client(const request::Context& ctx);
  // Resolves the account's cluster and gives its pooled client, building, pooling and watching a
  // new one when the cluster has none. One build per cluster at a time: other first requests of
  // the cluster wait for it within their own contexts.
  errors::Result<std::shared_ptr<TolvarClient>> createTolvarClient(const request::Context& ctx);

  // The fields as one read under the gateway's read lock.
  struct Fields {
    std::shared_ptr<logger::Logger> log;
    std::shared_ptr<stats::Telemetry> tel;
    std::shared_ptr<cache::MemcacheClient> cache;
    std::shared_ptr<DB> db;
  };
  Fields fields() const;

 private:
  // Waits until no build of the cluster runs and claims it; false when the context ended first.
  bool claimBuild(const request::Context& ctx, std::int32_t clusterID);
  void releaseBuild(std::int32_t clusterID);
  errors::Result<std::shared_ptr<TolvarClient>> buildClient(const request::Context& ctx, std::int32_t accountID,
                                                            std::int32_t clusterID, const Fields& f);

  mutable std::shared_mutex mu_;
  TolvarClientPool pool;
  AccountClusterMap acct;
  std::vector<request::CancelFunc> cancels;
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<stats::Telemetry> tel;
  std::shared_ptr<cache::MemcacheClient> cache;
  std::shared_ptr<DB> db;
  // The result cache's background writers, which Close waits for.
  std::shared_ptr<Writers> writers_ = std::make_shared<Writers>();
  // Warm result-cache entries already decoded.
  DecodedEntries<ZELKCacheResult> zelkDecoded_;
  DecodedEntries<PromQLCacheResult> promQLDecoded_;

  // Clusters whose client is being built, and the waiters' signal.
  std::mutex buildMu_;
  std::condition_variable buildDone_;
  std::set<std::int32_t> building_;
};

// A gateway with empty maps and no library client; an absent logger becomes the null logger. Reads
// no setting and contacts nothing.
std::shared_ptr<Client> NewClient(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel,
                                  std::shared_ptr<cache::MemcacheClient> cache, std::shared_ptr<DB> db);

}  // namespace dravik::lumbra
