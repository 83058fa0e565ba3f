/*
 * Hands calls made through the server's and the services' views to one shared time-series gateway,
 * so that callers with different interfaces reach the same client. The factory at the end builds
 * that client from the server's own parts and wraps it; from then on a call enters through a base
 * class, lands in the override here and goes on to the gateway in the caller's thread. Results and
 * errors come back as the gateway gave them, except that active nodes are turned into URL strings.
 * The gateway pointer is the only state, set once at construction, and nothing here locks, caches
 * or retries.
 */
#include "server/lumbra_views.h"

#include "logger/log.h"
#include "lumbra/client.h"
#include "lumbra/db.h"

namespace dravik::server {

// The gateway must not be null, since the methods below dereference it without a check. The object
// shares ownership, so the gateway lives at least as long as its views.
LumbraViews::LumbraViews(std::shared_ptr<lumbra::Lumbra> gateway) : gateway_(std::move(gateway)) {}

// Closes the gateway itself and not just one view of it, so every other holder of the same pointer
// is affected. The pointer stays set afterwards.
void LumbraViews::Close() { gateway_->Close(); }

// One body overrides this signature in each base that declares it, so a change here must match all
// of them.
errors::Result<std::int32_t> LumbraViews::GetLumbraClusterID(const request::Context& ctx, std::int32_t accountID) {
  return gateway_->GetLumbraClusterID(ctx, accountID);
}

errors::Result<std::vector<std::string>> LumbraViews::GetCheckTags(const request::Context& ctx,
                                                                  std::string_view checkUUID) {
  return gateway_->GetCheckTags(ctx, checkUUID);
}

errors::Result<lumbra::Cluster> LumbraViews::GetLumbraCluster(const request::Context& ctx, std::int32_t clusterID) {
  return gateway_->GetLumbraCluster(ctx, clusterID);
}

// Gives one URL string per node in the gateway's order: two nodes give two strings, none gives an
// empty vector. The return type has no room for an error. The strings own their text, so the
// result does not depend on the nodes staying alive.
std::vector<std::string> LumbraViews::ListActiveNodes(const request::Context& ctx) {
  std::vector<std::string> out;
  for (const auto& node : gateway_->ListActiveNodes(ctx)) out.push_back(node->GetURL().String());
  return out;
}

// The query pointer is passed on unchecked, so a null one reaches the gateway as it is.
lumbra::ZELKAnswer LumbraViews::GetZELKQuery(const request::Context& ctx, const lumbra::ZELKQuery* query) {
  return gateway_->GetZELKQuery(ctx, query);
}

errors::Result<lumbra::DF4Response> LumbraViews::FetchData(const request::Context& ctx, std::int32_t accountID,
                                                          const lumbra::FetchQuery* query) {
  return gateway_->FetchData(ctx, accountID, query);
}

// Start and end share a type, so swapping them would still compile; keep the order when editing
// this or the rollup calls below.
errors::Result<std::vector<lumbra::HistogramValue>> LumbraViews::GetHistogramData(
    const request::Context& ctx, std::string_view checkUUID, std::string_view metric, std::chrono::nanoseconds period,
    lumbra::ValueTime start, lumbra::ValueTime end) {
  return gateway_->GetHistogramData(ctx, checkUUID, metric, period, start, end);
}

errors::Result<std::vector<lumbra::RollupAllValue>> LumbraViews::GetRollupAllData(
    const request::Context& ctx, std::string_view checkUUID, std::string_view metric, std::chrono::nanoseconds period,
    lumbra::ValueTime start, lumbra::ValueTime end) {
  return gateway_->GetRollupAllData(ctx, checkUUID, metric, period, start, end);
}

// The data type comes last here, after the time range, and is a string view like the check and
// metric, so the compiler would not catch a mix-up.
errors::Result<std::vector<lumbra::RollupValue>> LumbraViews::GetRollupData(
    const request::Context& ctx, std::string_view checkUUID, std::string_view metric, std::chrono::nanoseconds period,
    lumbra::ValueTime start, lumbra::ValueTime end, std::string_view dataType) {
  return gateway_->GetRollupData(ctx, checkUUID, metric, period, start, end, dataType);
}

errors::Result<std::vector<lumbra::TextValue>> LumbraViews::GetTextData(const request::Context& ctx,
                                                                       std::string_view checkUUID,
                                                                       std::string_view metric,
                                                                       lumbra::ValueTime start,
                                                                       lumbra::ValueTime end) {
  return gateway_->GetTextData(ctx, checkUUID, metric, start, end);
}

lumbra::PromQLAnswer LumbraViews::GetPromQLInstantQuery(const request::Context& ctx,
                                                        const lumbra::PromQLInstantQuery* q) {
  return gateway_->GetPromQLInstantQuery(ctx, q);
}
lumbra::PromQLAnswer LumbraViews::GetPromQLRangeQuery(const request::Context& ctx, const lumbra::PromQLRangeQuery* q) {
  return gateway_->GetPromQLRangeQuery(ctx, q);
}
lumbra::PromQLAnswer LumbraViews::GetPromQLSeriesQuery(const request::Context& ctx,
                                                       const lumbra::PromQLSeriesQuery* q) {
  return gateway_->GetPromQLSeriesQuery(ctx, q);
}
lumbra::PromQLAnswer LumbraViews::GetPromQLLabelQuery(const request::Context& ctx, const lumbra::PromQLLabelQuery* q) {
  return gateway_->GetPromQLLabelQuery(ctx, q);
}
lumbra::PromQLAnswer LumbraViews::GetPromQLLabelValuesQuery(const request::Context& ctx, std::string_view label,
                                                            const lumbra::PromQLLabelQuery* q) {
  return gateway_->GetPromQLLabelValuesQuery(ctx, label, q);
}
lumbra::PromQLAnswer LumbraViews::GetPromQLMetadataQuery(const request::Context& ctx,
                                                         const lumbra::PromQLMetadataQuery* q) {
  return gateway_->GetPromQLMetadataQuery(ctx, q);
}

errors::Result<std::int64_t> LumbraViews::UpdateCheckTags(const request::Context& ctx, std::string_view checkUUID,
                                                          const std::vector<std::string>& tags) {
  return gateway_->UpdateCheckTags(ctx, checkUUID, tags);
}

// The view takes the options by reference while the gateway wants a pointer, hence the address: it
// is never null and points at the caller's own object, not a copy.
errors::Result<tolvarkit::FindTagsResult> LumbraViews::FindTags(const request::Context& ctx, std::int32_t accountID,
                                                                std::string_view query,
                                                                const tolvarkit::FindTagsOptions& options) {
  return gateway_->FindTags(ctx, accountID, query, &options);
}

// The server's logger, telemetry, cache and SQL handle are read at the time of this call, so they
// must be set up before it. The object made must stay a LumbraViews although the return type names
// one base, because the other views are found by casting from it.
std::shared_ptr<LumbraGateway> NewLumbraViews(Server& s) {
  return std::make_shared<LumbraViews>(lumbra::NewClient(s.Log(), s.Tel(), s.Cache(), lumbra::NarrowSQL(s.SQL())));
}

}  // namespace dravik::server
