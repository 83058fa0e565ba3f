// The broker-store suites' base: a fresh database with accounts, broker groups, agents, checks and
// aggregators made by plain SQL on a side connection, and a caller context per account.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "broker/db/broker_db.h"
#include "request/context.h"
#include "request/context_keys.h"
#include "support/store_fixture.h"

namespace dravik::broker::db::testing_broker {

// The helpers splice their arguments straight into SQL text, so names and CNs must hold no single
// quote. Those that return an id turn the text from RETURNING into an integer.
class BrokerDBTest : public testsupport::DatabaseTest {
 protected:
  // A fatal assertion inside OpenDatabase leaves only that function, so the macro around it is
  // what stops SetUp before conn_ is used. Accounts 1 to 3 exist before each test body.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    store_ = NewBrokerDB(conn_);
    ASSERT_TRUE(store_);
    for (int account : {1, 2, 3}) Side(fmt::format("INSERT INTO accounts (account_id) VALUES ({})", account));
  }

  // The context carries the account id and nothing else, so a test can act for an account without
  // a token.
  static request::Context Caller(std::int32_t account) {
    return request::Context().WithValue<request::IDValue>(request::CtxKeyAccountID, account);
  }

  // account 0 makes a public group; shares is an SQL integer array or NULL.
  std::int32_t AddGroup(const std::string& name, std::int32_t account, const std::string& shares = "NULL") {
    // Account 0 goes in as an unquoted NULL. The shares text is unquoted as well, so an array has
    // to bring its own quotes, as in "'{2}'".
    return std::stoi(Side(fmt::format("INSERT INTO tavo_groups (name, account_id, active, share_account_ids) "
                                      "VALUES ('{}', {}, true, {}) RETURNING tavo_group_id",
                                      name, account == 0 ? "NULL" : std::to_string(account), shares)));
  }
  std::int32_t AddTavo(std::int32_t group, const std::string& cn, const std::string& status = "active") {
    // Agents share one address and port, so the CN is what tells them apart. It also makes the
    // name: "cn-a" gives 'agent cn-a'.
    return std::stoi(Side(fmt::format("INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port) VALUES "
                                      "({}, 'agent {}', '{}', '{}', '10.0.0.1', 43191) RETURNING tavo_id",
                                      group, cn, cn, status)));
  }
  void AddCheck(std::int32_t tavo, std::int32_t account, const std::string& module, bool active = true,
                const std::string& status = "active") {
    Side(fmt::format("INSERT INTO checks (tavo_id, account_id, check_module, active, status, target) "
                     "VALUES ({}, {}, '{}', {}, '{}', 'example.com') RETURNING check_id",
                     tavo, account, module, active, status));
  }
  std::int32_t AddBrimcast(std::int32_t group, const std::string& cn, const std::string& allowed = "NULL") {
    // Both hosts derive from the CN: "agg" gets h-agg on 43191 and x-agg on 443.
    return std::stoi(Side(fmt::format(
        "INSERT INTO brimcasts (brimcast_group_id, cn, host, port, external_host, external_port, allowed_accounts) "
        "VALUES ({}, '{}', 'h-{}', 43191, 'x-{}', 443, {}) RETURNING brimcast_id",
        group, cn, cn, cn, allowed)));
  }
  // The count comes back as text, so tests compare it with "1", not 1.
  std::string Count(const std::string& table, const std::string& where = "true") {
    return Side(fmt::format("SELECT count(*) FROM {} WHERE {}", table, where));
  }

  std::shared_ptr<BrokerDB> store_;
};

}  // namespace dravik::broker::db::testing_broker
