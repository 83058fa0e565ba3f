// What the user store suites share: on the database base of the store suites, callers made of a
// user and an account id, a real memcached client, and an in-memory cache that records its calls
// and can be told to fail.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache/protocol_client.h"
#include "cache/server_list.h"
#include "request/context_keys.h"
#include "support/services.h"
#include "support/store_fixture.h"
#include "user/db/user_db.h"

namespace dravik::user::testing_store {

using namespace std::chrono_literals;

// A cache in a map. Failing calls answer the errors a broken memcached gives.
class MapCache final : public cache::MemcacheClient {
 public:
  errors::Status Delete(const request::Context&, std::string_view key) override {
    std::lock_guard lock(mu);
    ++deletes;
    if (failDelete) return std::unexpected(errors::New(errors::ErrCache, "unable to delete cache item"));
    items.erase(std::string(key));
    return {};
  }
  errors::Result<cache::Item> Get(const request::Context&, std::string_view key) override {
    std::lock_guard lock(mu);
    auto it = items.find(std::string(key));
    if (it == items.end()) return std::unexpected(errors::New(errors::ErrNotFound, "key was not found in cache"));
    return it->second;
  }
  errors::Status Set(const request::Context&, const cache::Item& item) override {
    std::lock_guard lock(mu);
    ++sets;
    if (failSet) return std::unexpected(errors::New(errors::ErrCache, "unable to set cache item"));
    items[item.Key] = item;
    return {};
  }

  std::mutex mu;
  std::map<std::string, cache::Item> items;
  int sets = 0;
  int deletes = 0;
  bool failDelete = false;
  bool failSet = false;
};

inline std::shared_ptr<cache::MemcacheClient> MemcachedClient() {
  const std::vector<std::string> servers = testsupport::MemcacheServerList();
  auto list = std::make_shared<cache::ServerList>();
  EXPECT_TRUE(list->SetServers(servers).has_value());
  return std::make_shared<cache::Client>(
      std::make_shared<cache::ProtocolClient>(list, cache::ProtocolOptions{.Timeout = 1s}), nullptr);
}

// The request context of a caller: its user id and, unless 0, its current account.
inline request::Context CallerContext(std::int32_t userID, std::int32_t accountID) {
  request::Context ctx = request::Context().WithValue<request::IDValue>(request::CtxKeyUserID, userID);
  if (accountID != 0) ctx = ctx.WithValue<request::IDValue>(request::CtxKeyAccountID, accountID);
  return ctx;
}

class StoreTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    // User ids of this test stay apart from those of other suites sharing the memcached servers.
    static std::atomic<int> n{0};
    userBase_ = 1000000 + (getpid() % 20000) * 100000 + (n++ % 50) * 2000;
    db_->Exec("SELECT setval('users_user_id_seq', " + std::to_string(userBase_) + ")");
  }
  void TearDown() override {
    if (memcached_) {
      for (auto id : created_) (void)memcached_->Delete(request::Context(), cache::KeyUser(id));
    }
    CloseDatabase();
  }

  std::int32_t AddUser(const std::string& firstname, const std::string& email,
                       const std::string& prefs = "{}") {
    auto id = std::stoi(Side("INSERT INTO users (firstname, lastname, email, password, preferences) VALUES ('" +
                             firstname + "', 'L', '" + email + "', 'hash', '" + prefs + "') RETURNING user_id"));
    created_.push_back(id);
    return id;
  }
  std::int32_t AddAccount(const std::string& name, const std::string& status = "active") {
    return std::stoi(Side("INSERT INTO accounts (account_name, account_url, status) VALUES ('" + name + "', '" + name +
                          "', '" + status + "') RETURNING account_id"));
  }
  void Link(std::int32_t user, std::int32_t account, std::int32_t role = 2) {
    Side(fmt::format("INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({}, {}, {})", user,
                     account, role));
  }
  void Grant(std::int32_t account, std::int32_t authorized, const std::string& access = "explicit") {
    Side(fmt::format("INSERT INTO accounts_authorized_access VALUES ({}, {}, '{}')", account, authorized, access));
  }

  std::shared_ptr<cache::MemcacheClient> Memcached() {
    if (!memcached_) memcached_ = MemcachedClient();
    return memcached_;
  }

  std::shared_ptr<cache::MemcacheClient> memcached_;
  std::vector<std::int32_t> created_;
  std::int64_t userBase_ = 0;
};

}  // namespace dravik::user::testing_store
