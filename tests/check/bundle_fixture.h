// The bundle suites' base: agents linked to an aggregator, bundles of checks written by plain SQL,
// and a check service over the real store and memcached whose agents are FakeAgents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "check/db/check_db.h"
#include "check/service.h"
#include "check_fixture.h"
#include "config/keys_sql.h"
#include "fake_agents.h"
#include "support/recording_log.h"
#include "support/services.h"

namespace dravik::check::testing_check {

// Sets up the world that the bundle suites act on, then gives them short helpers to fill it. SetUp
// points the cache at the test's memcached servers, inserts an aggregator and account limits, and
// last builds the service over them. The helpers write rows through plain SQL, so the starting
// state of a test does not depend on the service code being tested. Agents come first, as checks
// and bundles refer to them, and each is linked to the aggregator made in SetUp.
class BundleTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    std::string servers = testsupport::MemcacheServers();
    // The servers come as a comma-separated list, while the setting takes spaces: "a:1,b:2"
    // becomes "a:1 b:2".
    for (char& c : servers)
      if (c == ',') c = ' ';
    config::Set(config::keys::CacheServers, servers);
    cache_ = cache::NewClient(nullptr);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // client.
    ASSERT_NE(cache_, nullptr);
    // The group must exist first, because the aggregator's row below looks it up with a subselect.
    Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id");
    brimcast_ = std::stoi(Side(
        "INSERT INTO brimcasts (brimcast_group_id, cn, host, port, external_host, external_port) VALUES "
        "((SELECT min(brimcast_group_id) FROM brimcast_groups), 'agg', '10.9.0.1', 43191, 'agg.example.test', 443) "
        "RETURNING brimcast_id"));
    Side("UPDATE accounts SET account_url = 'acct-' || account_id RETURNING 1");
    Side("INSERT INTO account_limits (account_id, metric_limit, metrics_used) VALUES (1, 1000, 0), (2, 1000, 0) "
         "RETURNING 1");
    svc_ = MakeService(cache_);
  }

  // Lets a test build another service over a different cache client. It shares the same agents,
  // log and tag recorder, so their records are combined.
  std::shared_ptr<Service> MakeService(std::shared_ptr<cache::MemcacheClient> mc) {
    return std::make_shared<Service>(db::NewCheckDB(conn_), tags_, log_, std::move(mc), agents_->Factory());
  }

  // An active agent linked to the aggregator; ip and port as SQL values.
  std::int32_t Agent(std::int32_t group, const std::string& cn, const std::string& ip = "'10.0.0.1'",
                     const std::string& port = "43191", const std::string& extHost = "NULL",
                     const std::string& modules = "{http,httptrap,json,statsd,dns,ping,zelk,composite}") {
    // ip, port and extHost go into the SQL as they are, so text must bring its own quotes and NULL
    // must not have them. The names are quoted here.
    auto id = std::stoi(Side(fmt::format(
        "INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port, external_host) "
        "VALUES ({}, '{}', '{}', 'active', {}, {}, {}) RETURNING tavo_id",
        group, cn, cn, ip, port, extHost)));
    Side(fmt::format("INSERT INTO tavo_state (tavo_id, modules) VALUES ({}, '{}') RETURNING tavo_id", id, modules));
    Side(fmt::format("INSERT INTO tavo_brimcast (brimcast_id, tavo_id) VALUES ({}, {}) RETURNING tavo_id", brimcast_,
                     id));
    return id;
  }

  // A check row; bundle 0 leaves it without one.
  Added Check(std::int32_t tavo, std::int32_t bundle, const std::string& module, const std::string& definition,
              bool active = true, std::int32_t account = 1) {
    // Status follows the active flag, so the two columns agree. An empty definition and bundle 0
    // are both stored as NULL.
    auto id = Side(fmt::format(
        "INSERT INTO checks (tavo_id, account_id, check_module, target, active, current_definition, status, "
        "check_bundle_id) VALUES ({}, {}, '{}', 'example.com', {}, {}, '{}', {}) RETURNING check_id",
        tavo, account, module, active, definition.empty() ? "NULL" : "'" + definition + "'",
        active ? "active" : "inactive", bundle == 0 ? "NULL" : std::to_string(bundle)));
    return {std::stoi(id), Side("SELECT check_uuid FROM checks WHERE check_id = " + id), bundle};
  }
  // A bundle whose parent check is on the agent; more checks join it through Check.
  Added Bundle(std::int32_t tavo, const std::string& module, const std::string& definition,
               const std::string& name = "web", std::int32_t account = 1, const std::string& status = "active") {
    // Check and bundle refer to each other, so the check goes in without a bundle, the bundle is
    // made with it as parent, and an update closes the circle.
    auto parent = Check(tavo, 0, module, definition, true, account);
    auto bundle = std::stoi(Side(fmt::format(
        "INSERT INTO check_bundles (display_name, parent_check_id, status) VALUES ('{}', {}, '{}') "
        "RETURNING check_bundle_id",
        name, parent.check, status)));
    Side(fmt::format("UPDATE checks SET check_bundle_id = {} WHERE check_id = {} RETURNING 1", bundle, parent.check));
    // Check returned bundle 0; the caller needs the real ID to add more checks to the bundle.
    parent.bundle = bundle;
    return parent;
  }
  // The histogram argument is text, not a boolean, and is quoted like the type.
  void StoreMetric(const std::string& uuid, const std::string& name, const std::string& type = "numeric",
              const std::string& histogram = "false") {
    Side(fmt::format("INSERT INTO check_metrics (check_uuid, metric_name, type, histogram) VALUES ('{}', '{}', '{}', "
                     "'{}') RETURNING 1",
                     uuid, name, type, histogram));
  }

  std::shared_ptr<FakeAgents> agents_ = std::make_shared<FakeAgents>();
  std::shared_ptr<RecordingLumbra> tags_ = std::make_shared<RecordingLumbra>();
  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<cache::MemcacheClient> cache_;
  std::shared_ptr<Service> svc_;
  std::int32_t brimcast_ = 0;
};

}  // namespace dravik::check::testing_check
