/*
 * Sends the client's less common operations to one fake node and checks the exact request that
 * arrives and how the answer is decoded. A test first sets a canned answer with Route, then calls
 * the client, then reads the newest matching request with last(), so the route must be in place
 * before the call. Setting a route again changes the answer for the calls that follow.
 * Deactivating the nodes brings out the errors for having no node to ask, and the node must be
 * activated again before a later call can succeed.
 */
#include <nlohmann/json.hpp>

#include "client_fixture.h"
#include "json/json.h"
#include "tolvarkit/fetch/records.h"
#include "tolvarkit/further.h"
#include "tolvarkit/nntbs/records.h"
#include "tolvarkit/tavo/records.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;
using dravik::fakes::LumbraAnswer;
using dravik::fakes::LumbraCluster;
using testing::ClientOf;

// Gives each test its own one-node cluster and client, so routes and deactivated nodes do not
// carry over from one test to the next.
class Further : public testing::SingleNodeClient {};

TEST_F(Further, ValueWritesAndReads) {
  node().Route("POST", "/write/", LumbraAnswer{200, {}, "", false});
  NNTData d;
  d.Metric = "m";
  d.ID = "c";
  d.Parts.Period = 60;
  // Seven different numbers, so that two fields swapped in the written JSON would show.
  d.Parts.Data = {NNTPartsData{1, 2, 3, 4, 5, 6, 7}};
  ASSERT_TRUE(client_->WriteNNT({d}));
  EXPECT_EQ(last("/write/nnt").Body,
            R"([{"count":0,"value":0,"derivative":0,"counter":0,"stddev":0,"derivative_stddev":0,"counter_stddev":0,)"
            R"("metric":"m","id":"c","offset":0,"parts":[60,[{"count":1,"value":2,"derivative":3,"counter":4,"stddev":5,)"
            R"("derivative_stddev":6,"counter_stddev":7}]]}])"
            "\n");
  // An empty list is still sent, as "[]", whereas WriteRawMetricList refuses one.
  ASSERT_TRUE(client_->WriteNumeric({}, client_->ListActiveNodes()));
  EXPECT_EQ(last("/write/numeric").Body, "[]\n");

  node().Route("GET", "/read/", LumbraAnswer{200, {}, "[[60,5],[120,7]]", false});
  // Times are cut to whole seconds in the path: 10700ms becomes 10 and 70200ms becomes 70. The
  // arguments "t" and "c" trade places there, and in the metric name the slash becomes %2F and the
  // space a plus sign.
  auto values = client_->ReadNNTValues(ValueTime(10700ms), ValueTime(70200ms), 60, "t", "c", "a/b c");
  ASSERT_TRUE(values) << values.error().Text();
  EXPECT_EQ(last("/read/").Target, "/read/10/70/60/c/t/a%2Fb+c");
  EXPECT_EQ((*values)[1], (NNTValue{ValueTime(120s), 7}));
  node().Route("GET", "/read/", LumbraAnswer{200, {}, "[[60,5.5]]", false});
  values = client_->ReadNumericValues(ValueTime(10s), ValueTime(70s), 60, "t", "c", "m");
  ASSERT_FALSE(values);
  EXPECT_TRUE(values.error().Text().starts_with("unable to decode Lumbra response: failed to deserialize numeric average response: "));

  // Covers the loose side of the decoder: the time 60.5 is cut to 60s, null leaves the counts at
  // their defaults, and the unknown key "x" is skipped. A fractional count, as in the 1.5 below,
  // is an error instead.
  node().Route("GET", "/read/", LumbraAnswer{200, {}, R"([[60.5,null],[120,{"count":3,"counter2":9,"x":"y"}]])", false});
  auto all = client_->ReadNNTAllValues(ValueTime(10s), ValueTime(70s), 60, "c", "m");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(last("/read/").Target, "/read/10/70/60/c/all/m");
  EXPECT_EQ((*all)[0], (NNTAllValue{ValueTime(60s)}));
  EXPECT_EQ((*all)[1].Count, 3);
  EXPECT_EQ((*all)[1].Counter2, 9);
  node().Route("GET", "/read/", LumbraAnswer{200, {}, R"([[60,{"count":1.5}]])", false});
  EXPECT_NE(client_->ReadNNTAllValues(ValueTime(10s), ValueTime(70s), 60, "c", "m").error().Text().find("failed to unmarshal value from tuple: "), std::string::npos);

  // Raw times arrive in milliseconds and are cut to the second, so 2999 reads as 2s. A tuple of
  // two strings yields a default value and does not fail the call.
  node().Route("GET", "/raw/", LumbraAnswer{200, {}, "[[2999,5.5],[\"x\",\"y\"]]", false});
  auto raw = client_->ReadRawNumericValues(ValueTime(1s), ValueTime(2500ms), "u", "m");
  ASSERT_TRUE(raw) << raw.error().Text();
  // A whole second is sent bare, as 1, while a fraction gets three decimals, as 2.500.
  EXPECT_EQ(last("/raw/").Target, "/raw/u/m?end_ts=2.500&start_ts=1");
  EXPECT_EQ((*raw)[0], (RawNumericValue{ValueTime(2s), 5.5}));
  EXPECT_EQ((*raw)[1], (RawNumericValue{}));

  client_->DeactivateNodes(client_->ListActiveNodes());
  // Drops the requests recorded so far, so the zero hits below speak for the refused write alone.
  node().ClearRequests();
  auto none = client_->WriteNNT({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unable to get active node");
  EXPECT_EQ(node().Hits(), 0u);
}

TEST_F(Further, GraphiteLuaAndLocation) {
  node().Route("GET", "/graphite/", LumbraAnswer{200, {}, R"([{"leaf":true,"name":"a.b","leaf_data":{"k":"v"}}])", false});
  // The limit travels in a request header and leaves the query string unchanged.
  GraphiteOptions options{25};
  auto metrics = client_->GraphiteFindMetrics(3, "a/b", "x y*", &options);
  ASSERT_TRUE(metrics) << metrics.error().Text();
  EXPECT_EQ(last("/graphite/").Target, "/graphite/3/a%2Fb/metrics/find?query=x+y%2A");
  EXPECT_EQ(last("/graphite/").Header("X-Tolvar-Advisory-Limit"), "25");
  EXPECT_EQ((*metrics)[0], (GraphiteMetric{true, "a.b", {{"k", "v"}}}));

  node().Route("POST", "/graphite/", LumbraAnswer{200, {}, R"({"from":1,"to":2,"step":1,"series":{"a":[1.5,null]}})", false});
  GraphiteLookup lookup{1, 2, {"a<"}};
  auto points = client_->GraphiteGetDatapoints(3, "p", &lookup);
  ASSERT_TRUE(points) << points.error().Text();
  EXPECT_EQ(last("/graphite/").Body, "{\"start\":1,\"end\":2,\"names\":[\"a\\u003c\"]}\n");
  EXPECT_EQ(last("/graphite/").Header("Content-Type"), "application/json");
  // A null point keeps its place as an empty optional, so positions in the series still line up
  // with its steps.
  EXPECT_EQ(points->Series["a"], (std::vector<std::optional<double>>{1.5, std::nullopt}));

  // Mixes well-formed and odd entries. The extension "x" is a plain string and keeps only its
  // name, the parameter "q" is an array and is dropped, and the alias 1 is not a string and
  // becomes an empty one, which leaves the list's length unchanged.
  node().Route("GET", "/extension/lua",
               LumbraAnswer{200, {}, R"({"x":"text","y":{"method":"GET","params":{"p":{"type":"int","alias_list":["a",1],"default":5},"q":[1]}}})", false});
  auto ext = client_->GetLuaExtensions();
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(ext->at("x").Name, "x");
  EXPECT_TRUE(ext->at("x").Method.empty());
  EXPECT_EQ(ext->at("y").Params.size(), 1u);
  EXPECT_EQ(ext->at("y").Params.at("p").AliasList, (std::vector<std::string>{"a", ""}));

  node().Route("GET", "/extension/lua/run", LumbraAnswer{200, {}, R"({"ok":true})", false});
  // Keys are sorted in the target, but the two values of "b" keep the order they were given in: 2,
  // then 3.
  ASSERT_TRUE(client_->ExecLuaExtension("run", {{"b", "2"}, {"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(last("/extension/lua/run").Target, "/extension/lua/run?a=1&b=2&b=3");
  ASSERT_TRUE(client_->ExecLuaExtension("run", {}));
  EXPECT_EQ(last("/extension/lua/run").Target, "/extension/lua/run");

  node().Route("GET", "/locate/xml/", LumbraAnswer{200, {}, cluster_.TopologyXML(), false});
  // An empty node list behind a non-null pointer still leads to a request, as the recorded target
  // shows.
  const Nodes none;
  auto remote = client_->LocateMetric("u", "m", &none);
  ASSERT_TRUE(remote) << remote.error().Text();
  EXPECT_EQ(remote->size(), 1u);
  EXPECT_EQ(last("/locate/").Target, "/locate/xml/u/m");
  auto local = client_->LocateMetric("u", "m");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->front().ID, cluster_.ID(0));
  client_->DeactivateNodes(client_->ListActiveNodes());
  EXPECT_EQ(client_->LocateMetricRemote("u", "m", nullptr).error().Text(), "no active nodes");
}

TEST_F(Further, RawWritesAndRebuild) {
  node().Route("POST", "/raw", LumbraAnswer{200, {}, R"({"records":3,"updated":3})", false});
  tavo::MetricListT list;
  EXPECT_EQ(client_->WriteRawMetricList(nullptr).error().Text(), "metric list cannot be nil");
  EXPECT_EQ(client_->WriteRawMetricList(&list).error().Text(), "metric list cannot be empty");
  list.Metrics = std::vector<tavo::MetricT>(3);
  // The builder passed in still holds a finished message. The identifier, the verifier and the
  // count of 3 below show that the body sent is the new list and not the old text.
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(builder.CreateString("old message"));
  auto put = client_->WriteRawMetricList(&list, &builder);
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(*put, (LumbraPutResponse{0, 0, 3, 3}));
  // Kept in a local because last() returns by value and the verifier and GetMetricList read
  // straight from its Body.
  const auto sent = last("/raw");
  EXPECT_EQ(sent.Header("X-Tolvar-Datapoints"), "3");
  EXPECT_EQ(sent.Header("Content-Type"), "application/x-qorvanta-metric-list-flatbuffer");
  // A FlatBuffer starts with a four-byte root offset, and its file identifier fills the next four
  // bytes.
  EXPECT_EQ(sent.Body.substr(4, 4), "QVML");
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(sent.Body.data()), sent.Body.size());
  EXPECT_TRUE(tavo::fb::VerifyMetricListBuffer(verifier));
  EXPECT_EQ(tavo::fb::GetMetricList(sent.Body.data())->metrics()->size(), 3u);

  node().Route("POST", "/surrogate/activity_rebuild", LumbraAnswer{200, {}, R"({"errors":1})", false});
  auto rebuilt = client_->RebuildActivity(client_->ListActiveNodes()[0], {{"u", "a<b"}});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->Errors, 1u);
  EXPECT_EQ(last("/surrogate/").Body, "[{\"check_uuid\":\"u\",\"metric_name\":\"a<b\"}]\n");
}

TEST_F(Further, BinaryFetchAndBlockStore) {
  flatbuffers::FlatBufferBuilder answer;
  answer.Finish(fetch::fb::CreateDF4(answer, 1));
  // The length is passed explicitly because a FlatBuffer can contain zero bytes, at which a string
  // built from the pointer alone would end.
  node().Route("POST", "/fetch", LumbraAnswer{200, {}, std::string(reinterpret_cast<const char*>(answer.GetBufferPointer()), answer.GetSize()), false});
  fetch::FetchT q;
  q.Count = 2;
  auto df4 = client_->FetchValuesFb(client_->ListActiveNodes()[0], &q);
  ASSERT_TRUE(df4) << df4.error().Text();
  EXPECT_EQ(df4->Version, 1u);
  const auto sent = last("/fetch");
  EXPECT_EQ(sent.Header("Content-Type"), "x-lumbra-fetch-flatbuffer");
  EXPECT_EQ(sent.Header("Accept"), "x-lumbra-df4-flatbuffer");
  EXPECT_EQ(flatbuffers::GetRoot<fetch::fb::Fetch>(sent.Body.data())->count(), 2u);
  // Three bytes cannot even hold the four-byte root offset, so the call must fail without reading
  // a table.
  node().Route("POST", "/fetch", LumbraAnswer{200, {}, "abc", false});
  EXPECT_FALSE(client_->FetchValuesFb(client_->ListActiveNodes()[0], &q));
  EXPECT_FALSE(client_->FetchValuesFb(client_->ListActiveNodes()[0], nullptr));

  EXPECT_EQ(client_->WriteNNTBSFlatbuffer(nullptr).error().Text(), "NNTBS merge data must not be null");
  nntbs::NNTMergeT merge;
  // Makes the list of operations present but empty, which gets past the null check and leaves the
  // missing node as the reported error.
  merge.Ops.emplace();
  client_->DeactivateNodes(client_->ListActiveNodes());
  EXPECT_EQ(client_->WriteNNTBSFlatbuffer(&merge).error().Text(), "unable to get active node");
  // Brings the node back, since the writes below need an active one.
  client_->ActivateNodes(client_->ListInactiveNodes());
  nntbs::NNTMergeOpT op;
  op.Metric = nntbs::MetricInfoT{nntbs::MetricLocatorT{std::vector<std::uint8_t>{'u'}, "m", std::nullopt}, 1, "c", 0};
  merge.Ops->push_back(op);
  // An empty second string means the write succeeds. The merge holds one operation: an answer
  // counting 1 record is accepted, while one counting 2 is an error that prints the four counts,
  // with the absent ones as 0.
  const std::pair<std::string, std::string> answers[] = {
      {R"({"errors":0,"misdirected":0,"records":1,"updated":1})", ""},
      {R"({"records":2,"updated":2})", "failed to write nntbs data: &{0 0 2 2}"},
      {"oops", "unable to decode Lumbra response: failed to decode JSON: "},
  };
  for (const auto& [body, failure] : answers) {
    node().Route("POST", "/nntbs", LumbraAnswer{200, {}, body, false});
    auto s = client_->WriteNNTBSFlatbuffer(&merge, nullptr, {nullptr});
    if (failure.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Text().starts_with(failure)) << s.error().Text();
    }
  }
  EXPECT_EQ(last("/nntbs").Header("Content-Type"), "application/tolvar-nntbs");
  EXPECT_FALSE(last("/nntbs").HasHeader("Accept"));
  EXPECT_EQ(last("/nntbs").Body.substr(4, 4), "QVNN");
}

}  // namespace
}  // namespace tolvarkit
