// The account's cluster and the cluster's record: cache entries first, the tables when an entry is
// missing, unreadable or names cluster 0.
#include <fmt/format.h>

#include "gateway_fixture.h"
#include "support/services.h"

namespace dravik::lumbra {
namespace {

using testing::GatewayTest;

// Account 10 gets 9 from its entry although its row says 2. Account 13's "0" sends the lookup to
// the row, which says 3. Account 12's entry cannot be read and its row holds NULL, which gives the
// default cluster, 1. Account 11 is suspended and 99 has no row.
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
      // Suspended and unknown accounts get the same status and message, so the answer does not
      // tell a caller whether an account exists.
      ASSERT_FALSE(got.has_value()) << c.account;
      EXPECT_EQ(got.error().Status, 403);
      EXPECT_EQ(got.error().Msg, "not authorized to access requested account");
    }
  }
  // The log keeps the raw entry, line break included, with the account it belongs to, so a bad
  // writer can be traced.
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

// Account 10 has a row but no cache entry, so a gateway with the cache alone refuses it with 403,
// just as if the account did not exist. A gateway with neither source reports a different error,
// since it had nothing to ask.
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

// Renaming the columns makes the queries themselves fail while the rows stay in place, which
// separates a database error from a missing account or cluster. The cache is left out so that no
// entry can answer first.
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

// The clusters are the test's own: the database-cluster monitor of every other suite's server
// writes the cached records of its database's clusters (the default one, 1, and those its tests
// made, 2 and on) to the memcached all suites share.
TEST_F(GatewayTest, ClusterRecordFromCacheOrTable) {
  // The five ids must differ from each other: three get rows, four get cache entries, and each
  // stands for one path through the lookup.
  const std::int32_t hit = testsupport::OwnID(1'800'000'000), zero = testsupport::OwnID(1'800'000'000),
                     bad = testsupport::OwnID(1'800'000'000), none = testsupport::OwnID(1'800'000'000),
                     missing = testsupport::OwnID(1'800'000'000);
  // The doubled braces are the format library's escape and reach the database as '{}', an empty
  // array. The ids none and missing get no row, so falling through to the table ends in 404 for
  // them.
  db_->Exec(fmt::format("INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES "
                        "({}, 10, '{{}}', 'two'), ({}, 0, '{{}}', NULL), ({}, 0, '{{}}', 'unreadable entry');",
                        hit, zero, bad));
  // The other four entries are overwritten below; this one has to be absent.
  ClearCache({missing});
  Cache(cache::KeyTolvarCluster(hit), Cluster{hit, 10, {"cached:8112"}, std::nullopt}.JSON());
  // The owner 5 and the host in this entry must not leak into the result: the record expected
  // below has owner 0 and no hosts, as in the row.
  Cache(cache::KeyTolvarCluster(zero), R"({"owner_account_id":5,"hosts":["zero:1"]})");  // id 0: missing
  Cache(cache::KeyTolvarCluster(bad), "{not json");
  // This is valid JSON, so it is treated as a missing entry and not logged as invalid data.
  Cache(cache::KeyTolvarCluster(none), "null");
  auto g = Gateway();

  // The cached host and the absent description both differ from the row, so a match proves that
  // the table was not used.
  EXPECT_EQ(g->GetLumbraCluster(request::Context(), hit), (Cluster{hit, 10, {"cached:8112"}, std::nullopt}));
  EXPECT_EQ(g->GetLumbraCluster(request::Context(), zero), (Cluster{zero, 0, {}, std::nullopt}));
  EXPECT_EQ(g->GetLumbraCluster(request::Context(), bad), (Cluster{bad, 0, {}, std::string("unreadable entry")}));
  for (int id : {none, missing}) {
    auto gone = g->GetLumbraCluster(request::Context(), id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Status, 404);
    EXPECT_EQ(gone.error().Msg, "Lumbra cluster not found");
  }
  auto invalid = log->Find("invalid data in Lumbra cluster cache");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->data.at("tolvar_cluster_id"), bad);
  EXPECT_EQ(invalid->data.at("data"), "{not json");
  // Just the unreadable entry is logged; the null, the id 0 and the absent entry pass silently.
  EXPECT_EQ(log->Lines().size(), 1u);
  // The fixture clears its own fixed ids alone, so these entries would stay in the shared
  // memcached.
  ClearCache({hit, zero, bad, none});
}

}  // namespace
}  // namespace dravik::lumbra
