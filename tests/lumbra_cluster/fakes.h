// The database-cluster suites' stand-ins: a store held in memory whose reads can fail or be held
// until released, and agent clients that answer from a scripted configuration and record what
// they are sent.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lumbra_cluster/service.h"
#include "lumbra_cluster/store.h"

namespace dravik::lumbra_cluster::testing_lc {

// Replaces both sides of the cluster service in memory: the store it reads from and the agents it
// writes to. A test fills MemoryStore's public lists and errors beforehand, as the mutex guards
// only the hold state and the two counters. Hold parks account reads on a condition variable until
// Release or the end of the context. FakeClient notes what it is sent in a FakeHost that belongs
// to the test, so the notes remain after the client is gone.
class MemoryStore final : public DB {
 public:
  std::vector<db::AccountTolvarCluster> accounts;
  std::vector<db::TolvarCluster> clusters;
  std::vector<db::ZELKBroker> brokers;
  std::optional<errors::Error> failAccounts, failClusters, failBrokers;

  // Holds the account read until Release or the end of the caller's context.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // True once a read is actually parked, not merely after Hold was called, so a test can wait for
  // it before acting.
  bool Held() const {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }
  int AccountReads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  // Always fails, so code that needs a transaction gets a Database error from this store.
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context&, const sqldb::TxOptions&) override {
    return std::unexpected(errors::New(errors::ErrDatabase, "no transactions here"));
  }
  errors::Result<std::int64_t> DeleteTolvarCluster(const request::Context&, sqldb::SQLTX*, std::int32_t) override {
    return 0;
  }
  errors::Result<std::vector<db::AccountTolvarCluster>> GetAccountTolvarClusters(const request::Context& ctx,
                                                                                 sqldb::SQLTX*) override {
    std::unique_lock lock(mu_);
    // Counted before the hold, so a read that is parked and then cancelled still counts.
    ++reads_;
    if (hold_) {
      ++waiting_;
      // The callback takes the mutex before notifying. Without it, a cancellation could fall
      // between the waiter's check and its sleep, and the wake-up would be lost.
      auto reg = ctx.OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return !hold_ || ctx.Done(); });
      --waiting_;
      // The end of the context wins even when Release came as well; a read that was only released
      // goes on to the scripted error or list.
      if (ctx.Done()) return std::unexpected(errors::New(errors::ErrContextCanceled, "context canceled"));
    }
    if (failAccounts) return std::unexpected(*failAccounts);
    return accounts;
  }
  errors::Result<std::vector<db::TolvarCluster>> GetAllTolvarClusters(const request::Context&, sqldb::SQLTX*) override {
    if (failClusters) return std::unexpected(*failClusters);
    return clusters;
  }
  errors::Result<db::TolvarCluster> GetTolvarClusterByID(const request::Context&, sqldb::SQLTX*,
                                                         std::int32_t id) override {
    for (const auto& c : clusters)
      if (c.TolvarClusterID == id) return c;
    return std::unexpected(errors::New(errors::ErrNotFound, "Lumbra cluster not found"));
  }
  errors::Result<std::vector<db::ZELKBroker>> GetZELKBrokers(const request::Context&, sqldb::SQLTX*) override {
    if (failBrokers) return std::unexpected(*failBrokers);
    return brokers;
  }
  // Returns its argument and leaves the lists as they are, just as DeleteTolvarCluster reports 0
  // rows: a later read does not show these writes.
  errors::Result<db::TolvarCluster> SaveTolvarCluster(const request::Context&, sqldb::SQLTX*,
                                                      const db::TolvarCluster* c) override {
    return *c;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool hold_ = false;
  int waiting_ = 0;
  int reads_ = 0;
};

// One host as the fake clients see it: its configuration, the calls it received ("add 3 a,b",
// "delete 9", "map 12=4,13=0") and a failure for the call that starts with a given text.
struct FakeHost {
  vantrel::SwimlaneConfig config;
  std::vector<std::string> calls;
  std::optional<std::string> cn;
  bool debug = false;
  // Compared as a prefix, so "add 3" also fails "add 30 a"; "add 3 " with the space picks out
  // cluster 3. Empty means no failure.
  std::string failOn;
  errors::Error failure;
};

class FakeClient final : public VantrelClient {
 public:
  // Keeps a reference, so the FakeHost must outlive the client.
  explicit FakeClient(FakeHost& host) : host_(host) {}
  void SetDebug(bool debug) override { host_.debug = debug; }
  errors::Result<vantrel::SwimlaneConfig> SwimlaneGetConfig(const request::Context&) override {
    if (auto st = record("config"); !st) return std::unexpected(st.error());
    return host_.config;
  }
  errors::Status SwimlaneAddTolvarCluster(const request::Context&, std::int32_t id,
                                          const std::vector<std::string>& hosts) override {
    return record(fmt::format("add {} {}", id, fmt::join(hosts, ",")));
  }
  errors::Status SwimlaneDeleteTolvarCluster(const request::Context&, std::int32_t id) override {
    return record(fmt::format("delete {}", id));
  }
  errors::Status SwimlaneAddTolvarClusterMap(const request::Context&,
                                             const std::map<std::int32_t, std::int32_t>& m) override {
    std::vector<std::string> entries;
    // The map is ordered by account, so the text does not depend on insertion order: {13:0, 12:4}
    // gives "map 12=4,13=0".
    for (const auto& [a, c] : m) entries.push_back(fmt::format("{}={}", a, c));
    return record(fmt::format("map {}", fmt::join(entries, ",")));
  }

 private:
  errors::Status record(std::string call) {
    // Checked before recording, so a failed call does not appear in calls. Reading the
    // configuration can be made to fail with "config", but is not recorded when it succeeds
    // either.
    if (!host_.failOn.empty() && call.starts_with(host_.failOn)) return std::unexpected(host_.failure);
    if (call != "config") host_.calls.push_back(std::move(call));
    return {};
  }
  FakeHost& host_;
};

}  // namespace dravik::lumbra_cluster::testing_lc
