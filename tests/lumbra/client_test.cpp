// Library clients per cluster: built on an account's first request from the cluster's record (or
// the configured servers), pooled, shared by the cluster's accounts, watched until Close.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "config/keys_lumbra.h"
#include "fakes/lumbra_cluster.h"
#include "gateway_fixture.h"
#include "support/services.h"
#include "support/wait.h"

namespace dravik::lumbra {
namespace {

using testing::GatewayTest;
using testing::HostPort;

std::set<std::string> urls(const TolvarNodes& nodes) {
  std::set<std::string> out;
  for (const auto& n : nodes) out.insert(n->GetURL().String());
  return out;
}

class ClientTest : public GatewayTest {
 protected:
  // A new client returns once its first node answers; the other probes finish in their own time,
  // within the library's time limit (30 s), which a busy machine may take seconds of.
  TolvarNodes ActiveNodes(Client& g, const request::Context& ctx, std::size_t want) {
    TolvarNodes nodes;
    testsupport::WaitFor(
        [&] {
          nodes = g.ListActiveNodes(ctx);
          return nodes.size() >= want;
        },
        std::chrono::seconds(30));
    return nodes;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    db_->Exec("INSERT INTO accounts (account_id, status, tolvar_cluster_id) VALUES (14, 'active', 2);");
    Hosts(2, {HostPort(cluster.URL(0)), HostPort(cluster.URL(1))});
  }
  fakes::LumbraCluster cluster{2};
};

TEST_F(ClientTest, FirstRequestBuildsAClientTheClusterShares) {
  auto g = Gateway();
  auto first = g->client(Account(10));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(urls(ActiveNodes(*g, Account(10), 2)), (std::set<std::string>{cluster.URL(0), cluster.URL(1)}));
  auto second = g->client(Account(14));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  auto getting = log->Find("getting Lumbra cluster");
  ASSERT_TRUE(getting);
  EXPECT_EQ(getting->data.at("procedure"), "createTolvarClient");

  for (auto ctx : {Account(11), Account(99)}) {
    auto refused = g->client(ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Status, 403);
    EXPECT_EQ(refused.error().Msg, "unable to create Lumbra client");
  }
  auto anonymous = g->client(request::Context());
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Status, 403);
  EXPECT_EQ(anonymous.error().Msg, "unable to retrieve account from context");
  EXPECT_TRUE(g->ListActiveNodes(Account(11)).empty());
}

TEST_F(ClientTest, ClusterWithoutRecordUsesTheConfiguredServers) {
  Cache(cache::KeyAccountTolvarClusterID(12), "9");
  config::Set(config::keys::LumbraServers, std::vector<std::string>{cluster.URL(1)});
  auto g = Gateway();
  ASSERT_TRUE(g->client(Account(12)).has_value());
  EXPECT_EQ(urls(g->ListActiveNodes(Account(12))), (std::set<std::string>{cluster.URL(1)}));
  auto fallback = log->Find("using Lumbra hosts from configuration");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->level, logger::LvlInfo);
}

// The account and its cluster are the test's own: the database-cluster monitor of every other
// suite's server writes the cached record of the clusters its database holds, the default cluster
// among them, to the memcached servers all suites share.
TEST_F(ClientTest, EmptyHostListWaitsOutTheRequestAndPoolsNothing) {
  const std::int32_t own = testsupport::OwnID(1'700'000'000);
  db_->Exec(fmt::format("INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts) VALUES ({0}, 0, '{{}}');"
                        "INSERT INTO accounts (account_id, status, tolvar_cluster_id) VALUES ({0}, 'active', {0});",
                        own));
  ClearCache({own});
  config::Set(config::keys::LumbraServers, std::vector<std::string>{cluster.URL(1)});
  auto g = Gateway();
  request::CancelFunc cancel;
  auto failed = g->client(Within(Account(own), std::chrono::milliseconds(300), cancel));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().CodeName, "Client");
  EXPECT_EQ(failed.error().Status, 500);
  EXPECT_EQ(failed.error().Msg, "unable to create Lumbra client");
  EXPECT_TRUE(errors::ErrorHas(&failed.error(), "unable to setup Lumbra client"));

  Hosts(own, {HostPort(cluster.URL(0))});
  ASSERT_TRUE(g->client(Account(own)).has_value());
  ClearCache({own});
}

TEST_F(ClientTest, HostsWithoutTheExactSchemeGetThePlainOne) {
  struct Case {
    std::string host;
    bool builds;
  } cases[] = {{HostPort(cluster.URL(0)), true}, {cluster.URL(0), true}, {"HTTP://" + HostPort(cluster.URL(0)), false}};
  for (const auto& c : cases) {
    Hosts(2, {c.host});
    auto g = Gateway();
    request::CancelFunc cancel;
    // A host the client cannot use leaves it without a node until the caller's end: a short one.
    auto built = c.builds ? g->client(Account(10)) : g->client(Within(Account(10), std::chrono::milliseconds(500), cancel));
    EXPECT_EQ(built.has_value(), c.builds) << c.host;
  }
}

TEST_F(ClientTest, ConcurrentFirstRequestsOfAClusterBuildOneClient) {
  auto g = Gateway();
  std::vector<std::shared_ptr<TolvarClient>> got(8);
  {
    std::vector<std::jthread> tasks;
    for (std::size_t i = 0; i < got.size(); ++i)
      tasks.emplace_back([&, i] {
        auto c = g->client(Account(i % 2 ? 10 : 14));
        if (c) got[i] = *c;
      });
  }
  for (const auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, got[0]);
  }
  // One build: no node was asked for its statistics by more than one probe. A build waits only
  // for the first node to answer, so a probe of the other may still be on its way.
  EXPECT_LE(cluster.Node(0).Requests("/stats.json").size(), 1u);
  EXPECT_LE(cluster.Node(1).Requests("/stats.json").size(), 1u);
}

TEST_F(ClientTest, CloseStopsTheWatchersAndKeepsTheClients) {
  config::Set(config::keys::DBMonitor, "50ms");
  auto g = Gateway();
  ASSERT_TRUE(g->client(Account(10)).has_value());
  // The watcher looks at the node every 50 ms; a machine busy with other suites may delay its first
  // looks by far more.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cluster.Node(0).Hits() <= 2u && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(cluster.Node(0).Hits(), 2u);
  g->Close();
  g->Close();
  // A pass under way when Close came may still reach the node. Then the count holds still: a
  // watcher left running would look at the node some twenty times in each wait below.
  auto settled = cluster.Node(0).Hits();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto now = cluster.Node(0).Hits();
        const bool still = now == settled;
        settled = now;
        return still;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(ActiveNodes(*g, Account(10), 2).size(), 2u);
}

TEST_F(ClientTest, DeactivatesOnlyLibraryNodes) {
  struct foreign final : TolvarNode {
    std::string GetCurrentTopology() const override { return ""; }
    tolvarkit::URL GetURL() const override { return {}; }
  };
  auto g = Gateway();
  auto nodes = ActiveNodes(*g, Account(10), 2);
  ASSERT_EQ(nodes.size(), 2u);
  g->DeactivateNodes(Account(10), {nodes[0], std::make_shared<foreign>()});
  EXPECT_EQ(urls(g->ListActiveNodes(Account(10))), (std::set<std::string>{nodes[1]->GetURL().String()}));
}

}  // namespace
}  // namespace dravik::lumbra
