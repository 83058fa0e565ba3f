// What the alert, maintenance and acknowledgement suites share: on the database base of the store
// suites, accounts, alerts and maintenance windows put straight into the tables, and the request
// context of a caller of an account.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/keys_auth.h"
#include "config/store.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/store_fixture.h"
#include "support/token_caller.h"

namespace dravik::testing_alerting {

inline std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class AlertingTest : public testsupport::DatabaseTest {
 protected:
  static constexpr std::int64_t kDay = 86400;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "alerting-test-hmac-key");
    AddAccount(1);
    AddAccount(2);
  }

  // The request context of a caller as the authentication stage leaves it.
  request::Context Caller(std::int32_t account, request::Permissions perm = request::PermSuper, std::int32_t user = 7,
                          std::int32_t token = 0) const {
    return testsupport::TokenCaller({.AccountID = account, .UserID = user, .TokenID = token, .Perm = perm});
  }

  void AddAccount(std::int32_t id, const std::string& status = "active") {
    db_->Exec(fmt::format("INSERT INTO accounts (account_id, account_name, account_url, status) "
                          "VALUES ({0}, 'acct{0}', 'acct{0}', '{1}')",
                          id, status));
  }

  // An alert that occurred the given seconds ago, cleared the given seconds ago (negative: active).
  struct Case {
    std::int32_t account = 1;
    std::int64_t ago = 60;
    std::int64_t clearedAgo = -1;
    int priority = 1;
    std::string check = "NULL";
    std::int32_t ruleSet = 0;
    std::string target = "NULL";
  };
  std::int32_t AddCase(const Case& c) {
    const std::string cleared =
        c.clearedAgo < 0 ? "NULL" : fmt::format("to_timestamp({})", Now() - c.clearedAgo);
    return std::stoi(Side(fmt::format(
        "INSERT INTO cases (account_id, occurred_on, cleared_on, priority, check_id, event_criteria_id, target) "
        "VALUES ({}, to_timestamp({}), {}, {}, {}, {}, {}) RETURNING case_id",
        c.account, Now() - c.ago, cleared, c.priority, c.check, c.ruleSet, c.target)));
  }

  // A window from start to stop (Unix seconds) as other components may have stored it.
  std::int32_t AddWindow(std::int32_t account, const std::string& type, const std::string& item,
                         const std::string& priorities, std::int64_t start, std::int64_t stop, bool active = true) {
    return std::stoi(Side(fmt::format(
        "INSERT INTO scheduled_maintenance (account_id, maintenance_type, maintenance_item, priorities, start_on, "
        "stop_on, active, last_modified_by, last_modified_on) VALUES ({}, '{}', '{}', '{}', to_timestamp({}), "
        "to_timestamp({}), {}, 7, now()) RETURNING maintenance_id",
        account, type, item, priorities, start, stop, active)));
  }
};

}  // namespace dravik::testing_alerting
