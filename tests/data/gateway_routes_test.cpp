// The data routes end to end: the server's own data service over the real gateway and client
// library, a fake time-series node, PostgreSQL for the account's cluster and the real memcached
// for the ownership entries.
#include <cstdint>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/keys.h"
#include "fakes/lumbra_cluster.h"
#include "lumbra/client.h"
#include "lumbra/db.h"
#include "server/health_fixture.h"
#include "server/lumbra_views.h"
#include "support/recording_log.h"
#include "support/services.h"
#include "support/store_fixture.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

using testing_support::Send;


class GatewayRoutesTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    testing_support::ApplyBaseSettings();
    std::string servers = testsupport::MemcacheServers();
    for (char& c : servers)
      if (c == ',') c = ' ';
    config::Set(config::keys::CacheServers, servers);
    // An interval of 0 is the node watcher's off switch: no suite here is about it.
    config::Set(config::keys::DBMonitor, "0s");
    mc = cache::NewClient(nullptr);
    ASSERT_TRUE(mc);
    // The gateway reads the account's cluster and the cluster's hosts from memcached before the
    // tables, and every suite of a run shares that memcached: the gateway's own suite keeps
    // entries there for its small ids, naming nodes that are gone, and clears them while it runs.
    // An account and cluster of this test's own keep each suite on its own entries.
    account = testsupport::OwnID(1'600'000'000);
    db_->Exec(fmt::format(
        "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES"
        " ({0}, {0}, '{{\"{1}\"}}', 'routes');"
        "INSERT INTO accounts (account_id, status, tolvar_cluster_id) VALUES ({0}, 'active', {0});",
        account, cluster.URL(0).substr(std::string_view("http://").size())));
    for (const auto& key : {cache::KeyAccountTolvarClusterID(account), cache::KeyTolvarCluster(account),
                            cache::KeyCheckAccountID(checkUUID), cache::KeyCheckID(checkUUID),
                            cache::KeyCheckAccountID(foreignUUID), cache::KeyCheckID(foreignUUID)})
      (void)mc->Delete(request::Context(), key);

    saved_ = newLumbraClient;
    newLumbraClient = [g = lumbra::NewClient(log, nullptr, mc, lumbra::NarrowSQL(conn_))](
                          Server&) -> std::shared_ptr<LumbraGateway> { return std::make_shared<LumbraViews>(g); };
    srv_ = std::make_unique<testing_support::RoutesServer>(true);
    ASSERT_TRUE(srv_->Get().ConnectLumbra());

    Tags(checkUUID, R"(["__account:)" + std::to_string(account) + R"(","__check_id:1234"])");
    Tags(foreignUUID, R"(["__account:13","__check_id:99"])");
    cluster.Node(0).Route("GET", "/read/", fakes::LumbraAnswer{200, {}, R"([[1700000000,"up"]])"});
    cluster.Node(0).Route("GET", "/find/", fakes::LumbraAnswer{200, {}, std::string(R"([{"uuid":")") + checkUUID + R"("}])"});
  }
  void TearDown() override {
    srv_.reset();
    newLumbraClient = saved_;
    CloseDatabase();
  }
  void Tags(const std::string& uuid, const std::string& tags) {
    cluster.Node(0).Route("GET", "/meta/check/tag/" + uuid,
                          fakes::LumbraAnswer{200, {}, "{\"" + uuid + "\":" + tags + "}"});
  }
  testing_support::Answer Call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return Send(method, srv_->Public(path), body,
                {testing_support::RoutesServer::JWTHeader({.account = account, .user = 1, .perm = request::PermRead})});
  }
  std::string Cached(const std::string& key) {
    auto item = mc->Get(request::Context(), key);
    return item ? item->Value : "<miss>";
  }

  fakes::LumbraCluster cluster{1};
  std::shared_ptr<testsupport::RecordingLog> log = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<cache::Client> mc;
  std::int32_t account = 0;  // also the id of its cluster
  // The ownership entries are kept by check in the shared memcached: checks of this test's own, so
  // that another run of the suite at the same time never finds this one's owner there.
  const std::string checkUUID = toolkit::NewUUID();
  const std::string foreignUUID = toolkit::NewUUID();
  LumbraClientFactory saved_;
  std::unique_ptr<testing_support::RoutesServer> srv_;
};

TEST_F(GatewayRoutesTest, ReadsThroughTheGatewayWithTheOwnershipEntries) {
  auto byID = Call("GET", "/data/1234_state?type=text&start=1&end=2");
  ASSERT_EQ(byID.status, 200) << byID.body;
  EXPECT_EQ(byID.body, "{\"_cid\":\"1234_state\",\"data\":[[1700000000,\"up\"]]}\n");
  EXPECT_EQ(Cached(cache::KeyCheckAccountID(checkUUID)), std::to_string(account));
  EXPECT_EQ(Cached(cache::KeyCheckID(checkUUID)), "1234");
  ASSERT_EQ(cluster.Node(0).Requests("/find/").size(), 1u);
  EXPECT_NE(cluster.Node(0).Requests("/find/")[0].Target.find("__check_id%3A1234"), std::string::npos)
      << cluster.Node(0).Requests("/find/")[0].Target;

  // The cached owner answers the next read without asking for the tags again.
  const auto tagReads = cluster.Node(0).Requests("/meta/check/tag/").size();
  auto byUUID = Call("GET", std::string("/data/") + checkUUID + "_state?type=text&start=1&end=2");
  EXPECT_EQ(byUUID.status, 200) << byUUID.body;
  EXPECT_EQ(cluster.Node(0).Requests("/meta/check/tag/").size(), tagReads);

  // Tags of another account cache nothing; a cached foreign owner is refused without the node.
  auto foreign = Call("GET", std::string("/data/") + foreignUUID + "_state?type=text&start=1&end=2");
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(Cached(cache::KeyCheckAccountID(foreignUUID)), "<miss>");
  ASSERT_TRUE(mc->Set(request::Context(), cache::Item{.Key = cache::KeyCheckAccountID(foreignUUID), .Value = "13"}));
  const auto before = cluster.Node(0).Hits();
  auto cachedForeign = Call("GET", std::string("/data/") + foreignUUID + "_state?type=text&start=1&end=2");
  EXPECT_EQ(cachedForeign.status, 404);
  EXPECT_NE(cachedForeign.body.find("check uuid not found"), std::string::npos) << cachedForeign.body;
  EXPECT_EQ(cluster.Node(0).Hits(), before);

  // A fetch naming the foreign check runs nothing.
  const std::string fetch = std::string(R"({"start":1700000000,"period":60,"count":1,"reduce":[{"label":"r","method":"pass"}],)") +
                            R"("streams":[{"uuid":")" + checkUUID + R"(","label":"a"},{"uuid":")" + foreignUUID + R"(","label":"b"}]})";
  EXPECT_EQ(Call("POST", "/data/fetch", fetch).status, 404);
  EXPECT_TRUE(cluster.Node(0).Requests("/fetch").empty());
}

// A node's time past the year 2262 cannot be held in nanoseconds: the read fails as an answer the
// server cannot read, instead of coming back as a time before 1970.
TEST_F(GatewayRoutesTest, NodeTimesBeyondTheClocksRangeAreNotWrapped) {
  const std::string window = "&start=1700000000&end=1700003600&period=60&format_fields=timestamp,value";
  cluster.Node(0).Route("GET", "/rollup/", fakes::LumbraAnswer{200, {}, R"([[1700000000.25,{"value":1}]])"});
  auto inRange = Call("GET", "/data/1234_cpu?type=numeric&format=tuple" + window);
  ASSERT_EQ(inRange.status, 200) << inRange.body;
  EXPECT_EQ(inRange.body, "{\"_cid\":\"1234_cpu\",\"data\":[[1700000000.25,1]]}\n");

  const struct {
    const char* type;
    const char* path;
    const char* answer;
  } far[] = {
      {"numeric", "/rollup/", R"([[9999999999.25,{"value":1}]])"},
      {"histogram", "/histogram/", R"([[9999999999.25,60,{"b":1}]])"},
      {"histogram", "/histogram/", R"([[1700000000,1e12,{"b":1}]])"},
      {"text", "/read/", R"([[9999999999.25,"up"]])"},
  };
  for (const auto& c : far) {
    cluster.Node(0).Route("GET", c.path, fakes::LumbraAnswer{200, {}, c.answer});
    auto got = Call("GET", std::string("/data/1234_cpu?type=") + c.type + "&format=tuple" + window);
    EXPECT_EQ(got.status, 500) << c.answer << ": " << got.body;
    EXPECT_NE(got.body.find("unable to read"), std::string::npos) << c.answer << ": " << got.body;
    EXPECT_EQ(got.body.find("-8446744"), std::string::npos) << c.answer << ": " << got.body;
  }
}

TEST_F(GatewayRoutesTest, FetchThroughTheGateway) {
  cluster.Node(0).Route("POST", "/fetch",
                        fakes::LumbraAnswer{200, {}, R"({"version":"DF4","head":{"count":1,"start":1700000000,"period":60},)"
                                                     R"("meta":[{"kind":"numeric","label":"a"}],"data":[[[]]]})"});
  const std::string fetch = std::string(R"({"start":1700000000,"period":60,"count":1,"reduce":[{"label":"r","method":"pass"}],)") +
                            R"("streams":[{"uuid":")" + checkUUID + R"(","name":"cpu","label":"a"}]})";
  auto df4 = Call("POST", "/data/fetch", fetch);
  ASSERT_EQ(df4.status, 200) << df4.body;
  EXPECT_EQ(df4.body,
            R"({"version":"DF4","head":{"count":1,"start":1700000000,"period":60},"meta":[{"kind":"numeric","label":"a"}],)"
            R"("data":[[null]]})" "\n");
  auto graph = Call("POST", "/data/fetch?format=highchartv1", fetch);
  ASSERT_EQ(graph.status, 200) << graph.body;
  EXPECT_EQ(graph.body, std::string(R"([{"uuid":")") + checkUUID +
                            R"(","name":"cpu","kind":"numeric","label":"a","data":[[1700000000000,null]]}])" "\n");
}

}  // namespace
}  // namespace dravik::server
