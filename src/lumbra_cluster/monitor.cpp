// The monitor: the loader that writes the account and cluster cache entries the gateway reads and
// keeps the maps the synchronisation compares with, run at once and then once per period.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_lumbra.h"
#include "config/keys_sql.h"
#include "lumbra_cluster/service.h"
#include "request/accessors.h"
#include "toolkit/duration.h"

namespace dravik::lumbra_cluster {
namespace {

using namespace std::chrono_literals;

// A cache call of the loader never waits longer, whatever the monitor's context allows.
constexpr auto kCacheCallLimit = 1s;
constexpr auto kDefaultPeriod = 60s;

}  // namespace

Service::Reference Service::readReference(const request::Context& ctx) {
  // Both results start out holding empty maps, so the loops can write through them and an empty
  // table gives an empty map. A failure replaces only its own half, leaving the other usable.
  Reference ref;
  if (auto rows = db_->GetAccountTolvarClusters(ctx, nullptr); rows) {
    for (const auto& row : *rows) (*ref.accounts)[row.AccountID] = row.Cluster.TolvarClusterID;
  } else {
    ref.accounts = std::unexpected(rows.error());
  }
  if (auto rows = db_->GetAllTolvarClusters(ctx, nullptr); rows) {
    for (const auto& row : *rows) (*ref.clusters)[row.TolvarClusterID] = clusterFromDB(row);
  } else {
    ref.clusters = std::unexpected(rows.error());
  }
  return ref;
}

void Service::publish(AccountMap accounts, ClusterMap clusters) {
  // Built before the lock is taken, so readers are held up only for two pointer assignments. Both
  // maps change under one lock, and a reader that still holds an old pointer keeps its map alive.
  auto a = std::make_shared<const AccountMap>(std::move(accounts));
  auto c = std::make_shared<const ClusterMap>(std::move(clusters));
  std::unique_lock lock(mu_);
  actmap_ = std::move(a);
  clusters_ = std::move(c);
}

void Service::loadLumbraClusters(const request::Context& ctx) {
  const logger::Data data{{"procedure", "loadLumbraClusters"}};
  if (!db_) return log_->Write(ctx, logger::LvlWarn, {}, &data, "nil db, skipping Lumbra Cluster load");
  if (!cache_) return log_->Write(ctx, logger::LvlWarn, {}, &data, "nil cache, skipping Lumbra Cluster load");
  log_->Write(ctx, logger::LvlDebug, {}, &data, "loading Lumbra cluster data into cache");

  std::shared_ptr<const AccountMap> oldAccounts;
  std::shared_ptr<const ClusterMap> oldClusters;
  {
    // Only the pointers are copied under the lock; the maps behind them are const, so the slow
    // cache calls below run without holding up publish.
    std::shared_lock lock(mu_);
    oldAccounts = actmap_;
    oldClusters = clusters_;
  }
  const auto expiration = config::LumbraClusterCacheExpiration();
  // The time limit counts per call: three entries that each run into it cost about three seconds,
  // and none uses up the time of the next. Cancellation is tested on ctx between the calls.
  const request::Context values = request::ContextCopyWithoutTimeout(ctx);
  auto cacheCall = [&](auto&& call) {
    auto [limited, release] = values.WithTimeout(kCacheCallLimit);
    auto st = call(limited);
    release();
    return st;
  };

  // A failed read keeps the previous map, so nothing is deleted on its account.
  auto ref = readReference(ctx);
  if (!ref.accounts) {
    log_->Write(ctx, logger::LvlError, ref.accounts.error(), &data, "unable to load account Lumbra cluster data");
  }
  // After a failed read the previous assignments are written again, which renews their expiration.
  // On a first load that map is empty, so nothing is written.
  AccountMap accounts = ref.accounts ? std::move(*ref.accounts) : *oldAccounts;

  for (const auto& [account, cluster] : accounts) {
    // Leaving early skips publish, so the old maps stay and the next load compares with them
    // again, repeating deletions not reached.
    if (ctx.Done()) return;
    cache::Item item;
    item.Key = cache::KeyAccountTolvarClusterID(account);
    item.Value = std::to_string(cluster);
    item.Expiration = expiration;
    auto st = cacheCall([&](const request::Context& c) { return cache_->Set(c, item); });
    if (!st) {
      const logger::Data fields{{"procedure", "loadLumbraClusters"}, {"account_id", account}, {"tolvar_cluster_id", cluster}};
      log_->Write(ctx, logger::LvlWarn, st.error(), &fields, "unable to cache account Lumbra cluster assignment");
    }
  }
  // Removes the entries of accounts that are gone: with old {1: 1, 2: 5} and new {1: 1}, the key
  // of account 2 is deleted.
  for (const auto& [account, cluster] : *oldAccounts) {
    if (ctx.Done()) return;
    if (accounts.contains(account)) continue;
    auto st = cacheCall([&](const request::Context& c) { return cache_->Delete(c, cache::KeyAccountTolvarClusterID(account)); });
    if (!st) {
      const logger::Data fields{{"procedure", "loadLumbraClusters"}, {"account_id", account}, {"tolvar_cluster_id", cluster}};
      log_->Write(ctx, logger::LvlError, st.error(), &fields, "unable to delete account Lumbra cluster assignment cache");
    }
  }

  if (!ref.clusters) log_->Write(ctx, logger::LvlError, ref.clusters.error(), &data, "unable to load Lumbra cluster data");
  // Clusters have no deletion pass: the entry of a removed one is just not renewed here, and
  // DeleteLumbraCluster clears it directly.
  ClusterMap clusters = ref.clusters ? std::move(*ref.clusters) : *oldClusters;
  for (const auto& [id, cluster] : clusters) {
    if (ctx.Done()) return;
    // Our writer cannot fail to encode a record, so there is no encoding failure to log.
    cache::Item item;
    item.Key = cache::KeyTolvarCluster(id);
    item.Value = cluster.JSON();
    item.Expiration = expiration;
    auto st = cacheCall([&](const request::Context& c) { return cache_->Set(c, item); });
    if (!st) {
      const logger::Data fields{{"procedure", "loadLumbraClusters"}, {"tolvar_cluster_id", id}};
      log_->Write(ctx, logger::LvlWarn, st.error(), &fields, "unable to cache Lumbra cluster");
    }
  }

  publish(std::move(accounts), std::move(clusters));
}

request::CancelFunc Service::Monitor(const request::Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(config::DBMonitor());
  // With a zero or negative period the wait would end at once and the loads would follow each
  // other without a pause.
  if (period <= std::chrono::nanoseconds::zero()) period = kDefaultPeriod;

  struct Task {
    std::mutex mu;
    std::jthread thread;
  };
  // Shared by the copies of the returned function, so they stop the same thread. If the last copy
  // goes without being called, the jthread's destructor requests the stop and joins.
  auto task = std::make_shared<Task>();
  // Holding self keeps the service alive while the thread runs. shared_from_this needs a service
  // already owned by a shared_ptr and throws otherwise.
  task->thread = std::jthread([self = shared_from_this(), ctx = ctx, period](std::stop_token stop) {
    if (ctx.Done()) return;
    const logger::Data data{{"procedure", "Monitor"}, {"monitor", toolkit::FormatDuration(period)}};
    self->log_->Write(ctx, logger::LvlDebug, {}, &data, "monitoring Lumbra cluster data");
    std::mutex mu;
    std::condition_variable_any wake;
    // A cancelled parent ends the wait as well as a stop does.
    auto registration = ctx.OnCancel([&] {
      // With mu held, the notification cannot fall between the wait's test of ctx.Done() and its
      // sleep, where it would be lost until the period ends.
      std::lock_guard lock(mu);
      wake.notify_all();
    });
    while (true) {
      self->loadLumbraClusters(ctx);
      std::unique_lock lock(mu);
      // The period counts from the end of a load: with 60 s and a load of 5 s, loads start 65 s
      // apart.
      wake.wait_for(lock, stop, period, [&] { return ctx.Done(); });
      if (stop.stop_requested() || ctx.Done()) break;
    }
    self->log_->Write(ctx, logger::LvlDebug, {}, &data, "stopping monitoring Lumbra cluster data");
  });
  return [task, cancel = cancel] {
    // Cancelling first lets a running load return at its next ctx.Done() test, so the join need
    // not wait for all remaining entries.
    cancel();
    // Of two callers at once, the second waits here until the first has joined, then finds the
    // thread no longer joinable and returns.
    std::lock_guard lock(task->mu);
    if (!task->thread.joinable()) return;
    task->thread.request_stop();
    task->thread.join();
  };
}

}  // namespace dravik::lumbra_cluster
