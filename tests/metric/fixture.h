// What the metric suites share: on the database base of the store suites, the checks, bundles,
// broker groups and metric rows of two accounts, callers of either, and a stand-in for the
// gateway's tag search.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/keys_auth.h"
#include "config/store.h"
#include "metric/lumbra.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/store_fixture.h"
#include "support/token_caller.h"

namespace dravik::metric::testing_metric {

inline const std::string kU9 = "00000000-0000-4000-8000-000000000009";
inline const std::string kU10 = "00000000-0000-4000-8000-000000000010";
inline const std::string kU20 = "00000000-0000-4000-8000-000000000020";
inline const std::string kUnknown = "00000000-0000-4000-8000-0000000000ff";

// Answers each tag search with what the test sets and keeps what it was asked.
class FakeLumbra final : public Lumbra {
 public:
  struct Call {
    std::int32_t Account = 0;
    std::string Query;
    tolvarkit::FindTagsOptions Options;
  };
  void Close() override {}
  errors::Result<tolvarkit::FindTagsResult> FindTags(const request::Context&, std::int32_t accountID,
                                                     std::string_view query,
                                                     const tolvarkit::FindTagsOptions& options) override {
    std::lock_guard lock(mu);
    calls.push_back(Call{accountID, std::string(query), options});
    if (answer) return answer(calls.back());
    return result;
  }
  Call Last() {
    std::lock_guard lock(mu);
    return calls.empty() ? Call{} : calls.back();
  }

  std::mutex mu;
  std::vector<Call> calls;
  errors::Result<tolvarkit::FindTagsResult> result = tolvarkit::FindTagsResult{};
  std::function<errors::Result<tolvarkit::FindTagsResult>(const Call&)> answer;
};

inline tolvarkit::FindTagsItem Item(std::string uuid, std::string name, std::vector<std::string> tags = {},
                                    std::vector<std::vector<std::int64_t>> activity = {}) {
  tolvarkit::FindTagsItem item;
  item.UUID = std::move(uuid);
  item.CheckTags = std::move(tags);
  item.MetricName = std::move(name);
  item.Type = "numeric";
  item.AccountID = 1;
  item.Activity = std::move(activity);
  return item;
}

class MetricTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "metric-test-hmac-key");
    // Account 1: checks 9 (active) and 10 (inactive) of bundle 10 on an agent of group "grp-a";
    // account 2: check 20. Metric rows: 9 cpu (active, units), 9 mem (inactive, no units: never
    // joined), 9 disk (inactive, units), 10 cpu (active, no units), 20 cpu (units).
    db_->Exec(fmt::format(R"(
      INSERT INTO tavo_groups (tavo_group_id, name) VALUES (1, 'grp-a'), (2, 'grp-b');
      INSERT INTO tavos (tavo_id, tavo_group_id) VALUES (1, 1), (2, 2);
      INSERT INTO check_bundles (check_bundle_id, account_id, display_name) VALUES (10, 1, 'Bundle A'), (20, 2, 'Bundle B');
      INSERT INTO checks (check_id, check_uuid, account_id, active, target, check_module, check_bundle_id, tavo_id) VALUES
        (9, '{0}', 1, true, 't9', 'http', 10, 1),
        (10, '{1}', 1, false, NULL, 'ping', 10, 1),
        (20, '{2}', 2, true, 't20', 'http', 20, 2);
      INSERT INTO check_metrics (check_uuid, metric_name, type, active, units) VALUES
        ('{0}', 'cpu', 'numeric', true, '%'),
        ('{0}', 'mem', 'numeric', false, NULL),
        ('{0}', 'disk', 'numeric', false, 'B'),
        ('{1}', 'cpu', 'numeric', true, NULL),
        ('{2}', 'cpu', 'numeric', true, 'ms');
      CREATE TABLE units_writes (n integer);
      CREATE FUNCTION count_units_write() RETURNS trigger LANGUAGE plpgsql AS
        $$ BEGIN INSERT INTO units_writes VALUES (1); RETURN NEW; END $$;
      CREATE TRIGGER units_written AFTER UPDATE ON check_metrics FOR EACH ROW EXECUTE FUNCTION count_units_write();
    )",
                          kU9, kU10, kU20));
  }

  request::Context Caller(std::int32_t account, request::Permissions perm = request::PermSuper) const {
    return testsupport::TokenCaller({.AccountID = account, .UserID = 1, .Perm = perm});
  }

  std::string UnitsWrites() { return Side("SELECT count(*) FROM units_writes"); }
  std::string Units(const std::string& uuid, const std::string& name) {
    return Side(fmt::format("SELECT coalesce(units, '<null>') FROM check_metrics WHERE check_uuid = '{}' AND "
                            "metric_name = '{}'",
                            uuid, name));
  }
};

}  // namespace dravik::metric::testing_metric
