// The gateway's views over the library's client and nodes.
#include "lumbra/client.h"
#include "tolvarkit/client.h"
#include "tolvarkit/df4.h"
#include "tolvarkit/zelk.h"

namespace dravik::lumbra {

namespace {

// Implements the gateway's client interface by handing each call to the library's client with its
// arguments as they came. Results keep the library's types and errors stay the library's; callers
// such as runPromQL turn them into the gateway's own. For PromQL queries this layer is reached
// only on a cache miss, so work added here would be skipped on a hit.
class libraryClient final : public TolvarClient {
 public:
  explicit libraryClient(std::shared_ptr<tolvarkit::TolvarClient> c) : c_(std::move(c)) {}

  void DeactivateNodes(const tolvarkit::Nodes& nodes) override { c_->DeactivateNodes(nodes); }
  // The query is passed as the pointer it came as, with no null test, so a caller has to turn a
  // missing query away first, as the gateway's interface promises for FetchData.
  Result<tolvarkit::DF4Response> FetchValuesContext(const Context& ctx, const tolvarkit::FetchQuery* query) override {
    return c_->FetchValuesContext(ctx, query);
  }
  Result<tolvarkit::FindTagsResult> FindTagsContext(const Context& ctx, std::int64_t accountID, std::string_view query,
                                                    const tolvarkit::FindTagsOptions* options) override {
    return c_->FindTagsContext(ctx, accountID, query, options);
  }
  Result<tolvarkit::CheckTags> GetCheckTagsContext(const Context& ctx, std::string_view uuid) override {
    return c_->GetCheckTagsContext(ctx, uuid);
  }
  // The one query record here taken through a pointer to non-const: the callee may write to it, so
  // hand in a record of the call's own rather than one that other code is reading.
  Result<tolvarkit::DF4Response> GetZELKQueryContext(const Context& ctx, tolvarkit::ZELKQuery* query) override {
    return c_->GetZELKQueryContext(ctx, query);
  }
  tolvarkit::Nodes ListActiveNodes() const override { return c_->ListActiveNodes(); }
  // A PromQLResult is not a choice between value and error: it may carry a response and an error
  // together. Both have to pass through untouched, because runPromQL reads them separately.
  tolvarkit::PromQLResult PromQLInstantQueryContext(const Context& ctx,
                                                    const tolvarkit::PromQLInstantQuery* query) override {
    return c_->PromQLInstantQueryContext(ctx, query);
  }
  tolvarkit::PromQLResult PromQLLabelQueryContext(const Context& ctx, const tolvarkit::PromQLLabelQuery* query) override {
    return c_->PromQLLabelQueryContext(ctx, query);
  }
  // The label travels as a view, so its characters must stay in place until the call returns.
  tolvarkit::PromQLResult PromQLLabelValuesQueryContext(const Context& ctx, std::string_view label,
                                                        const tolvarkit::PromQLLabelQuery* query) override {
    return c_->PromQLLabelValuesQueryContext(ctx, label, query);
  }
  tolvarkit::PromQLResult PromQLMetadataQueryContext(const Context& ctx,
                                                     const tolvarkit::PromQLMetadataQuery* query) override {
    return c_->PromQLMetadataQueryContext(ctx, query);
  }
  tolvarkit::PromQLResult PromQLRangeQueryContext(const Context& ctx, const tolvarkit::PromQLRangeQuery* query) override {
    return c_->PromQLRangeQueryContext(ctx, query);
  }
  tolvarkit::PromQLResult PromQLSeriesQueryContext(const Context& ctx, const tolvarkit::PromQLSeriesQuery* query) override {
    return c_->PromQLSeriesQueryContext(ctx, query);
  }
  Result<std::vector<tolvarkit::HistogramValue>> ReadHistogramValuesContext(const Context& ctx, std::string_view uuid,
                                                                            std::string_view metric,
                                                                            std::chrono::nanoseconds period,
                                                                            ValueTime start, ValueTime end) override {
    return c_->ReadHistogramValuesContext(ctx, uuid, metric, period, start, end);
  }
  Result<std::vector<tolvarkit::RollupAllValue>> ReadRollupAllValuesContext(const Context& ctx, std::string_view uuid,
                                                                            std::string_view metric,
                                                                            std::chrono::nanoseconds period,
                                                                            ValueTime start, ValueTime end) override {
    return c_->ReadRollupAllValuesContext(ctx, uuid, metric, period, start, end);
  }
  Result<std::vector<tolvarkit::RollupValue>> ReadRollupValuesContext(const Context& ctx, std::string_view uuid,
                                                                      std::string_view metric,
                                                                      std::chrono::nanoseconds period, ValueTime start,
                                                                      ValueTime end, std::string_view dataType) override {
    return c_->ReadRollupValuesContext(ctx, uuid, metric, period, start, end, dataType);
  }
  Result<std::vector<tolvarkit::TextValue>> ReadTextValuesContext(const Context& ctx, std::string_view uuid,
                                                                  std::string_view metric, ValueTime start,
                                                                  ValueTime end) override {
    return c_->ReadTextValuesContext(ctx, uuid, metric, start, end);
  }
  Result<std::int64_t> UpdateCheckTagsContext(const Context& ctx, std::string_view uuid,
                                              const std::vector<std::string>& tags) override {
    return c_->UpdateCheckTagsContext(ctx, uuid, tags);
  }
  void SetRequestFunc(RequestFunc hook) override { c_->SetRequestFunc(std::move(hook)); }
  void SetWatchInterval(std::chrono::nanoseconds interval) override { c_->SetWatchInterval(interval); }
  void WatchAndUpdate(const request::Context& ctx) override { c_->WatchAndUpdate(ctx); }

 private:
  // Shared with whoever else holds the client, and kept alive as long as this object. The methods
  // dereference it without a test, which relies on AdaptTolvarClient refusing to wrap an empty
  // pointer.
  std::shared_ptr<tolvarkit::TolvarClient> c_;
};

}  // namespace

std::shared_ptr<TolvarClient> AdaptTolvarClient(std::shared_ptr<tolvarkit::TolvarClient> client) {
  // An empty pointer comes back as an empty pointer, so the caller can still test for a missing
  // client; wrapped, it would look present and fail at the first forwarded call.
  if (!client) return nullptr;
  return std::make_shared<libraryClient>(std::move(client));
}

// Both getters ask the library's node at each call and keep nothing here in between, so two calls
// may differ if the node has changed meanwhile.
std::string LibraryNode::GetCurrentTopology() const { return node_->GetCurrentTopology(); }
tolvarkit::URL LibraryNode::GetURL() const { return node_->GetURL(); }

}  // namespace dravik::lumbra
