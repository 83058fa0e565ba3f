// What the contact group suites share: a fresh database with two accounts, their users and roles,
// callers of either account, and groups straight into the table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "config/store.h"
#include "contact_group/db/contact_group_db.h"
#include "json/json.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/store_fixture.h"
#include "support/token_caller.h"

namespace dravik::contact_group::testing_cg {

// Accounts 1 and 2; users 10 and 11 hold roles in account 1, user 20 in account 2.
inline constexpr std::int32_t kAccount = 1;
inline constexpr std::int32_t kOther = 2;
inline constexpr std::int32_t kUser = 10;
inline constexpr std::int32_t kColleague = 11;
inline constexpr std::int32_t kStranger = 20;

class ContactGroupTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "contact-group-test-hmac-key");
    Exec(
        "INSERT INTO accounts (account_id, account_name) VALUES (1, 'one'), (2, 'two');"
        "INSERT INTO users (user_id, email) VALUES (10, 'u10@example.com'), (11, 'u11@example.com'), "
        "(20, 'u20@example.com');"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES (10, 1, 1), (11, 1, 2), (20, 2, 1);"
        "INSERT INTO user_contact_info (user_id, contact_method, contact_info, last_modified_by) VALUES "
        "(11, 'sms', '+1 555 000 1111', 0), (20, 'sms', '+1 555 000 2222', 0);");
    store_ = db::NewContactGroupDB(conn_);
    ASSERT_NE(store_, nullptr);
  }

  request::Context Caller(std::int32_t account = kAccount, std::int32_t user = kUser,
                          request::Permissions perm = request::PermSuper) const {
    return testsupport::TokenCaller({.AccountID = account, .UserID = user, .Perm = perm});
  }

  void Exec(const std::string& sql) const { db_->Exec(sql); }

  // A group straight into the table; gives its id.
  std::int32_t AddGroup(const std::string& name, std::int32_t account = kAccount, bool active = true) const {
    return std::stoi(Side(fmt::format(
        "INSERT INTO contact_groups (name, account_id, active) VALUES ('{}', {}, {}) RETURNING contact_group_id", name,
        account, active)));
  }

  std::shared_ptr<db::ContactGroupDB> store_;
};

}  // namespace dravik::contact_group::testing_cg
