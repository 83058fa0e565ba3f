#include "client_fixture.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;
using dravik::fakes::LumbraAnswer;
using dravik::fakes::LumbraCluster;
using testing::ClientOf;
using testing::Eventually;
using testing::Gate;
using testing::kPatience;
using testing::OpenOnExit;
using testing::RecordingLogger;
using testing::Within;

TEST(NewClient, FirstAnsweringNodeWinsAndOthersJoinLater) {
  LumbraCluster cluster(3);
  for (std::size_t i = 0; i < 3; ++i) cluster.Update(i, [i](auto& n) { n.Topology = fmt::format("hash-{}", i); });
  // Two of the nodes hold their statistics until the client has been handed out. A build that
  // waited for every probe would wait for them past its caller's deadline (the library's own limit
  // on a probe is longer still), and fail.
  auto held = std::make_shared<Gate>();
  for (std::size_t i : {0u, 2u}) {
    cluster.Node(i).Route("GET", "/stats.json", [&cluster, held, i](const auto&) {
      held->Wait();
      return LumbraAnswer{200, {}, cluster.StatsJSON(i), false};
    });
  }
  OpenOnExit opener{held};
  Config config;
  config.Servers = cluster.URLs();
  config.Timeout = 2 * kPatience;
  auto client = NewClient(Within(kPatience), config);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ((*client)->CurrentTopology(), "hash-1");
  ASSERT_EQ((*client)->ListActiveNodes().size(), 1u);
  EXPECT_EQ((*client)->ListActiveNodes()[0]->GetURL().String(), cluster.URL(1));
  EXPECT_EQ((*client)->ListActiveNodes()[0]->Identifier(), cluster.ID(1));
  EXPECT_EQ((*client)->ListActiveNodes()[0]->SemVer(), "1.2.3");
  held->Open();
  EXPECT_TRUE(Eventually([&] { return (*client)->ListActiveNodes().size() == 3; }));
  EXPECT_EQ((*client)->CurrentTopology(), "hash-1");
}

TEST(NewClient, DefaultsAreWrittenBackAndSettingsRead) {
  LumbraCluster cluster(1);
  Config config;
  config.Retries = 4;
  config.ConnectRetries = -1;
  config.Servers = cluster.URLs();
  auto client = NewClient(Within(kPatience), config);
  ASSERT_TRUE(client);
  EXPECT_EQ(config.Timeout, 10s);
  EXPECT_EQ(config.DialTimeout, 500ms);
  EXPECT_EQ((*client)->Retries(), 4);
  EXPECT_EQ((*client)->ConnectRetries(), -1);
  (*client)->SetRetries(1);
  (*client)->SetConnectRetries(2);
  EXPECT_EQ((*client)->Retries(), 1);
  EXPECT_EQ((*client)->ConnectRetries(), 2);
  // The request time-out header shows the written-back default.
  ASSERT_TRUE((*client)->GetStats());
  EXPECT_EQ(cluster.Node(0).Requests("/stats.json").back().Header("X-Tolvar-Timeout"), "9s");
}

TEST(NewClient, DenyHostsBadURLsAndDeadNodes) {
  LumbraCluster cluster(2);
  const std::string dead = dravik::fakes::RefusingNodeURL();
  auto log = std::make_shared<RecordingLogger>();
  auto unused = std::make_shared<RecordingLogger>();
  Config config;
  config.Servers = {cluster.URL(0), cluster.URL(1), "127.0.0.1:1", dead};
  const std::string denied = cluster.URL(1).substr(std::string("http://").size());
  config.DenyHosts = {denied};
  auto client = NewClient(Within(kPatience), config, {log, unused});
  ASSERT_TRUE(client);
  EXPECT_TRUE(Eventually([&] { return (*client)->ListInactiveNodes().size() == 1; }));
  EXPECT_EQ((*client)->ListInactiveNodes()[0]->GetURL().String(), dead);
  EXPECT_EQ((*client)->ListActiveNodes().size(), 1u);
  EXPECT_EQ(cluster.Node(1).Hits(), 0u);
  // Each server is probed on a thread of its own and its failure logged as it comes in, after the
  // client has been handed out: any of the three may be the last.
  EXPECT_TRUE(Eventually([&] { return log->Count('E', "unable to get status of node " + dead + ": ") == 1; }));
  EXPECT_TRUE(Eventually([&] { return log->Count('E', "deny host found in servers: " + denied) == 1; }));
  EXPECT_TRUE(Eventually([&] { return log->Count('E', "unable to parse server url 127.0.0.1:1: ") == 1; }));
  EXPECT_EQ(unused->Count(0, ""), 0u);
}

TEST(NewClient, NoNodeBeforeTheContextEnds) {
  for (std::vector<std::string> servers : {std::vector<std::string>{}, {dravik::fakes::RefusingNodeURL()}}) {
    Config config;
    config.Servers = servers;
    const auto started = std::chrono::steady_clock::now();
    auto client = NewClient(Within(200ms), config);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), "no tolvar nodes could be activated");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
  }
  // Cancellation ends the wait too, long before the deadline: a wait that missed the cancellation
  // would last until the deadline.
  dravik::fakes::SilentNode silent;
  Config config;
  config.Servers = {silent.URL()};
  auto [bounded, stop] = Context().WithTimeout(3 * kPatience);
  auto [ctx, cancel] = bounded.WithCancel();
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(NewClient(ctx, config));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);
}

TEST(NewClient, SilentWithoutLogger) {
  // A client without a logger must not trip over its own log calls, through a whole request.
  LumbraCluster cluster(1);
  auto client = ClientOf(cluster);
  ASSERT_TRUE(client);
  cluster.Node(0).Route("GET", "/gossip/json", LumbraAnswer{500, {}, "boom", false});
  EXPECT_FALSE(client->GetGossipInfo());
}

}  // namespace
}  // namespace tolvarkit
