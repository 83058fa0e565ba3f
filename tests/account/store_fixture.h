// What the account store's suites share: on the database base of the store suites, the real
// memcached servers of the test run, a logger that keeps its lines, and row helpers.
#pragma once

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/db/account_db.h"
#include "cache/cache.h"
#include "cache/protocol_client.h"
#include "cache/server_list.h"
#include "request/context_keys.h"
#include "support/recording_log.h"
#include "support/services.h"
#include "support/store_fixture.h"

namespace dravik::account::db::testing {

using namespace std::chrono_literals;

class StoreTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase(log_));
    auto list = std::make_shared<cache::ServerList>();
    ASSERT_TRUE(list->SetServers(testsupport::MemcacheServerList()));
    cache_ = std::make_shared<cache::Client>(
        std::make_shared<cache::ProtocolClient>(list, cache::ProtocolOptions{.Timeout = 2s}), nullptr);
    // Ids start at a value no earlier test used, so cache entries of one test never meet another.
    base_ = static_cast<std::int32_t>(std::random_device{}() % 1'000'000) * 1000 + 1000;
    exec(fmt::format("SELECT setval('accounts_account_id_seq', {0}); SELECT setval('users_user_id_seq', {0}); "
                     "SELECT setval('api_auth_tokens_auth_token_id_seq', {0});",
                     base_));
    store_ = NewAccountDB(conn_, cache_, log_);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    store_.reset();
    CloseDatabase();
  }

  void exec(const std::string& sql) const { db_->Exec(sql); }

  // The first column of the first row as text ("" for NULL or no row).
  std::string value(const std::string& sql) const {
    std::optional<std::string> out;
    auto st = conn_->QueryRowContext(ctx_, "SELECT (" + sql + ")::text")->Scan(&out);
    if (!st && !sqldb::IsNoRows(st.error())) ADD_FAILURE() << sql << ": " << st.error().Text();
    return out.value_or("");
  }
  std::int64_t number(const std::string& sql) const {
    std::string text = value(sql);
    return text.empty() ? -1 : std::stoll(text);
  }
  // Runs an INSERT ... RETURNING of one integer column and gives it.
  std::int32_t inserted(const std::string& sql) const {
    std::int32_t id = 0;
    auto st = conn_->QueryRowContext(ctx_, sql)->Scan(&id);
    if (!st) ADD_FAILURE() << sql << ": " << st.error().Text();
    return id;
  }

  std::int32_t insertUser(const std::string& email, bool active = true, bool confirmed = true,
                          const std::string& extended = "NULL") const {
    return inserted(fmt::format(
        "INSERT INTO users (firstname, lastname, email, password, active, confirmed_on, "
        "extended_permissions) VALUES ('F', 'L', '{}', 'x', {}, {}, {}) RETURNING user_id",
        email, active ? "true" : "false", confirmed ? "now()" : "NULL", extended));
  }

  std::int32_t insertAccount(const std::string& url, const std::string& extraColumns = "",
                             const std::string& extraValues = "") const {
    return inserted(fmt::format(
        "INSERT INTO accounts (account_name, account_url, account_uuid, status, account_timezone{}) "
        "VALUES ('Name {}', '{}', gen_random_uuid(), 'active', 'UTC'{}) RETURNING account_id",
        extraColumns, url, url, extraValues));
  }

  std::optional<std::string> cached(const std::string& key) const {
    auto item = cache_->Get(ctx_, key);
    if (!item) return std::nullopt;
    return item->Value;
  }
  void putCache(const std::string& key, const std::string& value) const {
    ASSERT_TRUE(cache_->Set(ctx_, cache::Item{.Key = key, .Value = value}));
  }

  // A store whose cache server refuses every connection.
  std::shared_ptr<AccountDB> storeWithDeadCache() const {
    auto list = std::make_shared<cache::ServerList>();
    EXPECT_TRUE(list->SetServers(std::vector<std::string>{"127.0.0.1:1"}));
    auto dead = std::make_shared<cache::Client>(
        std::make_shared<cache::ProtocolClient>(list, cache::ProtocolOptions{.Timeout = 1s}), nullptr);
    return NewAccountDB(conn_, dead, log_);
  }

  request::Context asUser(std::int32_t userID) const {
    return ctx_.WithValue<request::IDValue>(request::CtxKeyUserID, userID);
  }

  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<cache::Client> cache_;
  std::shared_ptr<AccountDB> store_;
  std::int32_t base_ = 0;
  request::Context ctx_;
};

}  // namespace dravik::account::db::testing
