// A server over a fresh PostgreSQL database and the real memcached, for the suites of the resource
// routes that run through the whole chain with real API tokens: the listeners on ephemeral ports,
// a side connection to read what the database holds, and the answer's message and body.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/keys_server_routes.h"
#include "logger/log.h"
#include "toolkit/uuid.h"
#include "server/health_fixture.h"
#include "support/services.h"

namespace dravik::server::testing_support {

class StoreRoutesTest : public ::testing::Test {
 protected:
  // Ids of a suite stay apart from those of other suites sharing the memcached servers: each
  // fixture gets ten from base_.
  void SetUp() override {
    ApplyBaseSettings();
    db_ = std::make_unique<testsupport::TestDatabase>();
    config::Set(config::keys::DBConn, db_->URL());
    config::SetInteger(config::keys::DBMaxConns, 4);
    std::string servers = testsupport::MemcacheServers();
    for (char& c : servers)
      if (c == ',') c = ' ';
    config::Set(config::keys::CacheServers, servers);
    static std::atomic<int> n{0};
    base_ = (3000000 + (getpid() % 20000) * 100 + (n++ % 50) * 2) * 10;
  }

  // Serves once the suite has seeded its rows and settings; more connections (a gateway) may be
  // made by the caller before.
  void Start(const std::function<void(Server&)>& beforeServing = {}) {
    auto made = NewServer(mainLog_, accessLog_);
    ASSERT_TRUE(made) << made.error().Text();
    srv_ = *made;
    ASSERT_TRUE(srv_->ConnectSQL());
    ASSERT_TRUE(srv_->ConnectCache());
    if (beforeServing) beforeServing(*srv_);
    serving_ = std::thread([s = srv_] { (void)s->Serve(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((srv_->ListenAddress(std::string(ListenerPublic)).empty() ||
            srv_->ListenAddress(std::string(ListenerInternal)).empty()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Drops the cache entries under the keys the suite names, then stops the server.
  template <class Keys>
  void Stop(Keys&& keysOf) {
    if (auto c = srv_ ? srv_->Cache() : nullptr) {
      for (int id = base_; id < base_ + 10; ++id) {
        for (const auto& key : keysOf(id)) (void)c->Delete(request::Context(), key);
      }
    }
    if (srv_) srv_->Close();
    if (serving_.joinable()) serving_.join();
    srv_.reset();
    db_.reset();
    config::ResetStore();
  }

  // An active account with id base_ whose one user, also base_, is the configured super user with
  // the owner's role and an active API token; answers the token.
  std::string SeedSuperUser() {
    std::string token = toolkit::NewUUID();
    config::SetInteger(config::keys::SuperUserID, base_);
    db_->Exec(fmt::format(
        "INSERT INTO accounts (account_id, account_name, account_url, status) VALUES ({0}, 'a{0}', 'a{0}', 'active');"
        "INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on) VALUES"
        " ({0}, 'super{0}@example.test', 'Su', 'Per', 'h', true, now());"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({0}, {0}, 1);"
        "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token) VALUES"
        " ('{1}', {0}, 1, 'active', {0}, false);",
        base_, token));
    return token;
  }

  // The rows of a query as "a,b;c,d", NULL for a null.
  std::string Side(const std::string& sql) const {
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(db_->URL().c_str()), &PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), &PQclear);
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(c.get());
    std::string out;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      if (row > 0) out += ";";
      for (int col = 0; col < PQnfields(r.get()); ++col) {
        if (col > 0) out += ",";
        out += PQgetisnull(r.get(), row, col) ? "NULL" : PQgetvalue(r.get(), row, col);
      }
    }
    return out;
  }

  Answer CallOn(std::string_view listener, const std::string& method, const std::string& path,
                const std::string& token, const std::string& body = {}) {
    return Send(method, "http://" + srv_->ListenAddress(std::string(listener)) + path, body,
                {"X-Qorvanta-Auth-Token: " + token, "X-Qorvanta-App-Name: dravik-tests"});
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = {}) {
    return CallOn(ListenerPublic, method, path, token, body);
  }
  static std::string Message(const Answer& a) {
    auto doc = json::Read(a.body);
    return doc && doc->is_object() && doc->contains("message") ? (*doc)["message"].get<std::string>() : a.body;
  }
  static json::Value Body(const Answer& a) {
    auto doc = json::ReadAll(a.body);
    EXPECT_TRUE(doc) << a.body;
    return doc ? *doc : json::Value();
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::shared_ptr<Server> srv_;
  // The server's main and access logs; set before Start to read what it logs (none by default).
  std::shared_ptr<logger::Log> mainLog_;
  std::shared_ptr<logger::Log> accessLog_;
  std::thread serving_;
  int base_ = 0;
};

}  // namespace dravik::server::testing_support
