// The server's object around the time-series gateway. It is the server's own view of the gateway
// (LumbraGateway) and, one base class each, the narrow view of every package that takes one: a
// route file's factory finds its package's view with a cast of Server::Lumbra().
#pragma once

#include <memory>

#include "account/lumbra.h"
#include "broker/views.h"
#include "check/views.h"
#include "data/lumbra.h"
#include "metric/lumbra.h"
#include "lumbra_cluster/views.h"
#include "server/server.h"

namespace dravik::lumbra {
class Lumbra;
}

namespace dravik::server {

class LumbraViews final : public LumbraGateway, public account::Lumbra, public broker::Lumbra, public check::Lumbra,
                          public data::Lumbra, public metric::Lumbra, public lumbra_cluster::Lumbra {
 public:
  explicit LumbraViews(std::shared_ptr<lumbra::Lumbra> gateway);
  const std::shared_ptr<lumbra::Lumbra>& Gateway() const { return gateway_; }

  // The server's view.
  void Close() override;
  errors::Result<std::int32_t> GetLumbraClusterID(const request::Context& ctx, std::int32_t accountID) override;
  errors::Result<std::vector<std::string>> GetCheckTags(const request::Context& ctx,
                                                        std::string_view checkUUID) override;
  std::vector<std::string> ListActiveNodes(const request::Context& ctx) override;

  // The account and data services' view.
  lumbra::ZELKAnswer GetZELKQuery(const request::Context& ctx, const lumbra::ZELKQuery* query) override;

  // The data service's view (GetCheckTags and FindTags serve it too).
  errors::Result<lumbra::DF4Response> FetchData(const request::Context& ctx, std::int32_t accountID,
                                                const lumbra::FetchQuery* query) override;
  errors::Result<std::vector<lumbra::HistogramValue>> GetHistogramData(const request::Context& ctx,
                                                                       std::string_view checkUUID,
                                                                       std::string_view metric,
                                                                       std::chrono::nanoseconds period,
                                                                       lumbra::ValueTime start,
                                                                       lumbra::ValueTime end) override;
  errors::Result<std::vector<lumbra::RollupAllValue>> GetRollupAllData(const request::Context& ctx,
                                                                       std::string_view checkUUID,
                                                                       std::string_view metric,
                                                                       std::chrono::nanoseconds period,
                                                                       lumbra::ValueTime start,
                                                                       lumbra::ValueTime end) override;
  errors::Result<std::vector<lumbra::RollupValue>> GetRollupData(const request::Context& ctx,
                                                                 std::string_view checkUUID, std::string_view metric,
                                                                 std::chrono::nanoseconds period,
                                                                 lumbra::ValueTime start, lumbra::ValueTime end,
                                                                 std::string_view dataType) override;
  errors::Result<std::vector<lumbra::TextValue>> GetTextData(const request::Context& ctx, std::string_view checkUUID,
                                                             std::string_view metric, lumbra::ValueTime start,
                                                             lumbra::ValueTime end) override;
  // The data service's PromQL view.
  lumbra::PromQLAnswer GetPromQLInstantQuery(const request::Context& ctx, const lumbra::PromQLInstantQuery* q) override;
  lumbra::PromQLAnswer GetPromQLRangeQuery(const request::Context& ctx, const lumbra::PromQLRangeQuery* q) override;
  lumbra::PromQLAnswer GetPromQLSeriesQuery(const request::Context& ctx, const lumbra::PromQLSeriesQuery* q) override;
  lumbra::PromQLAnswer GetPromQLLabelQuery(const request::Context& ctx, const lumbra::PromQLLabelQuery* q) override;
  lumbra::PromQLAnswer GetPromQLLabelValuesQuery(const request::Context& ctx, std::string_view label,
                                                 const lumbra::PromQLLabelQuery* q) override;
  lumbra::PromQLAnswer GetPromQLMetadataQuery(const request::Context& ctx,
                                              const lumbra::PromQLMetadataQuery* q) override;

  // The check service's view (the broker service's too, with Close above).
  errors::Result<std::int64_t> UpdateCheckTags(const request::Context& ctx, std::string_view checkUUID,
                                               const std::vector<std::string>& tags) override;

  // The metric service's view.
  errors::Result<tolvarkit::FindTagsResult> FindTags(const request::Context& ctx, std::int32_t accountID,
                                                     std::string_view query,
                                                     const tolvarkit::FindTagsOptions& options) override;

  // The database-cluster service's view (GetLumbraClusterID above serves it too).
  errors::Result<lumbra::Cluster> GetLumbraCluster(const request::Context& ctx, std::int32_t clusterID) override;

 private:
  std::shared_ptr<lumbra::Lumbra> gateway_;
};

// The gateway of the server's logger, Telemetry, cache client and SQL handle, in its views.
std::shared_ptr<LumbraGateway> NewLumbraViews(Server& s);

}  // namespace dravik::server
