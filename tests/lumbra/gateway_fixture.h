// The gateway over a fresh database, the real memcached and, where a test needs nodes, a fake
// cluster: accounts 10 (active, cluster 2), 11 (suspended), 12 (active, no cluster of its own),
// 13 (active, cluster 3), and the clusters 1 (no hosts), 2 and 3.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_sql.h"
#include "config/store.h"
#include "logger/logger.h"
#include "lumbra/client.h"
#include "request/context_keys.h"
#include "support/recording_log.h"
#include "support/store_fixture.h"
#include "telemetry_fixture.h"

namespace dravik::lumbra::testing {

using testsupport::RecordingLog;

class GatewayTest : public testsupport::DatabaseTest, public Telemetered {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    std::string servers = testsupport::MemcacheServers();
    for (char& c : servers)
      if (c == ',') c = ' ';
    config::Set(config::keys::CacheServers, servers);
    // An interval of 0 is the node watcher's off switch: no watcher passes while a test runs
    // unless it asks for them. A watcher's health pass takes the fake nodes, which tell nothing of
    // their health, off the active list.
    config::Set(config::keys::DBMonitor, "0s");
    mc = cache::NewClient(nullptr);
    ASSERT_TRUE(mc);
    db_->Exec(
        "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES "
        "(2, 10, '{}', 'two'), (3, 0, '{}', NULL);"
        "INSERT INTO accounts (account_id, status, tolvar_cluster_id) VALUES "
        "(10, 'active', 2), (11, 'suspended', 2), (12, 'active', NULL), (13, 'active', 3);");
    ClearCache();
  }
  void TearDown() override {
    ClearCache();
    CloseDatabase();
  }

  void ClearCache() { ClearCache({1, 2, 3, 4, 9, 10, 11, 12, 13, 14}); }
  // The account and cluster entries of the ids given.
  void ClearCache(std::initializer_list<int> ids) {
    for (int id : ids) {
      (void)mc->Delete(request::Context(), cache::KeyAccountTolvarClusterID(id));
      (void)mc->Delete(request::Context(), cache::KeyTolvarCluster(id));
    }
  }
  void Cache(std::string key, std::string value) {
    cache::Item item;
    item.Key = std::move(key);
    item.Value = std::move(value);
    ASSERT_TRUE(mc->Set(request::Context(), item));
  }
  // Sets the hosts of a cluster's row.
  void Hosts(int cluster, const std::vector<std::string>& hosts) {
    std::string array = "{";
    for (std::size_t i = 0; i < hosts.size(); ++i) array += (i ? "," : "") + ("\"" + hosts[i] + "\"");
    array += "}";
    db_->Exec("UPDATE tolvar_clusters SET hosts = '" + array + "' WHERE tolvar_cluster_id = " +
              std::to_string(cluster));
  }

  std::shared_ptr<Client> Gateway(bool withCache = true, bool withDB = true, bool withTelemetry = false) {
    return NewClient(log, withTelemetry ? tel : nullptr, withCache ? mc : nullptr,
                     withDB ? NarrowSQL(conn_) : nullptr);
  }
  // A caller of the account. Its deadline bounds every call made for it that can wait for a node
  // (a client's build waits for its first active node, the caller's end at the latest), so that a
  // fault fails the test instead of holding the suite until ctest's time-out; it is far above
  // anything a call takes on a busy machine, the library's 30 s limit on a request among them.
  static request::Context Account(std::int32_t id) {
    auto [bounded, cancel] = request::Context().WithTimeout(std::chrono::seconds(60));
    return bounded.WithValue<request::IDValue>(request::CtxKeyAccountID, id);
  }
  static request::Context Within(request::Context ctx, std::chrono::milliseconds limit, request::CancelFunc& cancel) {
    auto [out, c] = ctx.WithTimeout(limit);
    cancel = std::move(c);
    return out;
  }

  // A node's answer delayed far beyond what a call that is to end before it (on its caller's end or
  // on its own limit) takes on a busy machine: such a call that missed its end would wait for the
  // answer, past the bound below.
  static constexpr std::chrono::seconds kLateAnswer{30};
  static constexpr std::chrono::seconds kEndsBefore{10};
  static std::chrono::steady_clock::duration Since(std::chrono::steady_clock::time_point began) {
    return std::chrono::steady_clock::now() - began;
  }

  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::shared_ptr<cache::Client> mc;
};

// Without the scheme, as the cluster service stores hosts.
inline std::string HostPort(const std::string& url) { return url.substr(std::string_view("http://").size()); }

}  // namespace dravik::lumbra::testing
