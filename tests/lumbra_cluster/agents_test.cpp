// One synchronisation end to end: NewService over the real PostgreSQL, the real agent client and
// a fake ZELK agent (certificate carrying the stored CN, no address in it) and a fake aggregator
// (certificate naming 127.0.0.1); then the dry run, which sends nothing.
#include <gtest/gtest.h>

#include "config/keys_lumbra.h"
#include "fakes/tavo_agent.h"
#include "fakes/test_pki.h"
#include "lumbra_cluster/fixture.h"
#include "lumbra_cluster/service.h"
#include "support/agent_pki.h"

namespace dravik::lumbra_cluster::testing_lc {
namespace {

// Runs SyncLumbraClusters over PostgreSQL against two fake peers and compares the full text of the
// requests each one received. Peers starts an agent and an aggregator, scripts their current
// configuration, and makes them known to the service, the agent through the tavos table and the
// aggregator through a setting. NoLookups only fills a constructor argument with fixed answers.
// Calling Peers again before the dry run gives new peers whose request and connection counts start
// at zero.
class NoLookups final : public Lumbra {
 public:
  errors::Result<std::int32_t> GetLumbraClusterID(const request::Context&, std::int32_t) override { return 0; }
  errors::Result<lumbra::Cluster> GetLumbraCluster(const request::Context&, std::int32_t) override {
    return lumbra::Cluster{};
  }
};

class AgentsTest : public ClusterDatabaseTest {
 protected:
  static void SetUpTestSuite() { pki_ = new fakes::TestPKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    ClusterDatabaseTest::SetUp();
    testsupport::UseAgentPKI(*pki_);
  }

  // A fresh agent and aggregator (fresh ports: fresh pooled transports), stored and configured.
  void Peers(const std::string& agentConfig) {
    // This CN has to equal the cn column of the row inserted below, because the agent's
    // certificate names no address to check instead.
    agent_ = std::make_unique<fakes::FakeAgent>(*pki_, fakes::TestPKI::Names{.CN = "zelk-agent-1"});
    aggregator_ = std::make_unique<fakes::FakeAgent>(*pki_, fakes::TestPKI::Names{.CN = "brimcast", .IPLoopback = true});
    auto config = [](std::string body) {
      // The body is captured by value, since the responder outlives this call. Only a GET returns
      // the configuration; a POST gets the default answer.
      return [body](const fakes::AgentRequest& req) {
        fakes::AgentAnswer a;
        if (req.Method == "GET") a.Body = body;
        return a;
      };
    };
    agent_->SetResponder(config(agentConfig));
    aggregator_->SetResponder(config("<swimlane></swimlane>"));
    // Peers can run twice in one test: the old tavos rows are deleted before id 1 is used again,
    // and the group insert tolerates a group that is already there.
    Exec(fmt::format("DELETE FROM tavos; INSERT INTO tavo_groups (tavo_group_id, name) VALUES (1, 'ZELK') ON CONFLICT DO NOTHING;"
                     "INSERT INTO tavos (tavo_id, tavo_group_id, name, cn, ipaddress, port) VALUES "
                     "(1, 1, 'z1', 'zelk-agent-1', '127.0.0.1', {});",
                     agent_->Port()));
    config::Set(config::keys::VantrelBrimcastHosts, std::vector<std::string>{aggregator_->Address()});
  }
  // Gives one line per request in the order received, so a single comparison catches a missing,
  // extra, changed or reordered request.
  static std::string Requests(const fakes::FakeAgent& peer) {
    std::string out;
    for (const auto& r : peer.Requests()) out += r.Method + " " + r.Target + " " + r.Body + "\n";
    return out;
  }

  static inline fakes::TestPKI* pki_ = nullptr;
  std::unique_ptr<fakes::FakeAgent> agent_, aggregator_;
};

TEST_F(AgentsTest, SyncBringsTheAgentAndTheAggregatorInLineAndTheDryRunSendsNothing) {
  // Clusters take base_ + 1 to 3 and accounts base_ + 4 to 8, all within the ten ids whose cache
  // entries TearDown deletes.
  const int one = base_ + 1, two = base_ + 2, three = base_ + 3;
  Exec(fmt::format(
      "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts) VALUES "
      "({0}, 0, '{{\"a:1\",\"b:1\"}}'), ({1}, 0, '{{\"c:1\"}}'), ({2}, 0, '{{\"d:1\"}}');"
      "INSERT INTO accounts (account_id, status, tolvar_cluster_id) VALUES "
      "({3}, 'active', {0}), ({4}, 'active', {1}), ({5}, 'active', {2}), ({6}, 'active', {0}), ({7}, 'active', {0});",
      one, two, three, base_ + 4, base_ + 5, base_ + 6, base_ + 7, base_ + 8));
  // The agent holds cluster one in another order, cluster 99 nobody stores, and one account right.
  Peers(fmt::format(R"(<swimlane><bootstrap host="b:1" cluster="{0}"/><bootstrap host="a:1" cluster="{0}"/>)"
                    R"(<bootstrap host="z:1" cluster="99"/><account_map><map account="{1}" cluster="{0}"/>)"
                    R"(</account_map></swimlane>)",
                    one, base_ + 4));
  auto svc = NewService(log_, conn_, std::make_shared<NoLookups>(), mc_, nullptr);
  ASSERT_TRUE(svc);

  auto sync = svc->SyncLumbraClusters(Bounded(Caller(base_)), false);
  ASSERT_TRUE(sync) << sync.error().Text();
  EXPECT_EQ(sync->Hosts, (std::vector<std::string>{agent_->Address(), aggregator_->Address()}));
  EXPECT_TRUE(sync->Errors.empty());
  const auto cluster = [](int id, std::string hosts) {
    return fmt::format(R"(POST /module/qorvanta_swimlane/cluster/{} <?xml version="1.0" encoding="utf8"?><tolvar>{}</tolvar>)",
                       id, hosts) + "\n";
  };
  const auto bootstrap = [](int id, const char* host) { return fmt::format(R"(<bootstrap host="{}" cluster="{}"></bootstrap>)", host, id); };
  const auto map = [&](std::vector<std::pair<int, int>> entries) {
    std::string body;
    for (auto [a, c] : entries) body += fmt::format(R"(<map account="{}" cluster="{}"></map>)", a, c);
    return fmt::format(R"(POST /module/qorvanta_swimlane/map <?xml version="1.0" encoding="utf8"?><tolvar>{}</tolvar>)", body) + "\n";
  };
  // Only the differences are sent. Cluster one has the same hosts in another order, so it is left
  // alone; cluster 99 is removed by posting an empty body; two and three are added. The map leaves
  // out base_ + 4, which is already right, and carries the other four accounts. Removals come
  // first, then additions, then the map.
  EXPECT_EQ(Requests(*agent_), "GET /config/tolvar//swimlane \n" +
                                   cluster(99, "") +
                                   cluster(two, bootstrap(two, "c:1")) + cluster(three, bootstrap(three, "d:1")) +
                                   map({{base_ + 5, two}, {base_ + 6, three}, {base_ + 7, one}, {base_ + 8, one}}));
  // The aggregator starts with an empty configuration, so it receives all three clusters, with
  // hosts in stored order, and all five account entries.
  EXPECT_EQ(Requests(*aggregator_),
            "GET /config/tolvar//swimlane \n" + cluster(one, bootstrap(one, "a:1") + bootstrap(one, "b:1")) +
                cluster(two, bootstrap(two, "c:1")) + cluster(three, bootstrap(three, "d:1")) +
                map({{base_ + 4, one}, {base_ + 5, two}, {base_ + 6, three}, {base_ + 7, one}, {base_ + 8, one}}));
  // Both peers must have seen a client certificate with a name on every request, reads included.
  for (const auto* peer : {agent_.get(), aggregator_.get()})
    for (const auto& r : peer->Requests()) EXPECT_FALSE(r.ClientCN.empty());

  Peers("<swimlane></swimlane>");
  auto dry = svc->SyncLumbraClusters(Bounded(Caller(base_)), true);
  ASSERT_TRUE(dry) << dry.error().Text();
  // The dry run still finds and lists both peers, although it does not contact them.
  EXPECT_EQ(dry->Hosts, (std::vector<std::string>{agent_->Address(), aggregator_->Address()}));
  EXPECT_EQ(agent_->Requests().size() + aggregator_->Requests().size(), 0u);
  // Checked besides the requests, because a connection opened without a request would leave the
  // request count at zero.
  EXPECT_EQ(agent_->Connections() + aggregator_->Connections(), 0);
}

}  // namespace
}  // namespace dravik::lumbra_cluster::testing_lc
