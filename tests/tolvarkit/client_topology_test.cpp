/*
 * Checks how the client learns, caches, loads and activates topologies, and how the nodes named in
 * one end up in its active or inactive list. The watcher test lets the background loop do the work
 * and polls for the outcome, while the others call the steps directly to keep the order fixed.
 * Topologies are identified by a hash, which a node carries as its current one and which decides
 * whether a request is needed.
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

TEST(TopologyLearning, WatcherBringsInTheClustersNodes) {
  LumbraCluster cluster(3);
  auto log = std::make_shared<RecordingLogger>();
  Config config;
  config.WatchInterval = 100ms;
  // Known under another host name: the topology's address replaces it without a probe.
  const std::string localhostURL = "http://localhost:" + std::to_string(cluster.Node(0).Port());
  config.Servers = {localhostURL};
  auto client = NewClient(Within(kPatience), config, {log});
  ASSERT_TRUE(client) << client.error().Text();
  // Clears the requests made while connecting, so that the later count of /stats.json covers only
  // what the watcher did.
  cluster.Node(0).ClearRequests();
  auto [ctx, cancel] = Context().WithCancel();
  (*client)->WatchAndUpdate(ctx);
  // The watcher works in the background, so the test polls; a single look could come before the
  // first round.
  EXPECT_TRUE(Eventually([&] { return (*client)->ListActiveNodes().size() == 3; }));
  cancel();
  const Nodes active = (*client)->ListActiveNodes();
  EXPECT_EQ(active[0]->GetURL().String(), cluster.URL(0));
  EXPECT_EQ(active[0]->GetCurrentTopology(), "topo-1");
  EXPECT_EQ(cluster.Node(0).Requests("/stats.json").size(), 0u);
  // These nodes were not in Servers: the client learnt of them from the topology and then filled
  // in their id and version.
  for (std::size_t i = 1; i < 3; ++i) {
    auto n = NodeAt(**client, cluster.Node(i));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Identifier(), cluster.ID(i));
    EXPECT_EQ(n->SemVer(), "1.2.3");
  }
}

TEST(TopologyLearning, UnreachableTopologyNodeWaitsInactive) {
  LumbraCluster cluster(1);
  const std::string dead = dravik::fakes::RefusingNodeURL();
  const std::string deadPort = dead.substr(dead.rfind(':') + 1);
  cluster.Node(0).Route("GET", "/topology/xml/", [&](const auto&) {
    std::string xml = cluster.TopologyXML();
    // Goes in before the closing tag, so the ghost sits beside the real node. Its URL is built
    // from apiport, not port, so the refusing port has to go there.
    xml.insert(xml.rfind("</nodes>"), R"(<node id="ghost" address="127.0.0.1" port="1" apiport=")" + deadPort +
                                          R"(" weight="1"/>)");
    return LumbraAnswer{200, {}, xml, false};
  });
  auto log = std::make_shared<RecordingLogger>();
  auto client = ClientOf(cluster, {}, log);
  ASSERT_TRUE(client);
  auto topology = client->GetTopologyInfo();
  ASSERT_TRUE(topology) << topology.error().Text();
  // Called directly, without the watcher, so the lists are settled once the loop ends. The live
  // node is already known and must not turn up among the inactive ones.
  for (const auto& tnode : (*topology)->Nodes) {
    client->populateNodeInfo(Within(kPatience), "topo-1", tnode);
  }
  ASSERT_EQ(client->ListInactiveNodes().size(), 1u);
  EXPECT_EQ(client->ListInactiveNodes()[0]->Identifier(), "ghost");
  EXPECT_EQ(client->ListInactiveNodes()[0]->GetURL().String(), dead);
  EXPECT_EQ(log->Count(0, "ghost"), 0u);
}

TEST(TopologyCache, FetchedOncePerHash) {
  LumbraCluster cluster(1);
  auto client = ClientOf(cluster);
  ASSERT_TRUE(client);
  auto first = client->GetTopologyInfo();
  ASSERT_TRUE(first);
  auto again = client->GetTopologyInfo();
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  // Two calls, one request: the second is answered from the cache.
  EXPECT_EQ(cluster.Node(0).Requests("/topology/xml/topo-1").size(), 1u);
  EXPECT_EQ((*first)->Nodes.size(), 1u);
  EXPECT_EQ(client->FindMetricNodeIDs("U", "m"), std::vector<std::string>{cluster.ID(0)});

  // A node without a current hash has no topology to give; a bad document is reported.
  auto blank = std::make_shared<TolvarNode>(client->ListActiveNodes()[0]->GetURL());
  // The given node has no current hash, so there is nothing to ask for, even though the client
  // itself holds topo-1.
  auto none = client->GetTopologyInfo({blank});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no active topology");
  cluster.Node(0).Route("GET", "/topology/xml/", LumbraAnswer{200, {}, "<nodes n='x'/>", false});
  // The hash must be one the client has not cached; with topo-1 the stored topology could be
  // returned and the bad document never read.
  blank->setCurrentTopology("other");
  auto bad = client->GetTopologyInfo({blank});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("unable to decode Lumbra response: failed to decode XML: "));
}

TEST(TopologyRequests, LoadAndActivate) {
  LumbraCluster cluster(1);
  auto client = ClientOf(cluster);
  ASSERT_TRUE(client);
  Topology t;
  t.WriteCopies = 2;
  t.Nodes = {{"n1", "10.0.0.1", 1, 8112, 4, TopoSideA, 0}};
  ASSERT_TRUE(client->LoadTopology("h1", t));
  ASSERT_EQ(cluster.LoadedTopologies(0).size(), 1u);
  // The n attribute is 0 with one node listed, so it comes from the struct and is not counted from
  // the list. The side is written as a letter.
  EXPECT_EQ(cluster.LoadedTopologies(0)[0],
            R"(<nodes n="0" write_copies="2"><node id="n1" address="10.0.0.1" port="1" apiport="8112" weight="4" side="a"/></nodes>)");
  EXPECT_EQ(cluster.Node(0).Requests("/topology/h1").size(), 1u);
  ASSERT_TRUE(client->ActivateTopology("h1", client->ListActiveNodes()[0]));
  EXPECT_EQ(cluster.Node(0).Requests("/activate/h1").size(), 1u);
  // Activation is a GET, so replacing that route is enough to make it fail.
  cluster.Node(0).Route("GET", "/activate/", LumbraAnswer{500, {}, "no", false});
  EXPECT_FALSE(client->ActivateTopology("h1", client->ListActiveNodes()[0]));
}

}  // namespace
}  // namespace tolvarkit
