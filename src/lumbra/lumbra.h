// The time-series gateway as the rest of the system sees it: the one object through which requests
// reach the time-series database cluster of their account. Packages that need only part of it
// declare their own narrow view; the server holds all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "lumbra/cluster.h"
#include "lumbra/promql.h"
#include "lumbra/records.h"
#include "lumbra/zelk.h"
#include "request/context.h"
#include "tolvarkit/error.h"
#include "tolvarkit/http.h"
#include "tolvarkit/url.h"

namespace dravik::lumbra {

// Called with every request the library sends, just before it goes; an error stops that attempt.
using RequestFunc = std::function<std::optional<tolvarkit::Error>(tolvarkit::HTTPRequest&)>;

// One database node as callers see it.
class TolvarNode {
 public:
  virtual ~TolvarNode() = default;
  virtual std::string GetCurrentTopology() const = 0;
  virtual tolvarkit::URL GetURL() const = 0;
};
using TolvarNodes = std::vector<std::shared_ptr<TolvarNode>>;

class Lumbra {
 public:
  virtual ~Lumbra() = default;

  // Stops the node watchers; the clients stay usable.
  virtual void Close() = 0;
  virtual void DeactivateNodes(const request::Context& ctx, const TolvarNodes& nodes) = 0;
  // The cluster follows the context's account; the account id takes no part. No query:
  // "InvalidValue" "invalid nil fetch request".
  virtual errors::Result<DF4Response> FetchData(const request::Context& ctx, std::int32_t accountID,
                                                const FetchQuery* query) = 0;
  virtual errors::Result<FindTagsResult> FindTags(const request::Context& ctx, std::int32_t accountID,
                                                  std::string_view query, const FindTagsOptions* options) = 0;
  // The check's entry, looked up under the UUID exactly as given.
  virtual errors::Result<std::vector<std::string>> GetCheckTags(const request::Context& ctx,
                                                                std::string_view checkUUID) = 0;
  virtual errors::Result<std::vector<HistogramValue>> GetHistogramData(const request::Context& ctx,
                                                                       std::string_view checkUUID,
                                                                       std::string_view metric,
                                                                       std::chrono::nanoseconds period,
                                                                       ValueTime start, ValueTime end) = 0;
  // The query through the result cache (when the gateway has a cache client).
  virtual ZELKAnswer GetZELKQuery(const request::Context& ctx, const ZELKQuery* query) = 0;
  virtual errors::Result<Cluster> GetLumbraCluster(const request::Context& ctx, std::int32_t clusterID) = 0;
  virtual errors::Result<std::int32_t> GetLumbraClusterID(const request::Context& ctx, std::int32_t accountID) = 0;
  // PromQL-style queries through the result cache.
  virtual PromQLAnswer GetPromQLInstantQuery(const request::Context& ctx, const PromQLInstantQuery* query) = 0;
  virtual PromQLAnswer GetPromQLLabelQuery(const request::Context& ctx, const PromQLLabelQuery* query) = 0;
  virtual PromQLAnswer GetPromQLLabelValuesQuery(const request::Context& ctx, std::string_view label,
                                                 const PromQLLabelQuery* query) = 0;
  virtual PromQLAnswer GetPromQLMetadataQuery(const request::Context& ctx, const PromQLMetadataQuery* query) = 0;
  virtual PromQLAnswer GetPromQLRangeQuery(const request::Context& ctx, const PromQLRangeQuery* query) = 0;
  virtual PromQLAnswer GetPromQLSeriesQuery(const request::Context& ctx, const PromQLSeriesQuery* query) = 0;
  virtual errors::Result<std::vector<RollupAllValue>> GetRollupAllData(const request::Context& ctx,
                                                                       std::string_view checkUUID,
                                                                       std::string_view metric,
                                                                       std::chrono::nanoseconds period,
                                                                       ValueTime start, ValueTime end) = 0;
  virtual errors::Result<std::vector<RollupValue>> GetRollupData(const request::Context& ctx, std::string_view checkUUID,
                                                                 std::string_view metric,
                                                                 std::chrono::nanoseconds period, ValueTime start,
                                                                 ValueTime end, std::string_view dataType) = 0;
  virtual errors::Result<std::vector<TextValue>> GetTextData(const request::Context& ctx, std::string_view checkUUID,
                                                             std::string_view metric, ValueTime start,
                                                             ValueTime end) = 0;
  // The active nodes of the cluster of the context's account; empty when it cannot be had.
  virtual TolvarNodes ListActiveNodes(const request::Context& ctx) = 0;
  virtual void SetRequestFunc(RequestFunc hook) = 0;
  virtual void SetWatchInterval(std::chrono::nanoseconds interval) = 0;
  // Replaces the check's tags; gives the library's count.
  virtual errors::Result<std::int64_t> UpdateCheckTags(const request::Context& ctx, std::string_view checkUUID,
                                                       const std::vector<std::string>& tags) = 0;
};

}  // namespace dravik::lumbra
