/*
 * Checks how a client judges nodes healthy, moves them between its active and inactive lists, and
 * picks one for a request. The tests run a fake cluster, change its gossip or answers, and then
 * ask the client directly or let its background watcher notice. The watcher keeps its own schedule
 * until its context is cancelled, so those tests poll with Eventually and give log counts a lower
 * bound. Choice of node and decoding of node documents are tested without a watcher.
 */
#include "client_fixture.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;
using dravik::fakes::LumbraAnswer;
using dravik::fakes::LumbraCluster;
using testing::ClientOf;
using testing::Eventually;
using testing::kPatience;
using testing::NodeAt;
using testing::RecordingLogger;
using testing::Within;

TEST(HealthTest, GossipAgeDecides) {
  LumbraCluster cluster(2);
  auto log = std::make_shared<RecordingLogger>();
  auto client = ClientOf(cluster, {}, log);
  ASSERT_TRUE(client);
  NodePtr node = NodeAt(*client, cluster.Node(0));
  // The limit is inclusive: an age of 10 passes and 10.5 fails.
  const std::pair<double, bool> ages[] = {{0, true}, {10, true}, {10.5, false}, {11, false}};
  for (const auto& [age, active] : ages) {
    cluster.SetGossipAge(0, age);
    EXPECT_EQ(client->isNodeActive(Within(kPatience), node), active) << age;
  }
  EXPECT_EQ(log->Count('W', "gossip age 10.5 is above 10"), 1u);
  // The age goes back to a passing 1 first, so the failure below can come only from the missing
  // gossip entry, which is treated as age 100.
  cluster.SetGossipAge(0, 1);
  cluster.DropGossip(0);
  EXPECT_FALSE(client->isNodeActive(Within(kPatience), node));
  EXPECT_EQ(log->Count('W', "gossip age 100 is above 10"), 1u);
}

TEST(HealthTest, StatisticsOnlyWhileIdentityUnknown) {
  LumbraCluster cluster(1);
  auto log = std::make_shared<RecordingLogger>();
  auto client = ClientOf(cluster, {}, log);
  ASSERT_TRUE(client);
  NodePtr known = NodeAt(*client, cluster.Node(0));
  // Building the client has already learnt this node's identity. Clearing those requests leaves
  // just the ones made by the check below.
  cluster.Node(0).ClearRequests();
  EXPECT_TRUE(client->isNodeActive(Within(kPatience), known));
  EXPECT_TRUE(cluster.Node(0).Requests("/stats.json").empty());

  // A node built from a bare URL has no identifier yet, so its check also reads /stats.json, once,
  // and stores the identity found there.
  auto fresh = std::make_shared<TolvarNode>(*ParseURL(cluster.URL(0)));
  EXPECT_TRUE(client->isNodeActive(Within(kPatience), fresh));
  EXPECT_EQ(fresh->Identifier(), cluster.ID(0));
  EXPECT_EQ(cluster.Node(0).Requests("/stats.json").size(), 1u);
  EXPECT_EQ(log->Count('D', "retrieved state of node: " + fresh->GetURL().Host + " -> " + cluster.ID(0)), 1u);

  auto dead = std::make_shared<TolvarNode>(*ParseURL(dravik::fakes::RefusingNodeURL()));
  EXPECT_FALSE(client->isNodeActive(Within(kPatience), dead));
  EXPECT_EQ(log->Count('W', "unable to get the state of the node: failed to perform request: "), 1u);

  // An answer that cannot be decoded counts against the node: this one passed above and is now
  // inactive.
  cluster.Node(0).Route("GET", "/gossip/json", LumbraAnswer{200, {}, R"([{"id":"x","gossip_age":1}])", false});
  EXPECT_FALSE(client->isNodeActive(Within(kPatience), known));
  EXPECT_EQ(log->Count('W', "unable to get the gossip info of the node: unable to decode Lumbra response: "), 1u);
}

TEST(Watcher, DemotesRevivesAndSkipsDenyHosts) {
  LumbraCluster cluster(2);
  auto log = std::make_shared<RecordingLogger>();
  Config config;
  config.WatchInterval = 100ms;
  auto client = ClientOf(cluster, config, log);
  ASSERT_TRUE(client);
  NodePtr second = NodeAt(*client, cluster.Node(1));
  auto unreachable = std::make_shared<TolvarNode>(*ParseURL(dravik::fakes::RefusingNodeURL()));
  // AddNodes puts nodes on the inactive list, so this one is a candidate for promotion that has to
  // keep failing its check.
  client->AddNodes({unreachable});
  auto [ctx, cancel] = Context().WithCancel();
  client->WatchAndUpdate(ctx);

  // Age 50 is over the limit of 10, so a pass moves the second node out. Age 2 further down lets a
  // later pass bring it back.
  cluster.SetGossipAge(1, 50);
  EXPECT_TRUE(Eventually([&] { return client->ListActiveNodes().size() == 1; }));
  EXPECT_EQ(client->ListActiveNodes()[0]->GetURL().String(), cluster.URL(0));
  EXPECT_GE(log->Count('W', "moving tolvar node to inactive list: " + second->GetURL().Host), 1u);
  cluster.SetGossipAge(1, 2);
  EXPECT_TRUE(Eventually([&] { return client->ListActiveNodes().size() == 2; }));
  EXPECT_GE(log->Count('D', "moving tolvar node to active list: " + second->GetURL().Host), 1u);
  // The active list changed twice, on demotion and on revival, so at least two updates are
  // expected.
  EXPECT_GE(log->Count('D', "updating active tolvar nodes"), 2u);
  cancel();
  // The unreachable node stays inactive.
  const auto inactive = client->ListInactiveNodes();
  ASSERT_EQ(inactive.size(), 1u);
  EXPECT_EQ(inactive[0], unreachable);
}

TEST(Watcher, DenyHostNodeIsWarnedEveryPass) {
  LumbraCluster cluster(2);
  auto log = std::make_shared<RecordingLogger>();
  Config config;
  config.WatchInterval = 50ms;
  // Only the first node is configured, so the second can be met just through the topology or
  // AddNodes, and the test tries both against the deny list.
  config.Servers = {cluster.URL(0)};
  const std::string denied = cluster.URL(1).substr(7);
  config.DenyHosts = {denied};
  auto client = NewClient(Within(kPatience), config, {log});
  ASSERT_TRUE(client);
  (*client)->AddNodes({std::make_shared<TolvarNode>(*ParseURL(cluster.URL(1)))});
  // Topology learning must not bring the denied node in either.
  auto [ctx, cancel] = Context().WithCancel();
  (*client)->WatchAndUpdate(ctx);
  // Several warnings show that the denied node is met again on later passes, not refused once and
  // forgotten.
  EXPECT_TRUE(Eventually([&] { return log->Count('W', "deny host from active node check: " + denied) >= 3; }));
  cancel();
  EXPECT_EQ((*client)->ListActiveNodes().size(), 1u);
  // No gossip request reached the denied node, so the deny list is applied before the health
  // check.
  EXPECT_EQ(cluster.Node(1).Requests("/gossip").size(), 0u);
  EXPECT_GE(log->Count('W', "deny host found from topology: " + denied), 1u);
}

TEST(Watcher, IntervalAndStopping) {
  LumbraCluster cluster(1);
  auto client = ClientOf(cluster);
  ASSERT_TRUE(client);
  // Building the client talks to the node, so the record is cleared for the later check that no
  // watcher made a request.
  cluster.Node(0).ClearRequests();
  // A watcher's task holds the client while it runs: once nothing but the test holds it, no
  // watcher is left. Without an interval none starts; a watcher cancelled before its first pass
  // ends at once, where one that missed the cancellation would sleep out its whole interval.
  client->SetWatchInterval(0ns);
  client->WatchAndUpdate(Context());
  client->SetWatchInterval(3 * kPatience);
  auto [ctx, cancel] = Context().WithCancel();
  client->WatchAndUpdate(ctx);
  cancel();
  EXPECT_TRUE(Eventually([&] { return client.use_count() == 1; })) << client.use_count();
  EXPECT_EQ(cluster.Node(0).Hits(), 0u);

  // A running watcher makes its first pass one interval after it starts.
  client->SetWatchInterval(300ms);
  auto [ctx2, cancel2] = Context().WithCancel();
  // The clock is read before the watcher starts, so the measured time cannot fall short of the
  // real wait. The bound of 290ms leaves 10ms of slack.
  const auto started = std::chrono::steady_clock::now();
  client->WatchAndUpdate(ctx2);
  EXPECT_TRUE(Eventually([&] { return !cluster.Node(0).Requests("/gossip/json").empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
  cancel2();
}

TEST(NodeLists, KeepOneNodePerURL) {
  LumbraCluster cluster(1);
  auto client = ClientOf(cluster);
  ASSERT_TRUE(client);
  NodePtr active = client->ListActiveNodes()[0];
  auto twin = std::make_shared<TolvarNode>(active->GetURL());
  auto other = std::make_shared<TolvarNode>(*ParseURL("http://127.0.0.1:9"));
  client->AddNodes({twin, other, other});
  // A URL is unique within a list, not across both: twin is accepted here although its URL is
  // active, and the repeated other counts once, which gives 2.
  EXPECT_EQ(client->ListInactiveNodes().size(), 2u);
  client->ActivateNodes({twin});
  EXPECT_EQ(client->ListActiveNodes().size(), 1u);
  // Activating twin takes it off the inactive list, but the node object that was already active
  // keeps its place.
  EXPECT_EQ(client->ListActiveNodes()[0], active);
  ASSERT_EQ(client->ListInactiveNodes().size(), 1u);
  EXPECT_EQ(client->ListInactiveNodes()[0], other);
  client->DeactivateNodes({active});
  EXPECT_TRUE(client->ListActiveNodes().empty());
  EXPECT_EQ(client->ListInactiveNodes().size(), 2u);
  EXPECT_EQ(client->GetActiveNode(), nullptr);
  auto stats = client->GetStats();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().Text(), "unable to get active node");
}

TEST(NodeChoice, OwnersFirstThenClock) {
  LumbraCluster cluster(3);
  auto client = ClientOf(cluster);
  ASSERT_TRUE(client);
  const Nodes active = client->ListActiveNodes();
  client->SetClock([] { return std::int64_t{1000000007}; });  // 7 mod 3 = 1
  // 1000000007 is 3 * 333333335 + 2, so the clock picks index 2. Owners that match no active node
  // lead to the same choice as no owners at all.
  EXPECT_EQ(client->GetActiveNode({{"nobody", "none"}}), active[1000000007 % 3]);
  EXPECT_EQ(client->GetActiveNode(), active[1000000007 % 3]);
  // Owners are tried in the order given, skipping unknown ones, and a match wins over the clock.
  // The next call shows that a group without a match passes the choice on to the following group.
  EXPECT_EQ(client->GetActiveNode({{"nobody", active[2]->Identifier(), active[0]->Identifier()}}), active[2]);
  EXPECT_EQ(client->GetActiveNode({{"nobody"}, {active[0]->Identifier()}}), active[0]);
}

TEST(NodeDocuments, DecodeAndFail) {
  LumbraCluster cluster(1);
  auto client = ClientOf(cluster);
  ASSERT_TRUE(client);
  auto gossip = client->GetGossipInfo();
  ASSERT_TRUE(gossip) << gossip.error().Text();
  ASSERT_EQ(gossip->size(), 1u);
  EXPECT_EQ((*gossip)[0].Time, 1700000000.25);
  auto state = client->GetNodeState();
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->Identity, cluster.ID(0));
  EXPECT_EQ(state->NNT.Rollups, (std::vector<std::uint64_t>{60, 300}));
  EXPECT_EQ(state->NNT.Aggregate.FS.TotalMb, 100.5);
  EXPECT_EQ(state->NNT.RollupEntries.at("rollup_60").GetCalls, 2u);
  EXPECT_TRUE(state->Feature.TextStore);
  EXPECT_FALSE(state->Feature.NNTStore);
  EXPECT_FALSE(state->NNTBS.has_value());
  auto stats = client->GetStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->CurrentTopology(), "topo-1");
  EXPECT_EQ(stats->NextTopology(), "");

  // One bad entry fails the whole call, as do a cut-off document and an object in place of the
  // list.
  for (std::string body : {R"([{"id":"a","gossip_age":"x"}])", R"([{"id":"a","gossip_time":5}])", "{", "{}"}) {
    cluster.Node(0).Route("GET", "/gossip/json", LumbraAnswer{200, {}, body, false});
    auto bad = client->GetGossipInfo();
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().Text().starts_with("unable to decode Lumbra response: ")) << bad.error().Text();
  }
  // Statistics are read more leniently than gossip: members of the wrong form decode without an
  // error, and their accessors return empty text.
  cluster.Node(0).Route("GET", "/stats.json", LumbraAnswer{200, {}, R"({"identity":{"_value":5},"semver":"x"})", false});
  stats = client->GetStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Identity(), "");
  EXPECT_EQ(stats->SemVer(), "");
}

}  // namespace
}  // namespace tolvarkit
