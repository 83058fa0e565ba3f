// The database-cluster store on the real PostgreSQL: insert or update, the merged description,
// validation, deletes, and the three list reads.
#include <gtest/gtest.h>

#include "lumbra_cluster/fixture.h"

namespace dravik::lumbra_cluster::testing_lc {
namespace {

using StoreTest = ClusterDatabaseTest;

// The owner comes last, unlike in the struct, because few cases set it. Without a description the
// field is nullopt, which a save treats differently from a text.
db::TolvarCluster Record(std::int32_t id, std::vector<std::string> hosts, std::optional<std::string> description = {},
                         std::int32_t owner = 0) {
  return {.TolvarClusterID = id, .OwnerAccountID = owner, .Hosts = std::move(hosts), .Description = std::move(description)};
}

// Three inserts supply the ids, which the later steps update, blank out by SQL and delete in turn.
TEST_F(StoreTest, SaveInsertsOrUpdatesAndMergesOnlyTheDescription) {
  const auto ctx = Caller(base_);
  std::vector<std::int32_t> ids;
  // Ids 0 and -1 ask for a new cluster. An id without a row does the same, and the database's own
  // id replaces it.
  for (std::int32_t id : {0, -1, 777}) {  // 777 is not stored: a new cluster under a new id
    auto rec = Record(id, {"a:8112"}, "d");
    auto saved = store_->SaveTolvarCluster(ctx, nullptr, &rec);
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_GT(saved->TolvarClusterID, 0);
    EXPECT_NE(saved->TolvarClusterID, 777);
    ids.push_back(saved->TolvarClusterID);
  }
  // Exactly one row for each id tried, so no save overwrote an earlier one.
  EXPECT_EQ(Side("SELECT count(*) FROM tolvar_clusters"), "3");

  // Owner and hosts are replaced, the stored description kept when the record has none.
  auto update = Record(ids[0], {"b:1", "https://c"}, std::nullopt, 0);
  // The row was stored with description "d" and the record carries none, so "d" survives while the
  // hosts are replaced as a whole.
  auto updated = store_->SaveTolvarCluster(ctx, nullptr, &update);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->Hosts, (std::vector<std::string>{"b:1", "https://c"}));
  EXPECT_EQ(updated->Description, "d");
  EXPECT_EQ(updated->OwnerAccountID, 0);

  // The owner is set to 5 behind the store's back, so the 0 read later must have been written by
  // the save. An owner of 0 is a value, not a request to keep the old one.
  Exec(fmt::format("UPDATE tolvar_clusters SET description = NULL, owner_account_id = 5 WHERE tolvar_cluster_id = {}", ids[1]));
  auto bare = Record(ids[1], {"b:1"}, std::nullopt, 0);
  auto kept = store_->SaveTolvarCluster(ctx, nullptr, &bare);
  ASSERT_TRUE(kept) << kept.error().Text();
  // With no description on either side the result stays absent and does not become an empty
  // string.
  EXPECT_EQ(kept->Description, std::nullopt);
  EXPECT_EQ(kept->OwnerAccountID, 0);

  // 500 characters is the longest description accepted; the refusal test below uses 501.
  const std::string longest(500, 'x');
  auto full = Record(ids[2], {"b:1"}, longest);
  EXPECT_EQ(store_->SaveTolvarCluster(ctx, nullptr, &full)->Description, longest);

  // The delete returns the number of rows removed. Repeating it gives 0 and no error, whereas
  // reading the missing cluster is a 404.
  EXPECT_EQ(store_->DeleteTolvarCluster(ctx, nullptr, ids[2]), 1);
  EXPECT_EQ(store_->DeleteTolvarCluster(ctx, nullptr, ids[2]), 0);
  auto gone = store_->GetTolvarClusterByID(ctx, nullptr, ids[2]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Status, 404);
  EXPECT_EQ(gone.error().Msg, "Lumbra cluster not found");
}

// Each case breaks one rule and keeps the rest valid, so the message shows which check refused it.
// The row count at the end shows that nothing was written.
TEST_F(StoreTest, InvalidRecordsAreRefusedBeforeAnyStatement) {
  struct Case {
    db::TolvarCluster record;
    std::string message;
  };
  const Case cases[] = {
      {Record(-2, {"a:1"}), "invalid tolvar_cluster tolvar_cluster_id: -2"},
      {Record(0, {"a:1"}, {}, -1), "invalid tolvar_cluster owner_account_id: -1"},
      {Record(0, {}), "invalid tolvar_cluster num_hosts: 0"},
      {Record(0, {"a:1", "bad%zzhost"}), "invalid tolvar_cluster host: parse \"bad%zzhost\": invalid URL escape \"%zz\""},
      {Record(0, {"a:1"}, std::string(501, 'x')),
       "invalid tolvar_cluster description: length must be less than 500 characters"},
  };
  // Note the lower bound of the id: -2 is refused here, while -1 passes above as a new cluster.
  for (const auto& c : cases) {
    auto saved = store_->SaveTolvarCluster(Caller(base_), nullptr, &c.record);
    ASSERT_FALSE(saved) << c.message;
    EXPECT_EQ(saved.error().Status, 400);
    EXPECT_EQ(saved.error().Msg, c.message);
  }
  // A bare name parses as a URL; hosts with ports in brackets split.
  EXPECT_TRUE(Record(0, {"name", "[::1]:8112", "http://h:1/p"}).Validate());
  // A null record is answered with an error and not dereferenced.
  EXPECT_EQ(store_->SaveTolvarCluster(Caller(base_), nullptr, nullptr).error().Msg, "invalid tolvar_cluster null: <nil>");
  auto rec = Record(0, {"a:1"});
  // The record itself is valid, so the 403 comes from the context, which names no account.
  EXPECT_EQ(store_->SaveTolvarCluster(request::Context(), nullptr, &rec).error().Status, 403);  // no account
  // Covers all the refused saves above, since the table began empty.
  EXPECT_EQ(Side("SELECT count(*) FROM tolvar_clusters"), "0");
}

TEST_F(StoreTest, ListReads) {
  // Two clusters, four accounts in different states and three agents in two groups. {0} and {1}
  // are the clusters base_ + 1 and base_ + 2, and {2} to {5} are the accounts base_ + 3 to base_ +
  // 6.
  Exec(fmt::format(
      "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES "
      "({0}, 3, '{{\"a:1\",\"b:1\"}}', NULL), ({1}, 0, '{{\"c:1\"}}', 'two');"
      "INSERT INTO accounts (account_id, status, tolvar_cluster_id) VALUES "
      "({2}, 'active', {0}), ({3}, 'active', NULL), ({4}, 'suspended', {1}), ({5}, 'canceled', NULL);"
      "INSERT INTO tavo_groups (tavo_group_id, name) VALUES (1, 'ZELK'), (2, 'other');"
      "INSERT INTO tavos (tavo_id, tavo_group_id, name, cn, ipaddress, port) VALUES "
      "(1, 1, 'z1', 'cn1', '10.0.0.1', 43191), (2, 1, 'z2', 'cn2', NULL, NULL), (3, 2, 'o', 'cn3', '10.0.0.3', 1);",
      base_ + 1, base_ + 2, base_ + 3, base_ + 4, base_ + 5, base_ + 6));
  auto accounts = store_->GetAccountTolvarClusters(request::Context(), nullptr);
  ASSERT_TRUE(accounts) << accounts.error().Text();
  // Collected into a map so that the comparison does not depend on the order of the rows.
  std::map<std::int32_t, std::int32_t> got;
  for (const auto& a : *accounts) got[a.AccountID] = a.Cluster.TolvarClusterID;
  // The suspended and the canceled account are left out, even though the suspended one names a
  // cluster. The active account with a NULL cluster is reported with id 1.
  EXPECT_EQ(got, (std::map<std::int32_t, std::int32_t>{{base_ + 3, base_ + 1}, {base_ + 4, 1}}));

  auto clusters = store_->GetAllTolvarClusters(request::Context(), nullptr);
  ASSERT_TRUE(clusters) << clusters.error().Text();
  ASSERT_EQ(clusters->size(), 2u);
  // Indexing relies on the read returning base_ + 1 before base_ + 2.
  EXPECT_EQ((*clusters)[0].Hosts, (std::vector<std::string>{"a:1", "b:1"}));
  EXPECT_EQ((*clusters)[0].Description, std::nullopt);

  auto brokers = store_->GetZELKBrokers(request::Context(), nullptr);
  ASSERT_TRUE(brokers) << brokers.error().Text();
  // Agent 3 belongs to the group 'other' and is left out. Agent 2 is returned although it has no
  // address or port; passing over such agents is left to the sync.
  ASSERT_EQ(brokers->size(), 2u);
  EXPECT_EQ((*brokers)[0].CN, "cn1");
  EXPECT_EQ((*brokers)[0].Port, 43191);
  EXPECT_EQ((*brokers)[1].IPAddress, std::nullopt);
  EXPECT_EQ((*brokers)[1].Port, std::nullopt);

  // A failed read is a database error carrying the statement's message; a missing table is no
  // cluster at all.
  Exec("ALTER TABLE accounts RENAME COLUMN tolvar_cluster_id TO gone;");
  // The failure comes from PostgreSQL itself, through the renamed column, and has to arrive as a
  // database error with a fixed message.
  auto failed = store_->GetAccountTolvarClusters(request::Context(), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().CodeName, "Database");
  EXPECT_EQ(failed.error().Msg, "unable to query Lumbra account clusters data");
  // The reference from accounts goes first, then the table with whatever else depends on it. A
  // missing table must read as an empty list, not as the error seen just above.
  Exec("ALTER TABLE accounts DROP CONSTRAINT IF EXISTS tolvar_cluster_id_fkey; DROP TABLE tolvar_clusters CASCADE;");
  auto none = store_->GetAllTolvarClusters(request::Context(), nullptr);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace dravik::lumbra_cluster::testing_lc
