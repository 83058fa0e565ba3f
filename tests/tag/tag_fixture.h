// What the tag suites share: on the database base of the store suites, an account's catalogue
// and tagged objects, and callers with and without the write bit.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/keys_auth.h"
#include "config/store.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/store_fixture.h"
#include "support/token_caller.h"

namespace dravik::tag::testing_tag {

class TagTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "tag-test-hmac-key");
  }

  // The request context of an account's caller as the authentication stage leaves it.
  request::Context Caller(std::int32_t account, request::Permissions perm = request::PermSuper) const {
    return testsupport::TokenCaller({.AccountID = account, .UserID = 1, .Perm = perm});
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
};

}  // namespace dravik::tag::testing_tag
