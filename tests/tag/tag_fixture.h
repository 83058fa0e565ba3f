// What the tag suites share: a fresh database per test with the handle connected to it, an
// account's catalogue and tagged objects, and callers with and without the write bit.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "config/keys_auth.h"
#include "config/keys_sql.h"
#include "config/store.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "sqldb/sql_conn.h"
#include "support/services.h"

namespace dravik::tag::testing_tag {

class TagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetStore();
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "tag-test-hmac-key");
    db_ = std::make_unique<testsupport::TestDatabase>();
    config::Set(config::keys::DBConn, db_->URL());
    config::SetInteger(config::keys::DBMaxConns, 4);
    conn_ = sqldb::NewSQLConn("test", nullptr, nullptr);
    auto st = conn_->Connect();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
    conn_.reset();
    db_.reset();
    config::ResetStore();
  }

  // The request context of an account's caller as the authentication stage leaves it.
  request::Context Caller(std::int32_t account, request::Permissions perm = request::PermSuper) const {
    request::TokenClaims claims{.AccountID = account, .UserID = 1, .Perm = perm};
    auto token = request::CreateToken(request::Context(), &claims);
    EXPECT_TRUE(token.has_value()) << token.error().Text();
    return request::Context().WithValue(request::CtxKeyJWT, token.value_or(""));
  }

  // Runs SQL on a connection of its own and gives the first value of the first row.
  std::string Side(const std::string& sql) const {
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(db_->URL().c_str()), &PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), &PQclear);
    auto status = PQresultStatus(r.get());
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(c.get());
    if (status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 && !PQgetisnull(r.get(), 0, 0)) {
      return PQgetvalue(r.get(), 0, 0);
    }
    return "";
  }

  void AddTag(std::int32_t account, const std::string& category, const std::string& value, bool deleted = false) {
    Side(fmt::format("INSERT INTO tag_codes (tag_category, tag_value, account_id, deleted) VALUES ('{}', '{}', {}, {})",
                     category, value, account, deleted));
  }
  std::string Deleted(std::int32_t account, const std::string& category, const std::string& value) {
    return Side(fmt::format("SELECT deleted FROM tag_codes WHERE account_id = {} AND tag_category = '{}' "
                            "AND tag_value = '{}'",
                            account, category, value));
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::shared_ptr<sqldb::SQLConn> conn_;
};

}  // namespace dravik::tag::testing_tag
