// The server with the real gateway over a fresh database and the real memcached: an account whose
// cluster names one fake time-series node, and an API token of that account issued to the
// application "promapp". Each test draws its own expression, so result-cache entries of one test
// never meet another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "config/keys_auth.h"
#include "config/keys_sql.h"
#include "config/store.h"
#include "fakes/lumbra_cluster.h"
#include "server/health_fixture.h"
#include "support/services.h"
#include "toolkit/uuid.h"

namespace dravik::server {

inline constexpr const char* kZELKPath = "/extension/lua/public/zelk_v1";

class PromQLGatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ApplyBaseSettings();
    db = std::make_unique<testsupport::TestDatabase>();
    config::Set(config::keys::DBConn, db->URL());
    config::SetInteger(config::keys::DBMaxConns, 4);
    config::Set(config::keys::CacheServers, testsupport::MemcacheServerList());
    token = toolkit::NewUUID();
    std::string id = token;
    for (char& c : id)
      if (c == '-') c = '_';
    expr = "up_" + id;
    // The gateway reads the account's cluster and the cluster's hosts from memcached before the
    // tables, and every suite of a run shares that memcached: other suites keep entries there for
    // small ids, naming nodes of their own that are gone or refuse, and the client built on them
    // waits out the request's whole deadline for a node. Ids of this test's own keep it on its node.
    account = testsupport::OwnID(1'500'000'000);
    const std::string acct = std::to_string(account);
    const std::string host = cluster.URL(0).substr(std::string_view("http://").size());
    db->Exec(
        "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES"
        " (" + acct + ", " + acct + ", '{\"" + host + "\"}', 'two');"
        "INSERT INTO accounts (account_id, status, tolvar_cluster_id) VALUES (" + acct + ", 'active', " + acct + ");"
        "INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on) VALUES"
        " (44, 'jo@example.test', 'Jo', 'Doe', 'h', true, now());"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES (44, " + acct + ", 2);"
        "INSERT INTO api_auth_tokens (auth_token_id, auth_token, account_id, role_id, status, user_id, is_account_token)"
        " VALUES (1, '" + token + "', " + acct + ", 2, 'active', 44, false);"
        "INSERT INTO api_applications (auth_token_id, app_name) VALUES (1, 'promapp');");
    srv = std::make_unique<testing_support::RoutesServer>(true);
    // An earlier process of the same number may have left entries for these ids.
    auto mc = srv->Get().Cache();
    ASSERT_TRUE(mc);
    for (const auto& key : {cache::KeyAccountTolvarClusterID(account), cache::KeyTolvarCluster(account)})
      (void)mc->Delete(request::Context(), key);
    ASSERT_TRUE(srv->Get().ConnectSQL());
    ASSERT_TRUE(srv->Get().ConnectLumbra());
  }
  void TearDown() override {
    srv.reset();
    db.reset();
    config::ResetStore();
  }

  // The node's answer to every query.
  void Answer(std::string body) {
    cluster.Node(0).Route("POST", kZELKPath,
                          fakes::LumbraAnswer{200, {{"Content-Type", "application/json"}}, std::move(body)});
  }
  // The body of the last query the node received.
  nlohmann::ordered_json LastQuery() {
    auto seen = cluster.Node(0).Requests(kZELKPath);
    if (seen.empty()) {
      ADD_FAILURE() << "the node received no query";
      return {};
    }
    return nlohmann::ordered_json::parse(seen.back().Body, nullptr, false);
  }
  testing_support::Answer Call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return testing_support::Send(method, srv->Public(target), body,
                                 {"X-Qorvanta-Auth-Token: " + token, "X-Qorvanta-App-Name: promapp",
                                  "Content-Type: application/x-www-form-urlencoded"});
  }

  fakes::LumbraCluster cluster{1};
  std::unique_ptr<testsupport::TestDatabase> db;
  std::unique_ptr<testing_support::RoutesServer> srv;
  std::string token, expr;
  std::int32_t account = 0;  // also the id of its cluster
};

}  // namespace dravik::server
