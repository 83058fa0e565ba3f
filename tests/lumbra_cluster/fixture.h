// The database-cluster suites over the real servers: a fresh database without the default
// cluster (its cache entry is shared by every suite on the memcached servers), ids of the test's
// own so entries of suites running at once stay apart, and a client of the memcached servers.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_sql.h"
#include "lumbra_cluster/caller.h"
#include "lumbra_cluster/db/lumbra_cluster_db.h"
#include "support/recording_log.h"
#include "support/store_fixture.h"

namespace dravik::lumbra_cluster::testing_lc {

class ClusterDatabaseTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    UseTestSigningKey();
    std::string servers = testsupport::MemcacheServers();
    for (char& c : servers)
      if (c == ',') c = ' ';
    config::Set(config::keys::CacheServers, servers);
    mc_ = cache::NewClient(nullptr);
    ASSERT_TRUE(mc_);
    static std::atomic<int> n{0};
    base_ = 200000000 + (getpid() % 100000) * 100 + (n++ % 10) * 10;
    db_->Exec("DELETE FROM tolvar_clusters WHERE tolvar_cluster_id = 1;");
    store_ = db::NewLumbraClusterDB(conn_);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    for (int id = base_; id < base_ + 10; ++id) {
      (void)mc_->Delete(request::Context(), cache::KeyAccountTolvarClusterID(id));
      (void)mc_->Delete(request::Context(), cache::KeyTolvarCluster(id));
    }
    CloseDatabase();
  }

  // The cached value, or "-" for a miss.
  std::string Cached(const std::string& key) {
    auto item = mc_->Get(request::Context(), key);
    return item ? item->Value : "-";
  }
  void Exec(const std::string& sql) { db_->Exec(sql); }

  std::shared_ptr<cache::Client> mc_;
  std::shared_ptr<db::LumbraClusterDB> store_;
  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  int base_ = 0;
};

}  // namespace dravik::lumbra_cluster::testing_lc
