// The binary fetch and the NNT block-store write.
#include <fmt/format.h>

#include "tolvarkit/client.h"
#include "tolvarkit/fetch/records.h"
#include "tolvarkit/further.h"
#include "tolvarkit/nntbs/records.h"

namespace tolvarkit {

// Packs a record into a FlatBuffer, posts it to one node and decodes the reply: a fetch yields a
// DF4 record, a block-store merge just a status. Null records are rejected before a builder is
// touched. The request body is a view into the builder's memory, so the builder must stay alive
// and unchanged until the request returns. The methods without a context argument pass a
// default-constructed one.
Result<fetch::DF4T> TolvarClient::FetchValuesFbContext(const Context& ctx, const NodePtr& node,
                                                       const fetch::FetchT* query) {
  if (!node) return Fail("unable to get active node");
  if (!query) return Fail("invalid fetch query: null");
  flatbuffers::FlatBufferBuilder builder(8192);
  builder.Finish(fetch::FetchPack(builder, query));
  const std::string_view bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  Headers headers;
  SetHeader(headers, "Content-Type", "x-lumbra-fetch-flatbuffer");
  SetHeader(headers, "Accept", "x-lumbra-df4-flatbuffer");
  RequestResult r = DoRequestContext(ctx, node, "POST", "/fetch", bytes, &headers);
  if (r.Err) return Fail(*r.Err);
  return fetch::UnPackDF4Buffer(r.Body);
}

Result<fetch::DF4T> TolvarClient::FetchValuesFb(const NodePtr& node, const fetch::FetchT* query) {
  return FetchValuesFbContext(Context(), node, query);
}

Status TolvarClient::WriteNNTBSFlatbufferContext(const Context& ctx, const nntbs::NNTMergeT* merge,
                                                 flatbuffers::FlatBufferBuilder* builder, const Nodes& nodes) {
  if (!merge) return Fail("NNTBS merge data must not be null");
  NodePtr node;
  // A non-null first entry wins outright. Later entries are never looked at, so {null, B} falls
  // through to the lookup below and B is not used.
  if (!nodes.empty() && nodes.front()) {
    node = nodes.front();
  } else if (merge->Ops && !merge->Ops->empty()) {
    // The first operation stands for the whole merge: its metric's node IDs are offered to
    // GetActiveNode, and later operations have no say.
    const auto& first = merge->Ops->front();
    if (first.Metric && first.Metric->MetricLocator) {
      const auto& locator = *first.Metric->MetricLocator;
      const std::string uuid = locator.CheckUuid ? std::string(locator.CheckUuid->begin(), locator.CheckUuid->end())
                                                 : std::string();
      node = GetActiveNode({FindMetricNodeIDs(uuid, locator.MetricName)});
    }
  }
  if (!node) return Fail("unable to get active node");
  // Declared outside the branch because builder, and later the byte view, point into it until the
  // function ends.
  std::optional<flatbuffers::FlatBufferBuilder> own;
  if (builder) {
    // Whatever the caller's builder held is discarded here; after the call it holds this merge.
    builder->Clear();
  } else {
    builder = &own.emplace(1024);
  }
  builder->Finish(nntbs::NNTMergePack(*builder, merge), nntbs::kMergeIdentifier);
  const std::string_view bytes(reinterpret_cast<const char*>(builder->GetBufferPointer()), builder->GetSize());
  Headers headers;
  SetHeader(headers, "Content-Type", nntbs::kMergeMediaType);
  RequestResult r = DoRequestContext(ctx, node, "POST", "/nntbs", bytes, &headers);
  if (r.Err) return Fail(*r.Err);
  auto put = decodeLumbraPutResponse(r.Body);
  if (!put) return Fail(Error::Wrap("unable to decode Lumbra response", put.error()));
  // A merge counts as one record however many operations it carries, so Records 1 with Updated 0
  // is a failure even though the request itself went through.
  if (put->Errors != 0 || put->Misdirected != 0 || put->Records != 1 || put->Updated != 1) {
    return Fail("failed to write nntbs data: " + PutResponseText(*put));
  }
  return {};
}

Status TolvarClient::WriteNNTBSFlatbuffer(const nntbs::NNTMergeT* merge, flatbuffers::FlatBufferBuilder* builder,
                                          const Nodes& nodes) {
  return WriteNNTBSFlatbufferContext(Context(), merge, builder, nodes);
}

}  // namespace tolvarkit
