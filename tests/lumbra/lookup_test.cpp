// The account's cluster and the cluster's record: cache entries first, the tables when an entry is
// missing, unreadable or names cluster 0.
#include "gateway_fixture.h"

namespace dravik::lumbra {
namespace {

using testing::GatewayTest;

TEST_F(GatewayTest, AccountClusterFromCacheOrTable) {
  Cache(cache::KeyAccountTolvarClusterID(10), "9");     // a hit wins over the table
  Cache(cache::KeyAccountTolvarClusterID(13), "0");     // 0 counts as missing
  Cache(cache::KeyAccountTolvarClusterID(12), "12\n");  // not a number: logged, the table decides
  auto g = Gateway();
  struct Case {
    std::int32_t account;
    std::optional<std::int32_t> cluster;  // none: refused
  } cases[] = {{10, 9}, {13, 3}, {12, 1}, {11, std::nullopt}, {99, std::nullopt}};
  for (const auto& c : cases) {
    auto got = g->GetLumbraClusterID(request::Context(), c.account);
    if (c.cluster) {
      ASSERT_TRUE(got.has_value()) << c.account << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.cluster) << c.account;
    } else {
      ASSERT_FALSE(got.has_value()) << c.account;
      EXPECT_EQ(got.error().Status, 403);
      EXPECT_EQ(got.error().Msg, "not authorized to access requested account");
    }
  }
  auto bad = log->Find("invalid data in account Lumbra cluster id cache");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->level, logger::LvlError);
  EXPECT_EQ(bad->data.at("data"), "12\n");
  EXPECT_EQ(bad->data.at("account_id"), 12);
  // Misses are silent, and nothing is written back.
  EXPECT_FALSE(log->Find("unable to get cached Lumbra cluster id for account"));
  EXPECT_EQ(mc->Get(request::Context(), cache::KeyAccountTolvarClusterID(13)).value().Value, "0");
  EXPECT_FALSE(mc->Get(request::Context(), cache::KeyAccountTolvarClusterID(11)).has_value());
}

TEST_F(GatewayTest, AccountClusterWithOnlyOneSourceOrNone) {
  Cache(cache::KeyAccountTolvarClusterID(12), "4");
  auto cacheOnly = Gateway(true, false);
  EXPECT_EQ(cacheOnly->GetLumbraClusterID(request::Context(), 12), 4);
  EXPECT_EQ(cacheOnly->GetLumbraClusterID(request::Context(), 10).error().Status, 403);
  EXPECT_EQ(Gateway(false, true)->GetLumbraClusterID(request::Context(), 10), 2);

  auto none = Gateway(false, false)->GetLumbraClusterID(request::Context(), 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().CodeName, "Cache");
  EXPECT_EQ(none.error().Msg, "client not connected to service cache or database");
}

TEST_F(GatewayTest, SQLFailureIsADatabaseError) {
  db_->Exec("ALTER TABLE accounts RENAME COLUMN tolvar_cluster_id TO cluster_gone;"
            "ALTER TABLE tolvar_clusters RENAME COLUMN hosts TO hosts_gone;");
  auto g = Gateway(false, true);
  auto id = g->GetLumbraClusterID(request::Context(), 10);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().CodeName, "Database");
  EXPECT_EQ(id.error().Msg, "unable to access account Lumbra cluster ID");
  auto record = g->GetLumbraCluster(request::Context(), 2);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().CodeName, "Database");
  EXPECT_EQ(record.error().Msg, "unable to access Lumbra cluster");
}

TEST_F(GatewayTest, ClusterRecordFromCacheOrTable) {
  Cache(cache::KeyTolvarCluster(2), Cluster{2, 10, {"cached:8112"}, std::nullopt}.JSON());
  Cache(cache::KeyTolvarCluster(3), R"({"owner_account_id":5,"hosts":["zero:1"]})");  // id 0: missing
  Cache(cache::KeyTolvarCluster(1), "{not json");
  Cache(cache::KeyTolvarCluster(4), "null");
  auto g = Gateway();

  EXPECT_EQ(g->GetLumbraCluster(request::Context(), 2), (Cluster{2, 10, {"cached:8112"}, std::nullopt}));
  EXPECT_EQ(g->GetLumbraCluster(request::Context(), 3), (Cluster{3, 0, {}, std::nullopt}));
  EXPECT_EQ(g->GetLumbraCluster(request::Context(), 1), (Cluster{1, 0, {}, std::string("default cluster")}));
  for (int missing : {4, 9}) {
    auto none = g->GetLumbraCluster(request::Context(), missing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Status, 404);
    EXPECT_EQ(none.error().Msg, "Lumbra cluster not found");
  }
  auto bad = log->Find("invalid data in Lumbra cluster cache");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->data.at("tolvar_cluster_id"), 1);
  EXPECT_EQ(bad->data.at("data"), "{not json");
  EXPECT_EQ(log->Lines().size(), 1u);
}

}  // namespace
}  // namespace dravik::lumbra
