// The client of one cluster of time-series database nodes: discovery and health of the nodes, the
// cluster's topology, and the request execution through which every operation reaches a node.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "request/context.h"
#include "tolvarkit/config.h"
#include "tolvarkit/documents.h"
#include "tolvarkit/error.h"
#include "tolvarkit/further.h"
#include "tolvarkit/http.h"
#include "tolvarkit/node.h"
#include "tolvarkit/promql.h"
#include "tolvarkit/tags.h"
#include "tolvarkit/topology.h"
#include "tolvarkit/values.h"

namespace flatbuffers {
// Declared here and not included, since this header uses the builder through pointers alone. Code
// that creates one needs the FlatBuffers header itself.
class FlatBufferBuilder;
}

namespace tolvarkit::fetch {
// Enough for declaring functions that take or return these types; a caller of FetchValuesFb needs
// the full definition of DF4T to use its result.
struct FetchT;
struct DF4T;
}  // namespace tolvarkit::fetch
namespace tolvarkit::nntbs {
struct NNTMergeT;
}
namespace tolvarkit::tavo {
struct MetricListT;
}

namespace tolvarkit {

// DF4Response and the two query types stay incomplete in this header too, so their definitions
// have to be included where a query is filled in or an answer is read.
struct DF4Response;
struct ZELKQuery;
struct FetchQuery;
// The two discovery helpers are defined in the client's source file; private methods pass them
// around by shared pointer.
struct firstNodeSignal;
struct probeResults;

using Context = dravik::request::Context;

// Called with every outgoing request just before it is sent; may edit it; an error stops it.
using RequestFunc = std::function<std::optional<Error>(HTTPRequest&)>;

// What a request gives back: the answer's body and headers, and the error of the last attempt,
// which a failed answer carries beside its body.
struct RequestResult {
  // May be filled even when Err is set, so read Err first and treat the body as the explanation of
  // the failure.
  std::string Body;
  Headers Header;
  // Stays 0 unless an answer supplies a status.
  int Status = 0;
  std::optional<Error> Err;
  bool HasAnswer = false;  // an answer (of any status) came back with the error
};

// Has to be owned by a shared_ptr, which NewClient takes care of: the background probes call
// shared_from_this to keep the client alive while they run. Discovery can go on after NewClient
// returns, so the node lists may still grow while callers already use the client, and shared state
// has to be reached under mu_.
class TolvarClient : public std::enable_shared_from_this<TolvarClient> {
 public:
  // A key type: make_shared needs a public constructor, and this parameter limits its use to code
  // that can see the definition.
  struct Private;
  TolvarClient(Private, const Config& config, std::shared_ptr<Logger> log);

  // Settings, read and replaced under the client's lock.
  std::int64_t Retries() const;
  std::int64_t ConnectRetries() const;
  // Stored as given, with no range check, and separate from the connection retries below.
  void SetRetries(std::int64_t retries);
  void SetConnectRetries(std::int64_t retries);
  // Replaces the hook in force. A new client has none, because the member starts as an empty
  // function.
  void SetRequestFunc(RequestFunc hook);
  // Changes the stored interval and does not start a watcher; that takes a call of WatchAndUpdate.
  void SetWatchInterval(std::chrono::nanoseconds interval);
  // A null logger switches logging off, since the Log methods below test for one before they
  // format.
  void SetLog(std::shared_ptr<Logger> log);
  // Test seams: the HTTP client and the clock (nanoseconds since the Unix epoch) that node choice
  // reads.
  void SetHTTPClient(std::shared_ptr<httpClient> client);
  // The function must not be empty, because now() calls it without a test. It runs outside the
  // client's lock and possibly on several threads at once, so it has to do its own locking if it
  // keeps state.
  void SetClock(std::function<std::int64_t()> nowNanos);

  // The four Log methods work alike. The format string is checked against its arguments at compile
  // time, and text is built only when a logger is set. Fetching the logger takes mu_ in shared
  // mode, so none of them may be called by a thread that holds mu_ exclusively.
  template <class... A>
  void LogDebugf(fmt::format_string<A...> format, A&&... args) const {
    if (auto l = logger()) l->Debugf(fmt::format(format, std::forward<A>(args)...));
  }
  // Text made at run time goes in as an argument to "{}", as discover does with error texts; that
  // way braces inside it are not read as placeholders.
  template <class... A>
  void LogErrorf(fmt::format_string<A...> format, A&&... args) const {
    if (auto l = logger()) l->Errorf(fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void LogInfof(fmt::format_string<A...> format, A&&... args) const {
    if (auto l = logger()) l->Infof(fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void LogWarnf(fmt::format_string<A...> format, A&&... args) const {
    if (auto l = logger()) l->Warnf(fmt::format(format, std::forward<A>(args)...));
  }

  // Node documents.
  Result<Stats> GetStatsContext(const Context& ctx, const Nodes& nodes = {});
  // As elsewhere in this class, the form without "Context" takes the same arguments except for the
  // context, so it gives the caller no means to cancel the call.
  Result<Stats> GetStats(const Nodes& nodes = {});
  // Asks the one node it is given. The probes use it on a node that has not been added to the
  // client yet, so it must not depend on the node being in either list.
  Result<Stats> GetStatsNodeContext(const Context& ctx, const NodePtr& node);
  Result<Gossip> GetGossipInfoContext(const Context& ctx, const Nodes& nodes = {});
  Result<Gossip> GetGossipInfo(const Nodes& nodes = {});
  Result<NodeState> GetNodeStateContext(const Context& ctx, const Nodes& nodes = {});
  Result<NodeState> GetNodeState(const Nodes& nodes = {});

  // Node lists.
  Nodes ListActiveNodes() const;
  // Returned by value: a later change of the client's lists does not alter the list a caller
  // holds, though the nodes in it are shared.
  Nodes ListInactiveNodes() const;
  // Discovery calls this for nodes that answered and for nodes that gave no status; being added
  // therefore does not mean being active.
  void AddNodes(const Nodes& nodes);
  // Discovery calls this right after AddNodes for the same node, so keep that order when bringing
  // in a new one.
  void ActivateNodes(const Nodes& nodes);
  void DeactivateNodes(const Nodes& nodes);
  // Starts the node watcher, which runs until the context ends; no watcher without an interval.
  void WatchAndUpdate(const Context& ctx);

  // The first active node of the first listed identity that has one, else a pseudo-random one.
  NodePtr GetActiveNode(std::initializer_list<std::vector<std::string>> ids = {}) const;
  // For lists built at run time; the overload above lets a caller write the identities in braces
  // or leave them out.
  NodePtr GetActiveNode(const std::vector<std::vector<std::string>>& ids) const;

  // Request execution: passes over the node and the other active nodes.
  RequestResult DoRequestContext(const Context& ctx, const NodePtr& node, std::string_view method,
                                 std::string_view path, std::optional<std::string_view> body = std::nullopt,
                                 const Headers* headers = nullptr);
  // An absent body and an empty one are different arguments here. The body is a view and the
  // headers are a pointer, so both must stay valid until the call returns.
  RequestResult DoRequest(const NodePtr& node, std::string_view method, std::string_view path,
                          std::optional<std::string_view> body = std::nullopt, const Headers* headers = nullptr);

  // Topology.
  Result<std::shared_ptr<const tolvarkit::Topology>> GetTopologyInfoContext(const Context& ctx, const Nodes& nodes = {});
  // The topology is shared as const, so several threads can read one without locking and nobody
  // can alter what others hold.
  Result<std::shared_ptr<const tolvarkit::Topology>> GetTopologyInfo(const Nodes& nodes = {});
  // The owners of a metric on the client's topology; empty without one.
  std::vector<std::string> FindMetricNodeIDs(std::string_view checkUUID, std::string_view metric);
  // Takes exactly one node, while LoadTopology below takes a node list that may be left out.
  Status LoadTopologyContext(const Context& ctx, std::string_view hash, const tolvarkit::Topology& topology,
                             const NodePtr& node);
  Status LoadTopology(std::string_view hash, const tolvarkit::Topology& topology, const Nodes& nodes = {});
  // Activation is a call of its own and takes only the hash, not the topology, which goes to a
  // node through LoadTopologyContext.
  Status ActivateTopologyContext(const Context& ctx, std::string_view hash, const NodePtr& node);
  Status ActivateTopology(std::string_view hash, const NodePtr& node);
  // Discovery sets this from the first node it activates, before NewClient returns, so the caller
  // of a new client gets that node's value. It is a copy and does not follow later changes.
  std::string CurrentTopology() const;

  // ZELK queries and fetches, answered in the DF4 form.
  Result<DF4Response> GetZELKQueryContext(const Context& ctx, ZELKQuery* query, const Nodes& nodes = {});
  // The query is not const, unlike that of FetchValues, so a call may change it. Do not share one
  // query between concurrent calls.
  Result<DF4Response> GetZELKQuery(ZELKQuery* query, const Nodes& nodes = {});
  // The query is passed as a pointer to const, so the caller's object can be used again for the
  // next fetch.
  Result<DF4Response> FetchValuesContext(const Context& ctx, const FetchQuery* query, const Nodes& nodes = {});
  Result<DF4Response> FetchValues(const FetchQuery* query, const Nodes& nodes = {});

  // Tag searches and check tags.
  Result<FindTagsResult> FindTagsContext(const Context& ctx, std::int64_t accountID, std::string_view query,
                                         const FindTagsOptions* options = nullptr, const Nodes& nodes = {});
  // Options may be left out by passing null. Nodes come last, so naming a node means passing the
  // options argument as well.
  Result<FindTagsResult> FindTags(std::int64_t accountID, std::string_view query,
                                  const FindTagsOptions* options = nullptr, const Nodes& nodes = {});
  Result<std::vector<std::string>> FindTagCatsContext(const Context& ctx, std::int64_t accountID,
                                                      std::string_view query, const Nodes& nodes = {});
  Result<std::vector<std::string>> FindTagCats(std::int64_t accountID, std::string_view query, const Nodes& nodes = {});
  // The query comes before the category. Both are string views, so swapping them compiles without
  // a warning.
  Result<std::vector<std::string>> FindTagValsContext(const Context& ctx, std::int64_t accountID,
                                                      std::string_view query, std::string_view category,
                                                      const Nodes& nodes = {});
  Result<std::vector<std::string>> FindTagVals(std::int64_t accountID, std::string_view query,
                                               std::string_view category, const Nodes& nodes = {});
  Result<CheckTags> GetCheckTagsContext(const Context& ctx, std::string_view uuid, const Nodes& nodes = {});
  Result<CheckTags> GetCheckTags(std::string_view uuid, const Nodes& nodes = {});
  // Gives success or an error and no count, unlike UpdateCheckTags.
  Status DeleteCheckTagsContext(const Context& ctx, std::string_view uuid, const Nodes& nodes = {});
  Status DeleteCheckTags(std::string_view uuid, const Nodes& nodes = {});
  // Replaces the check's tags; gives the number of tags added and removed.
  Result<std::int64_t> UpdateCheckTagsContext(const Context& ctx, std::string_view uuid,
                                              const std::vector<std::string>& tags, const Nodes& nodes = {});
  // The vector is the full set of tags the check should have afterwards, not a list of additions.
  Result<std::int64_t> UpdateCheckTags(std::string_view uuid, const std::vector<std::string>& tags,
                                       const Nodes& nodes = {});

  // Stored values of one stream.
  Result<std::vector<RollupValue>> ReadRollupValuesContext(const Context& ctx, std::string_view uuid,
                                                           std::string_view metric, std::chrono::nanoseconds period,
                                                           ValueTime start, ValueTime end, std::string_view dataType,
                                                           const Nodes& nodes = {});
  // Here the stream comes first and the time range after the period; the NNT and numeric reads
  // further down start with the range. The period is a duration type, so callers can write any
  // chrono unit that converts to nanoseconds.
  Result<std::vector<RollupValue>> ReadRollupValues(std::string_view uuid, std::string_view metric,
                                                    std::chrono::nanoseconds period, ValueTime start, ValueTime end,
                                                    std::string_view dataType, const Nodes& nodes = {});
  // Needs no data type, in contrast to ReadRollupValues, and has its own result type,
  // RollupAllValue.
  Result<std::vector<RollupAllValue>> ReadRollupAllValuesContext(const Context& ctx, std::string_view uuid,
                                                                 std::string_view metric,
                                                                 std::chrono::nanoseconds period, ValueTime start,
                                                                 ValueTime end, const Nodes& nodes = {});
  Result<std::vector<RollupAllValue>> ReadRollupAllValues(std::string_view uuid, std::string_view metric,
                                                          std::chrono::nanoseconds period, ValueTime start,
                                                          ValueTime end, const Nodes& nodes = {});
  Result<std::vector<HistogramValue>> ReadHistogramValuesContext(const Context& ctx, std::string_view uuid,
                                                                 std::string_view metric,
                                                                 std::chrono::nanoseconds period, ValueTime start,
                                                                 ValueTime end, const Nodes& nodes = {});
  Result<std::vector<HistogramValue>> ReadHistogramValues(std::string_view uuid, std::string_view metric,
                                                          std::chrono::nanoseconds period, ValueTime start,
                                                          ValueTime end, const Nodes& nodes = {});
  // Text is read by time range alone; there is no period to choose.
  Result<std::vector<TextValue>> ReadTextValuesContext(const Context& ctx, std::string_view uuid,
                                                       std::string_view metric, ValueTime start, ValueTime end,
                                                       const Nodes& nodes = {});
  Result<std::vector<TextValue>> ReadTextValues(std::string_view uuid, std::string_view metric, ValueTime start,
                                                ValueTime end, const Nodes& nodes = {});
  // One status covers the whole vector, so an error does not say which element caused it.
  Status WriteHistogramContext(const Context& ctx, const std::vector<HistogramData>& data, const Nodes& nodes = {});
  Status WriteHistogram(const std::vector<HistogramData>& data, const Nodes& nodes = {});
  Status WriteTextContext(const Context& ctx, const std::vector<TextData>& data, const Nodes& nodes = {});
  Status WriteText(const std::vector<TextData>& data, const Nodes& nodes = {});

  // PromQL-style queries. A failed query gives its error response beside the PromQLError.
  PromQLResult PromQLInstantQueryContext(const Context& ctx, const tolvarkit::PromQLInstantQuery* query, const Nodes& nodes = {});
  // The method has the same name as its query type and hides it inside the class, which is why the
  // type is written with tolvarkit:: here. The same holds for the other PromQL queries; dropping
  // the qualifier breaks the build.
  PromQLResult PromQLInstantQuery(const tolvarkit::PromQLInstantQuery* query, const Nodes& nodes = {});
  PromQLResult PromQLRangeQueryContext(const Context& ctx, const tolvarkit::PromQLRangeQuery* query,
                                       const Nodes& nodes = {});
  PromQLResult PromQLRangeQuery(const tolvarkit::PromQLRangeQuery* query, const Nodes& nodes = {});
  PromQLResult PromQLSeriesQueryContext(const Context& ctx, const tolvarkit::PromQLSeriesQuery* query,
                                        const Nodes& nodes = {});
  PromQLResult PromQLSeriesQuery(const tolvarkit::PromQLSeriesQuery* query, const Nodes& nodes = {});
  PromQLResult PromQLLabelQueryContext(const Context& ctx, const tolvarkit::PromQLLabelQuery* query,
                                       const Nodes& nodes = {});
  PromQLResult PromQLLabelQuery(const tolvarkit::PromQLLabelQuery* query, const Nodes& nodes = {});
  // Shares the query type of PromQLLabelQuery; the label whose values are wanted is a separate
  // argument in front of it.
  PromQLResult PromQLLabelValuesQueryContext(const Context& ctx, std::string_view label,
                                             const tolvarkit::PromQLLabelQuery* query, const Nodes& nodes = {});
  PromQLResult PromQLLabelValuesQuery(std::string_view label, const tolvarkit::PromQLLabelQuery* query,
                                      const Nodes& nodes = {});
  PromQLResult PromQLMetadataQueryContext(const Context& ctx, const tolvarkit::PromQLMetadataQuery* query,
                                          const Nodes& nodes = {});
  PromQLResult PromQLMetadataQuery(const tolvarkit::PromQLMetadataQuery* query, const Nodes& nodes = {});

  // Further operations of the database's interface.
  Result<LumbraPutResponse> RebuildActivityContext(const Context& ctx, const NodePtr& node,
                                                   const std::vector<RebuildActivityRequest>& requests);
  // The node has no default: the caller decides where the rebuild is sent.
  Result<LumbraPutResponse> RebuildActivity(const NodePtr& node, const std::vector<RebuildActivityRequest>& requests);
  Result<std::vector<GraphiteMetric>> GraphiteFindMetricsContext(const Context& ctx, std::int64_t accountID,
                                                                 std::string_view prefix, std::string_view query,
                                                                 const GraphiteOptions* options = nullptr,
                                                                 const Nodes& nodes = {});
  // The prefix stands before the query, and as both are string views the compiler cannot catch a
  // swap. The same order applies to GraphiteFindTags.
  Result<std::vector<GraphiteMetric>> GraphiteFindMetrics(std::int64_t accountID, std::string_view prefix,
                                                          std::string_view query,
                                                          const GraphiteOptions* options = nullptr,
                                                          const Nodes& nodes = {});
  Result<std::vector<GraphiteMetric>> GraphiteFindTagsContext(const Context& ctx, std::int64_t accountID,
                                                              std::string_view prefix, std::string_view query,
                                                              const GraphiteOptions* options = nullptr,
                                                              const Nodes& nodes = {});
  Result<std::vector<GraphiteMetric>> GraphiteFindTags(std::int64_t accountID, std::string_view prefix,
                                                       std::string_view query, const GraphiteOptions* options = nullptr,
                                                       const Nodes& nodes = {});
  // The lookup has no default and must be passed, while the options after it may be null.
  Result<GraphiteDatapoints> GraphiteGetDatapointsContext(const Context& ctx, std::int64_t accountID,
                                                          std::string_view prefix, const GraphiteLookup* lookup,
                                                          const GraphiteOptions* options = nullptr,
                                                          const Nodes& nodes = {});
  Result<GraphiteDatapoints> GraphiteGetDatapoints(std::int64_t accountID, std::string_view prefix,
                                                   const GraphiteLookup* lookup,
                                                   const GraphiteOptions* options = nullptr, const Nodes& nodes = {});
  // Without a node list the owners come from the client's topology; with one, from its first node.
  Result<std::vector<TopologyNode>> LocateMetricContext(const Context& ctx, std::string_view uuid,
                                                        std::string_view metric, const Nodes* nodes = nullptr);
  // The list is a pointer here and not a defaulted reference, so that giving no list can be told
  // apart from giving one.
  Result<std::vector<TopologyNode>> LocateMetric(std::string_view uuid, std::string_view metric,
                                                 const Nodes* nodes = nullptr);
  // Takes the node to ask directly, so the caller picks it and the client's own topology is not an
  // argument.
  Result<std::vector<TopologyNode>> LocateMetricRemoteContext(const Context& ctx, std::string_view uuid,
                                                              std::string_view metric, const NodePtr& node);
  Result<std::vector<TopologyNode>> LocateMetricRemote(std::string_view uuid, std::string_view metric,
                                                       const NodePtr& node);
  Result<LuaExtensions> GetLuaExtensionsContext(const Context& ctx, const Nodes& nodes = {});
  Result<LuaExtensions> GetLuaExtensions(const Nodes& nodes = {});
  // An ordered_json keeps object keys in the order in which they were inserted, where nlohmann's
  // plain json sorts them. The document is shared as const, so copy it before making changes.
  Result<std::shared_ptr<const nlohmann::ordered_json>> ExecLuaExtensionContext(const Context& ctx,
                                                                                std::string_view name,
                                                                                const std::vector<ExtParam>& params,
                                                                                const Nodes& nodes = {});
  Result<std::shared_ptr<const nlohmann::ordered_json>> ExecLuaExtension(std::string_view name,
                                                                         const std::vector<ExtParam>& params,
                                                                         const Nodes& nodes = {});
  Status WriteNNTContext(const Context& ctx, const std::vector<NNTData>& data, const Nodes& nodes = {});
  Status WriteNNT(const std::vector<NNTData>& data, const Nodes& nodes = {});
  Status WriteNumericContext(const Context& ctx, const std::vector<NumericWrite>& data, const Nodes& nodes = {});
  Status WriteNumeric(const std::vector<NumericWrite>& data, const Nodes& nodes = {});
  Result<std::vector<NNTValue>> ReadNNTValuesContext(const Context& ctx, ValueTime start, ValueTime end,
                                                     std::int64_t period, std::string_view type, std::string_view id,
                                                     std::string_view metric, const Nodes& nodes = {});
  // Three string views follow one another as type, id and metric, so check their order at each
  // call. The period is a bare integer, and the type system does not guard its unit as it does for
  // the rollup reads.
  Result<std::vector<NNTValue>> ReadNNTValues(ValueTime start, ValueTime end, std::int64_t period,
                                              std::string_view type, std::string_view id, std::string_view metric,
                                              const Nodes& nodes = {});
  // Leaves out the type argument, which moves id to the place type has in ReadNNTValues; take care
  // when turning one call into the other.
  Result<std::vector<NNTAllValue>> ReadNNTAllValuesContext(const Context& ctx, ValueTime start, ValueTime end,
                                                           std::int64_t period, std::string_view id,
                                                           std::string_view metric, const Nodes& nodes = {});
  Result<std::vector<NNTAllValue>> ReadNNTAllValues(ValueTime start, ValueTime end, std::int64_t period,
                                                    std::string_view id, std::string_view metric,
                                                    const Nodes& nodes = {});
  // Takes its arguments in the same order as ReadNNTValuesContext and differs in the value type it
  // returns.
  Result<std::vector<NumericValue>> ReadNumericValuesContext(const Context& ctx, ValueTime start, ValueTime end,
                                                             std::int64_t period, std::string_view type,
                                                             std::string_view id, std::string_view metric,
                                                             const Nodes& nodes = {});
  Result<std::vector<NumericValue>> ReadNumericValues(ValueTime start, ValueTime end, std::int64_t period,
                                                      std::string_view type, std::string_view id,
                                                      std::string_view metric, const Nodes& nodes = {});
  Result<std::vector<NumericAllValue>> ReadNumericAllValuesContext(const Context& ctx, ValueTime start, ValueTime end,
                                                                   std::int64_t period, std::string_view id,
                                                                   std::string_view metric, const Nodes& nodes = {});
  Result<std::vector<NumericAllValue>> ReadNumericAllValues(ValueTime start, ValueTime end, std::int64_t period,
                                                            std::string_view id, std::string_view metric,
                                                            const Nodes& nodes = {});
  // Raw values come without a period, and the stream is given as uuid and metric after the time
  // range.
  Result<std::vector<RawNumericValue>> ReadRawNumericValuesContext(const Context& ctx, ValueTime start, ValueTime end,
                                                                   std::string_view uuid, std::string_view metric,
                                                                   const Nodes& nodes = {});
  Result<std::vector<RawNumericValue>> ReadRawNumericValues(ValueTime start, ValueTime end, std::string_view uuid,
                                                            std::string_view metric, const Nodes& nodes = {});
  Result<LumbraPutResponse> WriteRawContext(const Context& ctx, std::string_view body, bool flatbuffer,
                                            std::uint64_t datapoints, const Nodes& nodes = {});
  // The body is already encoded. The caller states whether it is a flatbuffer and how many data
  // points it holds, and has to keep both in line with the bytes.
  Result<LumbraPutResponse> WriteRaw(std::string_view body, bool flatbuffer, std::uint64_t datapoints,
                                     const Nodes& nodes = {});
  // Packs the list into the builder (reset first) or a new one, and posts it as a raw write.
  Result<LumbraPutResponse> WriteRawMetricListContext(const Context& ctx, const tavo::MetricListT* list,
                                                      flatbuffers::FlatBufferBuilder* builder = nullptr,
                                                      const Nodes& nodes = {});
  // The builder stays the caller's. Passing the same one again lets its memory be reused, but
  // anything finished in it before is lost at the reset, so take such data out first.
  Result<LumbraPutResponse> WriteRawMetricList(const tavo::MetricListT* list,
                                               flatbuffers::FlatBufferBuilder* builder = nullptr,
                                               const Nodes& nodes = {});

  // The binary fetch and the NNT block-store write.
  Result<fetch::DF4T> FetchValuesFbContext(const Context& ctx, const NodePtr& node, const fetch::FetchT* query);
  // Needs an explicit node, unlike FetchValues, whose node list may be left empty.
  Result<fetch::DF4T> FetchValuesFb(const NodePtr& node, const fetch::FetchT* query);
  Status WriteNNTBSFlatbufferContext(const Context& ctx, const nntbs::NNTMergeT* merge,
                                     flatbuffers::FlatBufferBuilder* builder = nullptr, const Nodes& nodes = {});
  // The builder is optional here as well; the merge is read through a pointer to const.
  Status WriteNNTBSFlatbuffer(const nntbs::NNTMergeT* merge, flatbuffers::FlatBufferBuilder* builder = nullptr,
                              const Nodes& nodes = {});

  // One attempt at exactly this node.
  struct Attempt {
    std::string Body;
    Headers Header;
    int Status = 0;
    // Has to be read together with answered: an error with no answer head means no status arrived
    // at all, while an error after one can come with a status and body.
    std::optional<Error> Err;
    bool answered = false;  // an answer head arrived
  };
  // Named with an underscore because do is a keyword. It makes a single attempt and takes the
  // trace ID ready-made; passing over several nodes is the business of DoRequestContext.
  Attempt do_(const Context& ctx, const NodePtr& node, std::string_view method, std::string_view url,
              const Headers* headers, std::optional<std::string_view> body, std::string_view traceID);

  // The cached compiled topology, or the first one an active node gives; null when none does.
  // (Declared after every use of the type's name in this class, which it hides.)
  std::shared_ptr<const tolvarkit::Topology> Topology();

  // The health test of the watcher.
  bool isNodeActive(const Context& ctx, const NodePtr& node);
  // Learns one node of the topology.
  void populateNodeInfo(const Context& ctx, const std::string& hash, const TopologyNode& tnode);

 private:
  // Lets NewClient start the private discover on its background thread.
  friend Result<std::shared_ptr<TolvarClient>> NewClient(const Context&, Config&,
                                                         std::initializer_list<std::shared_ptr<Logger>>);
  // Gives a shared pointer, so a logger being used survives a SetLog on another thread.
  std::shared_ptr<Logger> logger() const;
  // Nanoseconds from the replaceable clock, so time-based choices can be tested without waiting.
  std::int64_t now() const;
  NodePtr chooseNode(const Nodes& nodes, const std::vector<std::string>& owners = {}) const;
  NodePtr metricNode(const Nodes& nodes, std::string_view uuid, std::string_view metric);
  // The first given node, else (when there is a first item) the owner of the first item's metric.
  NodePtr firstItemNode(const Nodes& nodes, std::string_view id, std::string_view metric, bool any);
  // Takes a ZELK query, so each PromQL call has to be put into that form before it gets here.
  PromQLResult promQLExchange(const Context& ctx, const NodePtr& node, ZELKQuery& query);
  Status writeValues(const Context& ctx, std::string_view path, std::string_view what, const std::vector<NNTData>& data,
                     const Nodes& nodes);
  // The metrics or tags (`what`) of a graphite prefix that match the query.
  Result<std::vector<GraphiteMetric>> graphiteFind(const Context& ctx, std::int64_t accountID, std::string_view prefix,
                                                   std::string_view what, std::string_view query,
                                                   const GraphiteOptions* options, const Nodes& nodes);
  // The body of a stream's NNT or numeric read; `kind` is a value type or "all".
  Result<std::string> readSeries(const Context& ctx, ValueTime start, ValueTime end, std::int64_t period,
                                 std::string_view kind, std::string_view id, std::string_view metric,
                                 const Nodes& nodes);
  // Compares the host exactly as the URL parser fills it in, so a deny entry written in another
  // case does not match. Takes mu_ itself.
  bool deniedHost(const URL& url) const;
  std::string traceIDOf(const Context& ctx) const;
  void watchPass(const Context& ctx);
  void watchTopology(const Context& ctx);
  // Runs on a detached thread. The servers are passed by value and the signal by shared pointer,
  // since NewClient may have returned or given up before this ends.
  void discover(const Context& discovery, std::vector<std::string> servers, std::shared_ptr<firstNodeSignal> signal);
  // Runs once per configured server, each on its own thread, and hands its outcome to discover
  // through results instead of returning it.
  void probe(const Context& discovery, const std::string& server, std::shared_ptr<probeResults> results);

  // Mutable so that const getters can lock it: shared for reading, exclusive for writing. It is
  // not recursive, so a method that holds it must not call one that locks it again, such as
  // logger(), now() or deniedHost().
  mutable std::shared_mutex mu_;
  // Shared ownership lets SetHTTPClient swap the client while a holder of the old one finishes
  // with it.
  std::shared_ptr<httpClient> c_;
  // Comes from the configuration after NewClient has put in its default, and has no setter.
  std::chrono::nanoseconds timeout_;
  std::int64_t retries_;
  std::int64_t connRetries_;
  Nodes activeNodes_;
  Nodes inactiveNodes_;
  std::vector<std::string> denyHosts_;
  std::chrono::nanoseconds watchInterval_;
  // May be null, which means no logging.
  std::shared_ptr<Logger> log_;
  RequestFunc request_;
  // This and the next are read from the environment once, at construction; later changes to the
  // variables have no effect on this client. Empty stands for unset as well as for set to nothing.
  std::string dumpRequests_;
  std::string traceRequests_;
  // A plain pointer taken from the configuration, so the key it points to must outlive the client.
  const dravik::request::Key<std::string>* ctxKeyTraceID_;
  std::string currentTopology_;
  // Null at first: discovery stores the text of the current topology but does not compile it, so
  // the text can be set while this is still empty.
  std::shared_ptr<const tolvarkit::Topology> currentTopologyCompiled_;
  // Starts as the system clock and is replaced through SetClock. Copy it under mu_ and call the
  // copy, as now() does.
  std::function<std::int64_t()> clock_;
};

// Builds a client, probes the configured servers in parallel and returns once the first of them
// is active; fails when none is before the context ends. Writes the defaulted time-outs back into
// the configuration. Only the first logger is used.
Result<std::shared_ptr<TolvarClient>> NewClient(const Context& ctx, Config& config,
                                                std::initializer_list<std::shared_ptr<Logger>> loggers = {});

}  // namespace tolvarkit
