// The check suites' base: a fresh database with broker groups, agents, bundles and checks made by
// plain SQL, and callers of an account with and without permissions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "check/views.h"
#include "request/context.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "support/store_fixture.h"
#include "support/token_caller.h"

namespace dravik::check::testing_check {

// The time-series view of the check service, keeping every tag set written.
class RecordingLumbra final : public Lumbra {
 public:
  // Reports every tag as written and never fails. Each call is appended, repeats included, so a
  // test can check both the order and the number of updates.
  errors::Result<std::int64_t> UpdateCheckTags(const request::Context&, std::string_view uuid,
                                               const std::vector<std::string>& tags) override {
    calls.emplace_back(std::string(uuid), tags);
    return static_cast<std::int64_t>(tags.size());
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
};

class CheckTest : public testsupport::DatabaseTest {
 protected:
  // The macro leaves this method at once if the database cannot be opened, before any statement is
  // tried on it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    // The token settings are put in place here so that they are ready before a test asks Caller
    // for a token.
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "check-test-hmac-key");
    // Two accounts, so that suites can check what one of them sees of the other's rows.
    for (int account : {1, 2}) Side(fmt::format("INSERT INTO accounts (account_id) VALUES ({})", account));
  }

  // Callers have super permission unless a test passes a narrower one to provoke a refusal. The
  // user id is 1 for every account.
  request::Context Caller(std::int32_t account, request::Permissions perm = request::PermSuper) const {
    return testsupport::TokenCaller({.AccountID = account, .UserID = 1, .Perm = perm});
  }

  // account 0: a public group.
  std::int32_t AddGroup(const std::string& name, std::int32_t account) {
    // Side hands back the RETURNING value as text, and std::stoi throws if it is no number. The
    // name is put between quotes as it stands, so it must not contain a single quote.
    return std::stoi(Side(fmt::format("INSERT INTO tavo_groups (name, account_id, active) VALUES ('{}', {}, true) "
                                      "RETURNING tavo_group_id",
                                      name, account == 0 ? "NULL" : std::to_string(account))));
  }
  // external_host and external_port as SQL values (NULL allowed).
  std::int32_t AddTavo(std::int32_t group, const std::string& cn, const std::string& ip, int port,
                       const std::string& extHost = "NULL", const std::string& extPort = "NULL",
                       const std::string& status = "active") {
    // cn and ip get their quotes here, but extHost must bring its own, as in "'ext.example.com'";
    // without them SQL would read it as a column name. cn also serves as the broker's name.
    return std::stoi(Side(fmt::format(
        "INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port, external_host, external_port) "
        "VALUES ({}, '{}', '{}', '{}', '{}', {}, {}, {}) RETURNING tavo_id",
        group, cn, cn, status, ip, port, extHost, extPort)));
  }
  struct Added {
    std::int32_t check;
    std::string uuid;
    std::int32_t bundle;
  };
  // The check and its bundle refer to each other, so the check is inserted first without a bundle,
  // then the bundle with the check as parent, and the last update closes the circle. An empty
  // definition is stored as NULL. active sets both the flag and the status of the check, while the
  // bundle is active in either case.
  Added AddCheck(std::int32_t tavo, std::int32_t account, const std::string& module, const std::string& definition,
                 bool active = true, const std::string& name = "site") {
    std::string check = Side(fmt::format(
        "INSERT INTO checks (tavo_id, account_id, check_module, target, active, current_definition, status) "
        "VALUES ({}, {}, '{}', 'example.com', {}, {}, '{}') RETURNING check_id",
        tavo, account, module, active, definition.empty() ? "NULL" : "'" + definition + "'",
        active ? "active" : "inactive"));
    // The doubled braces are fmt's escape for single ones; the stored value is the array literal
    // {env:prod}.
    std::string bundle = Side(fmt::format("INSERT INTO check_bundles (display_name, parent_check_id, tags, status) "
                                          "VALUES ('{}', {}, '{{env:prod}}', 'active') RETURNING check_bundle_id",
                                          name, check));
    Side(fmt::format("UPDATE checks SET check_bundle_id = {} WHERE check_id = {}", bundle, check));
    // The insert gives no UUID, so it is read back from the row.
    return {std::stoi(check), Side("SELECT check_uuid FROM checks WHERE check_id = " + check), std::stoi(bundle)};
  }
};

}  // namespace dravik::check::testing_check
