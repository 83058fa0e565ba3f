// The server with its real time-series gateway over the real PostgreSQL and memcached, and a fake
// node as the account's cluster: what the authentication stage, the proxy and the account's
// sample rate do once the gateway resolves an account to its nodes.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/sample_rate.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "config/store.h"
#include "fakes/lumbra_node.h"
#include "request/context_keys.h"
#include "server/store_routes_fixture.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

constexpr const char* kZELKPath = "/extension/lua/public/zelk_v1";

class GatewayRoutesTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    active_ = base_;
    suspended_ = base_ + 1;
    cluster_ = base_;
    activeToken_ = toolkit::NewUUID();
    suspendedToken_ = toolkit::NewUUID();
    const std::string host = node_.URL().substr(std::string_view("http://").size());
    db_->Exec(fmt::format(
        "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES"
        " ({2}, {0}, '{{\"{3}\"}}', 'e2e');"
        "INSERT INTO accounts (account_id, account_name, account_url, status, tolvar_cluster_id) VALUES"
        " ({0}, 'a{0}', 'a{0}', 'active', {2}), ({1}, 'b{1}', 'b{1}', 'suspended', {2});"
        "INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on) VALUES"
        " ({0}, 'a{0}@example.test', 'A', 'A', 'h', true, now()), ({1}, 'b{1}@example.test', 'B', 'B', 'h', true, now());"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({0}, {0}, 1), ({1}, {1}, 1);"
        "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token) VALUES"
        " ('{4}', {0}, 1, 'active', {0}, false), ('{5}', {1}, 1, 'active', {1}, false);",
        active_, suspended_, cluster_, host, activeToken_, suspendedToken_));
    Start([](Server& s) { ASSERT_TRUE(s.ConnectLumbra()); });
  }
  void TearDown() override {
    Stop([](int id) {
      return std::vector<std::string>{cache::KeyUser(id), cache::KeyAccount(id), cache::KeyAccountTolvarClusterID(id),
                                      cache::KeyTolvarCluster(id), cache::KeyAccountURL(fmt::format("a{}", id)),
                                      cache::KeyAccountURL(fmt::format("b{}", id))};
    });
  }

  fakes::LumbraNode node_;
  int active_ = 0, suspended_ = 0, cluster_ = 0;
  std::string activeToken_, suspendedToken_;
};

TEST_F(GatewayRoutesTest, TheProxyReachesTheNodesOfTheAccountsCluster) {
  node_.SetAnswer({200, {{"Content-Type", "application/json"}}, R"({"tags":["a"]})"});
  auto a = Call("GET", "/lumbra/find/tags?query=and(a)", activeToken_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"tags":["a"]})");
  auto requests = node_.Requests("/find/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Target, fmt::format("/find/{}/tags?query=and(a)", active_));
  EXPECT_EQ(requests[0].Header("X-Qorvanta-Account-Id"), std::to_string(active_));
}

TEST_F(GatewayRoutesTest, AnInactiveAccountIsRefusedByTheStage) {
  // An API token of a suspended account is refused before the stage; a signed request JWT names
  // the account without reading it, so the gateway's lookup is what refuses it.
  EXPECT_EQ(Call("GET", "/lumbra/find/tags?query=and(a)", suspendedToken_).status, 401);
  const std::string jwt =
      testing_support::RoutesServer::JWTHeader({suspended_, suspended_, request::PermRead | request::PermWrite});
  auto a = testing_support::Send(
      "GET", "http://" + srv_->ListenAddress(std::string(ListenerPublic)) + "/lumbra/find/tags?query=and(a)", "", {jwt});
  EXPECT_EQ(a.status, 401) << a.body;
  EXPECT_EQ(Message(a), "unauthorized request invalid account");
  EXPECT_EQ(node_.Hits(), 0u);
}

TEST_F(GatewayRoutesTest, TheSampleRateIsAnsweredByTheNode) {
  // The query runs as the service's own account, here the active one on the node's cluster.
  config::SetInteger(account::KeySampleRateAccountID, active_);
  node_.Route("POST", kZELKPath,
              fakes::LumbraAnswer{200,
                                  {{"Content-Type", "application/json"}},
                                  R"({"version":"DF4","head":{"count":1,"start":120,"period":60},)"
                                  R"("meta":[{"kind":"numeric","label":"rate"}],"data":[[2.5]]})"});
  auto a = Call("GET", "/account/sample_rate?format=df4", activeToken_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["data"], json::Value::parse("[[2.5]]")) << a.body;
  ASSERT_EQ(node_.Requests(kZELKPath).size(), 1u);
  EXPECT_NE(node_.Requests(kZELKPath)[0].Body.find(std::to_string(active_)), std::string::npos)
      << "the query names the service's account";
}

}  // namespace
}  // namespace dravik::server
