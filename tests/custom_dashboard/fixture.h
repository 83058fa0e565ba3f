// What the custom dashboard suites share: on the database base of the store suites, two accounts
// with users and roles, callers of either account, and rows of the neighbouring tables
// (legacy dashboards, checks) that defaults and favorites name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/keys_auth.h"
#include "config/store.h"
#include "custom_dashboard/db/custom_dashboard_db.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/store_fixture.h"

namespace dravik::custom_dashboard::testing_cd {

// Accounts 1 and 2; users 10 and 11 hold roles in account 1, user 20 in account 2, user 30 in none.
inline constexpr std::int32_t kAccount = 1;
inline constexpr std::int32_t kOther = 2;
inline constexpr std::int32_t kUser = 10;
inline constexpr std::int32_t kColleague = 11;
inline constexpr std::int32_t kOtherUser = 20;
inline constexpr std::int32_t kLoner = 30;

class CustomDashboardTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "custom-dashboard-test-hmac-key");
    db_->Exec(
        "INSERT INTO accounts (account_id, account_name) VALUES (1, 'one'), (2, 'two');"
        "INSERT INTO users (user_id, email) VALUES (10, 'u10@example.com'), (11, 'u11@example.com'), "
        "(20, 'u20@example.com'), (30, 'u30@example.com');"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES (10, 1, 1), (11, 1, 2), (20, 2, 1);");
    store_ = db::NewCustomDashboardDB(conn_);
    ASSERT_NE(store_, nullptr);
  }

  // The request context of a caller as the authentication stage leaves it.
  request::Context Caller(std::int32_t account = kAccount, std::int32_t user = kUser,
                          request::Permissions perm = request::PermSuper) const {
    request::TokenClaims claims{.AccountID = account, .UserID = user, .Perm = perm};
    auto token = request::CreateToken(request::Context(), &claims);
    EXPECT_TRUE(token.has_value()) << token.error().Text();
    return request::Context().WithValue(request::CtxKeyJWT, token.value_or(""));
  }
  // A caller known only by its account.
  request::Context AccountOnly(std::int32_t account = kAccount) const {
    return request::Context().WithValue<request::IDValue>(request::CtxKeyAccountID, account);
  }

  void Exec(const std::string& sql) const { db_->Exec(sql); }
  std::string Count(const std::string& table, const std::string& where = "true") const {
    return Side(fmt::format("SELECT count(*) FROM {} WHERE {}", table, where));
  }

  // A dashboard of the account straight into the table.
  void AddDashboard(const std::string& uuid, std::int32_t account = kAccount, const std::string& title = "board") const {
    Exec(fmt::format("INSERT INTO custom_dashboards (custom_dashboard_uuid, account_id, title) VALUES ('{}', {}, '{}')",
                     uuid, account, title));
  }
  void AddQuery(const std::string& uuid, std::int32_t account = kAccount, bool shared = false) const {
    Exec(fmt::format("INSERT INTO custom_dashboard_metric_queries (query_uuid, account_id, title, transform, is_shared) "
                     "VALUES ('{}', {}, 'q', 'average', {})",
                     uuid, account, shared));
  }
  void AddWidget(const std::string& uuid, const std::string& dashboard, const std::string& config) const {
    Exec(fmt::format("INSERT INTO custom_dashboard_widgets (widget_uuid, custom_dashboard_uuid, widget_type, config) "
                     "VALUES ('{}', '{}', 'chart', '{}')",
                     uuid, dashboard, config));
  }
  // A legacy dashboard; gives its id.
  std::int32_t AddLegacy(const std::string& uuid, std::int32_t account = kAccount, bool active = true,
                         std::int32_t createdBy = kUser, bool shared = false) const {
    return std::stoi(Side(fmt::format(
        "INSERT INTO dashboards (dashboard_uuid, account_id, active, created_by, shared) "
        "VALUES ('{}', {}, {}, {}, {}) RETURNING dashboard_id",
        uuid, account, active, createdBy, shared)));
  }
  void AddCheck(const std::string& uuid, std::int32_t account = kAccount) const {
    Exec(fmt::format("INSERT INTO checks (check_uuid, account_id) VALUES ('{}', {})", uuid, account));
  }

  std::shared_ptr<db::CustomDashboardDB> store_;
};

// UUIDs the suites name, canonical.
inline const std::string kDash1 = "0a1b2c3d-0000-4000-8000-000000000001";
inline const std::string kDash2 = "0a1b2c3d-0000-4000-8000-000000000002";
inline const std::string kWidget1 = "1a1b2c3d-0000-4000-8000-000000000001";
inline const std::string kWidget2 = "1a1b2c3d-0000-4000-8000-000000000002";
inline const std::string kQuery1 = "2a1b2c3d-0000-4000-8000-000000000001";
inline const std::string kQuery2 = "2a1b2c3d-0000-4000-8000-000000000002";
inline const std::string kQuery3 = "2a1b2c3d-0000-4000-8000-000000000003";
inline const std::string kCheck1 = "3a1b2c3d-0000-4000-8000-000000000001";
inline const std::string kLegacy1 = "4a1b2c3d-0000-4000-8000-000000000001";

}  // namespace dravik::custom_dashboard::testing_cd
