// The database-cluster service over the real PostgreSQL and memcached: the loader's entries and
// deletions, the maps kept after a failed read or a cancelled run, the permission rules, and the
// cluster entry of a save and a delete.
#include <gtest/gtest.h>

#include "lumbra_cluster/fixture.h"
#include "lumbra_cluster/service.h"

namespace dravik::lumbra_cluster::testing_lc {
namespace {

// The gateway's look-ups, answered from the tables as the gateway would after a cache miss.
class TableLookups final : public Lumbra {
 public:
  explicit TableLookups(std::shared_ptr<DB> store) : store_(std::move(store)) {}
  // Scans the account rows for the wanted account. An account the read leaves out, such as a
  // suspended one, gets Forbidden, while a failed read passes on the store's own error.
  errors::Result<std::int32_t> GetLumbraClusterID(const request::Context& ctx, std::int32_t account) override {
    auto all = store_->GetAccountTolvarClusters(ctx, nullptr);
    if (!all) return std::unexpected(all.error());
    for (const auto& a : *all)
      if (a.AccountID == account) return a.Cluster.TolvarClusterID;
    return std::unexpected(errors::New(errors::ErrForbidden, "not authorized to access requested account"));
  }
  // Goes through clusterFromDB so that the service gets the lumbra form of the row rather than the
  // database record.
  errors::Result<lumbra::Cluster> GetLumbraCluster(const request::Context& ctx, std::int32_t id) override {
    auto row = store_->GetTolvarClusterByID(ctx, nullptr, id);
    if (!row) return std::unexpected(row.error());
    return clusterFromDB(*row);
  }

 private:
  std::shared_ptr<DB> store_;
};

// Seeds three active accounts and two clusters, then builds a service on the real store and cache.
// The accounts a_ and c_ share one_, while b_ has two_ to itself, so a test can free two_ by
// moving a single account.
class ServiceTest : public ClusterDatabaseTest {
 protected:
  void SetUp() override {
    ClusterDatabaseTest::SetUp();
    // Ids are offsets from the fixture's base_. The delete test also uses base_ + 9, which has no
    // row here.
    a_ = base_ + 1, b_ = base_ + 2, c_ = base_ + 3;  // accounts
    one_ = base_ + 4, two_ = base_ + 5;               // clusters
    // Clusters go in before the accounts that name them, because the database ties the two. The
    // doubled braces are fmt escapes: '{{"a:1"}}' reaches PostgreSQL as the array literal
    // '{"a:1"}'.
    Exec(fmt::format(
        "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES "
        "({3}, {0}, '{{\"a:1\"}}', NULL), ({4}, {1}, '{{\"b:1\",\"c:1\"}}', 'R&D');"
        "INSERT INTO accounts (account_id, status, tolvar_cluster_id) VALUES "
        "({0}, 'active', {3}), ({1}, 'active', {4}), ({2}, 'active', {3});",
        a_, b_, c_, one_, two_));
    // The look-ups read the same store as the service, so a row changed by a test is seen at once.
    // The last argument is the agent client factory, null here because these tests run no sync.
    svc_ = std::make_shared<Service>(store_, std::make_shared<TableLookups>(store_), log_, mc_, nullptr);
  }
  // The tests below expect "-" when the key has no entry.
  std::string Account(int id) { return Cached(cache::KeyAccountTolvarClusterID(id)); }
  std::string Cluster(int id) { return Cached(cache::KeyTolvarCluster(id)); }

  int a_ = 0, b_ = 0, c_ = 0, one_ = 0, two_ = 0;
  std::shared_ptr<Service> svc_;
};

TEST_F(ServiceTest, LoaderWritesEveryEntryAndDropsAccountsThatLeft) {
  // The account stays active and merely loses its cluster, so it must stay in the map, which still
  // has size 3, with the fallback id 1.
  Exec(fmt::format("UPDATE accounts SET tolvar_cluster_id = NULL WHERE account_id = {}", c_));
  svc_->loadLumbraClusters(request::Context());
  EXPECT_EQ(Account(a_), std::to_string(one_));
  EXPECT_EQ(Account(c_), "1");  // no cluster of its own
  // The whole text is compared, including the closing newline. The NULL description must be left
  // out rather than written as null. With base_ = 1000 the entry would begin
  // {"tolvar_cluster_id":1004,"owner_account_id":1001.
  EXPECT_EQ(Cluster(one_), fmt::format("{{\"tolvar_cluster_id\":{},\"owner_account_id\":{},\"hosts\":[\"a:1\"]}}\n", one_, a_));
  // The ampersand is escaped in the cached JSON, while the map in memory keeps the plain "R&D".
  EXPECT_NE(Cluster(two_).find(R"("description":"R\u0026D")"), std::string::npos) << Cluster(two_);
  EXPECT_EQ(svc_->Accounts().size(), 3u);
  EXPECT_EQ(svc_->Clusters().at(two_).Description, "R&D");

  // Suspension takes b_ out of the account read. The second load must notice that the first one
  // had it and delete the entry, not just stop refreshing it.
  Exec(fmt::format("UPDATE accounts SET status = 'suspended' WHERE account_id = {}", b_));
  svc_->loadLumbraClusters(request::Context());
  EXPECT_EQ(Account(b_), "-");
  EXPECT_EQ(Account(a_), std::to_string(one_));
  EXPECT_FALSE(svc_->Accounts().contains(b_));
}

TEST_F(ServiceTest, FailedReadsAndCancelledRunsKeepThePreviousMaps) {
  svc_->loadLumbraClusters(request::Context());
  // These are copies, so they stay as they were while later loads replace the service's maps.
  const auto accounts = svc_->Accounts();
  const auto clusters = svc_->Clusters();

  // A cancelled run publishes nothing and deletes nothing.
  Exec(fmt::format("UPDATE accounts SET status = 'suspended' WHERE account_id = {}", b_));
  // The context is cancelled before the load begins. Since b_ is already suspended, a completed
  // run would have removed its entry, which makes the check on b_ meaningful.
  auto [cancelled, cancel] = request::Context().WithCancel();
  cancel();
  svc_->loadLumbraClusters(cancelled);
  EXPECT_EQ(svc_->Accounts(), accounts);
  EXPECT_EQ(Account(b_), std::to_string(two_));

  // A failed account read re-caches the previous map and deletes nothing; clusters still load.
  (void)mc_->Delete(request::Context(), cache::KeyAccountTolvarClusterID(a_));
  // Renaming the column makes the real query fail. The entry of a_ was removed just before, so
  // finding it again proves that it was written from the kept map.
  Exec("ALTER TABLE accounts RENAME COLUMN tolvar_cluster_id TO gone;");
  Exec(fmt::format("UPDATE tolvar_clusters SET hosts = '{{\"z:1\"}}' WHERE tolvar_cluster_id = {}", one_));
  svc_->loadLumbraClusters(request::Context());
  // The suspended b_ is still here: without a good read the loader cannot tell which accounts have
  // left.
  EXPECT_EQ(svc_->Accounts(), accounts);
  EXPECT_EQ(Account(a_), std::to_string(one_));
  EXPECT_EQ(Account(b_), std::to_string(two_));
  EXPECT_EQ(svc_->Clusters().at(one_).Hosts, std::vector<std::string>{"z:1"});
  ASSERT_TRUE(log_->Find("unable to load account Lumbra cluster data"));

  // Both reads fail from here on, as the accounts column is still renamed.
  Exec("ALTER TABLE tolvar_clusters RENAME COLUMN hosts TO gone;");
  svc_->loadLumbraClusters(request::Context());
  EXPECT_EQ(svc_->Clusters().at(two_), clusters.at(two_));
  ASSERT_TRUE(log_->Find("unable to load Lumbra cluster data"));

  // With no store the load must return early with a log line instead of using the null pointer.
  Service bare(nullptr, nullptr, log_, nullptr, nullptr);
  bare.loadLumbraClusters(request::Context());
  ASSERT_TRUE(log_->Find("nil db, skipping Lumbra Cluster load"));
}

TEST_F(ServiceTest, PermissionRules) {
  constexpr auto read = request::PermRead;
  constexpr auto write = request::PermRead | request::PermWrite;
  auto own = svc_->GetLumbraClusterByAccountID(Caller(a_, read), a_);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->TolvarClusterID, one_);
  EXPECT_EQ(svc_->GetLumbraClusterByAccountID(Caller(a_, read), b_).error().Msg,
            "this account does not have access to the requested data");
  // Caller without explicit permissions acts as an administrator here: it reads another account's
  // cluster, which the read bit alone did not allow.
  EXPECT_EQ(svc_->GetLumbraClusterByAccountID(Caller(a_), b_)->TolvarClusterID, two_);
  // Owning the cluster is not enough for access by id or for a delete; a_ owns one_ and holds both
  // bits, yet gets 403.
  EXPECT_EQ(svc_->GetLumbraClusterByID(Caller(a_, write), one_).error().Status, 403);
  EXPECT_EQ(svc_->DeleteLumbraCluster(Caller(a_, write), one_).error().Status, 403);

  const auto refused = "this account does not have access to the requested cluster";
  // Another owner named, or another account's stored cluster updated while naming oneself.
  lumbra::Cluster foreign{.OwnerAccountID = b_, .Hosts = {"x:1"}};
  EXPECT_EQ(svc_->SaveLumbraCluster(Caller(a_, write), foreign).error().Msg, refused);
  // The owner named is the caller itself, so checking the record alone would let this through. The
  // refusal has to come from the stored row, whose owner is b_.
  lumbra::Cluster takeover{.TolvarClusterID = two_, .OwnerAccountID = a_, .Hosts = {"x:1"}};
  EXPECT_EQ(svc_->SaveLumbraCluster(Caller(a_, write), takeover).error().Msg, refused);
  EXPECT_EQ(svc_->SaveLumbraCluster(Caller(a_, read), lumbra::Cluster{.Hosts = {"x:1"}}).error().Status, 403);
  // The stored hosts are read back to show that the refused saves wrote nothing.
  EXPECT_EQ(Side(fmt::format("SELECT hosts FROM tolvar_clusters WHERE tolvar_cluster_id = {}", two_)), "{b:1,c:1}");

  lumbra::Cluster mine{.TolvarClusterID = one_, .OwnerAccountID = a_, .Hosts = {"m:1"}};
  auto saved = svc_->SaveLumbraCluster(Caller(a_, write), mine);
  ASSERT_TRUE(saved) << saved.error().Text();
  // No load has run in this test, so the entry can only come from the save.
  EXPECT_EQ(Cluster(one_), saved->JSON());  // the save refreshes the entry
  // The very record refused above is accepted from an administrator, and ownership moves from b_
  // to a_.
  auto byAdmin = svc_->SaveLumbraCluster(Caller(a_), takeover);
  ASSERT_TRUE(byAdmin) << byAdmin.error().Text();
  EXPECT_EQ(byAdmin->OwnerAccountID, a_);
}

TEST_F(ServiceTest, DeleteClearsTheEntryEvenWhenNothingWasStored) {
  svc_->loadLumbraClusters(request::Context());
  // Makes sure there is an entry to lose, so that the "-" below means a deletion.
  EXPECT_NE(Cluster(two_), "-");
  // A cluster that an account still names is kept by the database.
  auto named = svc_->DeleteLumbraCluster(Caller(a_), two_);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Msg, "invalid Lumbra cluster delete query");
  // Moving b_ to one_ removes the last reference to two_, and the same delete now succeeds with a
  // count of 1.
  Exec(fmt::format("UPDATE accounts SET tolvar_cluster_id = {} WHERE account_id = {}", one_, b_));
  EXPECT_EQ(svc_->DeleteLumbraCluster(Caller(a_), two_), 1);
  EXPECT_EQ(Cluster(two_), "-");

  // Plants an entry for a cluster without a row. The delete reports 0 rows but must still clear
  // the key, or the stale entry would go on being served.
  cache::Item stale{.Key = cache::KeyTolvarCluster(base_ + 9), .Value = "{}"};
  ASSERT_TRUE(mc_->Set(request::Context(), stale));
  EXPECT_EQ(svc_->DeleteLumbraCluster(Caller(a_), base_ + 9), 0);
  EXPECT_EQ(Cluster(base_ + 9), "-");
  auto processed = log_->Find("request processed");
  ASSERT_TRUE(processed);
  EXPECT_EQ(processed->data.at("procedure"), "DeleteLumbraCluster");
}

}  // namespace
}  // namespace dravik::lumbra_cluster::testing_lc
