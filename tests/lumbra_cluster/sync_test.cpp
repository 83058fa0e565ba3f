// The cluster-map synchronisation over a store in memory and fake agent clients: the host list,
// the cluster and account-map differences in any order, the tolerated and fatal host errors, and
// a failed reference read that contacts no host.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/keys_lumbra.h"
#include "lumbra_cluster/caller.h"
#include "lumbra_cluster/fakes.h"
#include "support/recording_log.h"

namespace dravik::lumbra_cluster::testing_lc {
namespace {

// Runs the service's sync against a store in memory and a fake client for each host, and checks
// which hosts are contacted and what is sent to them. A test fills the store with the reference
// clusters and account map, sets the aggregator list in the configuration and may seed hosts_ with
// a host's current state or a failure. The client factory notes each address in order_ and hands
// the matching FakeHost to a client, whose calls the test then reads back. The configuration is
// shared by the process, so it is reset before and after each test.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetStore();
    UseTestSigningKey();
    store_ = std::make_shared<MemoryStore>();
    // Look-ups, cache and logger are passed as in the service tests, but the first two are null:
    // the sync has to work from the store and the clients alone.
    svc_ = std::make_shared<Service>(store_, nullptr, log_, nullptr,
                                     [this](std::string addr, std::optional<std::string> cn) {
                                       order_.push_back(addr);
                                       // Finds the state a test seeded under this address or
                                       // creates a blank one. References into a std::map stay
                                       // valid as other hosts are added, so tests may hold on to
                                       // theirs.
                                       auto& host = hosts_[addr];
                                       host.cn = std::move(cn);
                                       return std::make_shared<FakeClient>(host);
                                     });
  }
  void TearDown() override { config::ResetStore(); }

  static vantrel::SwimlaneConfig Config(std::vector<vantrel::SwimlaneHost> hosts,
                                        std::vector<vantrel::SwimlaneAccountMap> accounts = {}) {
    return vantrel::SwimlaneConfig{.Hosts = std::move(hosts), .AccountMap = std::move(accounts)};
  }
  void Aggregators(const std::vector<std::string>& entries) {
    config::Set(config::keys::VantrelBrimcastHosts, entries);
  }
  // A host that was never contacted also gives an empty string, so a test expecting "" needs
  // another check that the host was reached.
  std::string Calls(const std::string& host) { return fmt::format("{}", fmt::join(hosts_[host].calls, "; ")); }

  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<Service> svc_;
  std::map<std::string, FakeHost> hosts_;
  std::vector<std::string> order_;
};

TEST_F(SyncTest, HostListFromAgentsWithAddressAndPortThenAggregators) {
  // With no agents and no aggregators the sync succeeds and its report is an empty object.
  auto empty = svc_->SyncLumbraClusters(Caller(1), false);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(json::Write(empty->ToJSON()), "{}");

  // Agents 2 and 3 lack a port and an address respectively, so just the first can be contacted.
  store_->brokers = {{.TavoID = 1, .Name = "a", .CN = "cn-a", .IPAddress = "10.0.0.1", .Port = 43191},
                     {.TavoID = 2, .Name = "b", .CN = "cn-b", .IPAddress = "10.0.0.2"},
                     {.TavoID = 3, .Name = "c", .CN = "cn-c", .Port = 43191}};
  Aggregators({"10.0.0.5", "http://agg:1", "https://agg2", "agg3:7"});
  auto sync = svc_->SyncLumbraClusters(Caller(1), true);
  ASSERT_TRUE(sync) << sync.error().Text();
  const std::vector<std::string> want{"https://10.0.0.1:43191", "https://10.0.0.5:43191", "http://agg:1",
                                      "https://agg2:43191", "https://agg3:7"};
  EXPECT_EQ(order_, want);
  EXPECT_EQ(sync->Hosts, want);
  // The certificate name comes from the agent's row. Aggregators are plain configuration entries
  // and have none.
  EXPECT_EQ(hosts_["https://10.0.0.1:43191"].cn, "cn-a");
  EXPECT_EQ(hosts_["https://agg2:43191"].cn, std::nullopt);
  // The second argument of the sync call reaches the client as its debug setting.
  EXPECT_TRUE(hosts_["http://agg:1"].debug);

  // Read and write permission together do not allow a sync.
  auto refused = svc_->SyncLumbraClusters(Caller(1, request::PermWrite | request::PermRead), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status, 403);
}

TEST_F(SyncTest, EachHostGetsOnlyItsDifferencesFromTheWholeReference) {
  // The reference for all four hosts: cluster 3 is a:1 and b:1, cluster 4 is c:1, and accounts 12,
  // 13 and 14 use clusters 4, 2 and 1.
  store_->clusters = {{.TolvarClusterID = 3, .Hosts = {"a:1", "b:1"}}, {.TolvarClusterID = 4, .Hosts = {"c:1"}}};
  store_->accounts = {{12, {.TolvarClusterID = 4}}, {13, {.TolvarClusterID = 2}}, {14, {.TolvarClusterID = 1}}};
  Aggregators({"in-line", "short", "stale", "empty"});
  // Hosts in another order are equal; cluster 0 names no cluster.
  hosts_["https://in-line:43191"].config =
      Config({{"b:1", 3}, {"c:1", 4}, {"a:1", 3}, {"x:1", 0}}, {{14, 1}, {12, 4}, {13, 2}});
  hosts_["https://short:43191"].config = Config({{"a:1", 3}, {"c:1", 4}}, {{12, 2}, {13, 2}, {15, 7}});
  hosts_["https://stale:43191"].config = Config({{"a:1", 3}, {"a:1", 3}, {"z:1", 9}});
  auto sync = svc_->SyncLumbraClusters(Caller(1), false);
  ASSERT_TRUE(sync) << sync.error().Text();
  // Shows that "in-line" was synchronised too, so its empty call list below means that there was
  // nothing to send.
  EXPECT_EQ(sync->Hosts.size(), 4u);
  EXPECT_EQ(Calls("https://in-line:43191"), "");
  // Cluster 3 has one host of two and is sent whole; cluster 4 agrees. Account 12 changes from 2
  // to 4, 14 is missing, 13 agrees and is not sent, and 15, unknown to the reference, is mapped to
  // 0.
  EXPECT_EQ(Calls("https://short:43191"), "add 3 a:1,b:1; map 12=4,14=1,15=0");
  // Cluster 3 lists a:1 twice, so its size matches and just a comparison of the hosts finds b:1
  // missing. Cluster 9 is unknown and deleted, and cluster 4 is added in id order after it.
  EXPECT_EQ(Calls("https://stale:43191"), "add 3 a:1,b:1; delete 9; add 4 c:1; map 12=4,13=2,14=1");
  EXPECT_EQ(Calls("https://empty:43191"), "add 3 a:1,b:1; add 4 c:1; map 12=4,13=2,14=1");
  ASSERT_TRUE(log_->Find("updating cluster, size does not match on host"));
  ASSERT_TRUE(log_->Find("deleting unknown cluster from host"));
}

TEST_F(SyncTest, TwoStalledOrMisnamedHostsAreToleratedAnotherFailureEndsTheSync) {
  store_->clusters = {{.TolvarClusterID = 3, .Hosts = {"a:1"}}};
  // Aggregators are contacted in this order, so the refusing host must stand after the two
  // tolerated ones and before "never".
  Aggregators({"stalled", "misnamed", "refusing", "never"});
  auto& stalled = hosts_["https://stalled:43191"];
  // This host fails when its configuration is read; the next two fail later, when cluster 3 is
  // added.
  stalled.failOn = "config";
  stalled.failure = errors::New(errors::ErrVantrel, "request canceled while waiting for connection");
  auto& misnamed = hosts_["https://misnamed:43191"];
  misnamed.failOn = "add 3";
  misnamed.failure = errors::New(errors::ErrVantrel, "x509: cannot validate certificate for misnamed");
  auto& refusing = hosts_["https://refusing:43191"];
  refusing.failOn = "add 3";
  refusing.failure = errors::New(errors::ErrForbidden, "agent refused");

  auto sync = svc_->SyncLumbraClusters(Caller(1), false);
  ASSERT_FALSE(sync);
  // The message gets the abort prefix and the host, but the code and status of the original error
  // must survive the wrapping.
  EXPECT_EQ(sync.error().CodeName, "Forbidden");  // the agent's refusal decides the status
  EXPECT_EQ(sync.error().Status, 403);
  EXPECT_TRUE(sync.error().Msg.starts_with("aborting sync due to error received from host: https://refusing:43191: "))
      << sync.error().Msg;
  EXPECT_EQ(order_.size(), 3u);  // "never" is not contacted
  auto aborted = log_->Find("aborting sync due to error received from host");
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->data.at("host"), "https://refusing:43191");

  // Just the refusal is lifted. The other two hosts fail again, and the sync now runs to its end.
  hosts_["https://refusing:43191"].failOn.clear();
  order_.clear();
  sync = svc_->SyncLumbraClusters(Caller(1), false);
  ASSERT_TRUE(sync) << sync.error().Text();
  // Hosts lists those that were completed. The tolerated failures go to Errors in the order of
  // contact.
  EXPECT_EQ((std::vector<std::string>{"https://refusing:43191", "https://never:43191"}), sync->Hosts);
  ASSERT_EQ(sync->Errors.size(), 2u);
  EXPECT_NE(sync->Errors[0].find("request canceled while waiting for connection"), std::string::npos);
  EXPECT_NE(sync->Errors[1].find("cannot validate certificate"), std::string::npos);
}

TEST_F(SyncTest, AFailedReferenceReadContactsNoHost) {
  Aggregators({"agg"});
  store_->clusters = {{.TolvarClusterID = 3, .Hosts = {"a:1"}}};
  // Makes each of the three reads fail in turn. order_ is not cleared between rounds, so it also
  // shows that no earlier round contacted a host.
  for (auto* failure : {&store_->failAccounts, &store_->failClusters, &store_->failBrokers}) {
    *failure = errors::New(errors::ErrDatabase, "unable to query Lumbra clusters data");
    auto sync = svc_->SyncLumbraClusters(Caller(1), false);
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().Msg, "unable to query Lumbra clusters data");
    EXPECT_TRUE(order_.empty());
    // Lifts this failure so that the next round, and the good sync after the loop, are not stopped
    // by it.
    failure->reset();
  }
  // No load has run in this service: the sync's own reads are its reference.
  ASSERT_TRUE(svc_->SyncLumbraClusters(Caller(1), false));
  // The reference has no accounts, so no map call follows the cluster.
  EXPECT_EQ(Calls("https://agg:43191"), "add 3 a:1");
}

}  // namespace
}  // namespace dravik::lumbra_cluster::testing_lc
