/*
 * Finds the library client that serves a request's account and keeps it for later requests. The
 * path runs from the account id in the context, through the account map, to the client pool. On a
 * miss the cluster is looked up and one caller per cluster builds the client, while others wait
 * and take it from the pool. mu_ guards the maps and the cancel functions; buildMu_ guards the set
 * of running builds. Each pooled client is watched under its own background context, which Close
 * cancels before it waits for the result cache writers.
 */
#include "lumbra/client.h"

#include <string>

#include <nlohmann/json.hpp>

#include "config/keys_lumbra.h"
#include "config/keys_service.h"
#include "config/keys_sql.h"
#include "logger/log.h"
#include "lumbra/detail/hook.h"
#include "request/accessors.h"
#include "request/context_keys.h"
#include "tolvarkit/client.h"

namespace dravik::lumbra {

namespace {

errors::Error noAccount(const errors::Error& cause) {
  return errors::Wrap(cause, errors::ErrForbidden, "unable to retrieve account from context");
}

// Entries written as a name or address and a port get the plain scheme; the scheme test is exact,
// so "HTTPS://..." is taken for a host name too.
std::vector<std::string> withScheme(std::vector<std::string> hosts) {
  for (auto& host : hosts)
    if (!host.starts_with("http://") && !host.starts_with("https://")) host = "http://" + host;
  return hosts;
}

}  // namespace

// The logger is never null after this, so the methods use it untested; the telemetry may stay null
// and is tested before a hook is made from it.
Client::Client(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel,
               std::shared_ptr<cache::MemcacheClient> cache, std::shared_ptr<DB> db)
    : log(log ? std::move(log) : std::shared_ptr<logger::Logger>(logger::NullLog())),
      tel(std::move(tel)),
      cache(std::move(cache)),
      db(std::move(db)) {}

Client::~Client() { Close(); }

std::shared_ptr<Client> NewClient(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel,
                                  std::shared_ptr<cache::MemcacheClient> cache, std::shared_ptr<DB> db) {
  return std::make_shared<Client>(std::move(log), std::move(tel), std::move(cache), std::move(db));
}

// The copied shared pointers keep the objects alive after the lock is gone, so callers can log or
// query without holding mu_.
Client::Fields Client::fields() const {
  std::shared_lock lock(mu_);
  return {log, tel, cache, db};
}

errors::Result<std::shared_ptr<TolvarClient>> Client::client(const request::Context& ctx) {
  auto accountID = request::ContextAccountID(ctx);
  if (!accountID) return std::unexpected(noAccount(accountID.error()));
  std::pair<std::int32_t, bool> cluster;
  {
    std::shared_lock lock(mu_);
    cluster = acct.Load(*accountID);
  }
  // An unseen account loads as {0, false}. That, a stored id of 0 or a cluster missing from the
  // pool all lead to the slow path, which is entered with no lock held because it takes mu_
  // exclusively itself.
  if (cluster.second && cluster.first != 0) {
    std::shared_lock lock(mu_);
    if (auto [c, ok] = pool.Load(cluster.first); ok) return c;
  }
  auto created = createTolvarClient(ctx);
  if (!created) return std::unexpected(errors::Wrap(created.error(), errors::ErrClient, "unable to create Lumbra client"));
  return created;
}

bool Client::claimBuild(const request::Context& ctx, std::int32_t clusterID) {
  // A cancellation wakes the waiters; deadlines end the timed wait below. (Registered before the
  // lock is taken: an already cancelled context runs the callback at once.)
  auto wake = ctx.OnCancel([this] {
    // Taking buildMu_ here keeps the signal from falling between a waiter's test of the context
    // and its wait, where it would be lost.
    std::lock_guard guard(buildMu_);
    buildDone_.notify_all();
  });
  std::unique_lock lock(buildMu_);
  // The loop tests again after each wake-up, since the signal may be for another cluster, a
  // cancellation or a deadline that has passed.
  while (building_.contains(clusterID)) {
    if (ctx.Done()) return false;
    if (auto left = ctx.Remaining())
      buildDone_.wait_for(lock, *left);
    else
      buildDone_.wait(lock);
  }
  if (ctx.Done()) return false;
  building_.insert(clusterID);
  return true;
}

void Client::releaseBuild(std::int32_t clusterID) {
  std::lock_guard lock(buildMu_);
  building_.erase(clusterID);
  // Waiters of all clusters share one condition variable, so waking a single one could pick a
  // waiter whose cluster is still being built.
  buildDone_.notify_all();
}

errors::Result<std::shared_ptr<TolvarClient>> Client::createTolvarClient(const request::Context& ctx) {
  auto accountID = request::ContextAccountID(ctx);
  if (!accountID) return std::unexpected(noAccount(accountID.error()));
  const Fields f = fields();
  logger::Data data{{"procedure", "createTolvarClient"}, {"account_id", *accountID}};
  f.log->Write(ctx, logger::LvlDebug, {}, &data, "getting Lumbra cluster");

  auto clusterID = GetLumbraClusterID(ctx, *accountID);
  if (!clusterID) {
    f.log->Write(ctx, logger::LvlDebug, clusterID.error(), &data, "unable to get account Lumbra cluster assignment");
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to get account Lumbra cluster assignment"));
  }

  // A hit also records the account's cluster, so its next request can skip the cluster lookup. The
  // shared lock ends before the exclusive one is taken, as a shared_mutex cannot be upgraded.
  auto pooled = [&]() -> std::shared_ptr<TolvarClient> {
    std::shared_ptr<TolvarClient> found;
    {
      std::shared_lock lock(mu_);
      found = pool.Load(*clusterID).first;
    }
    if (found) {
      std::unique_lock lock(mu_);
      acct.Store(*accountID, *clusterID);
    }
    return found;
  };
  if (auto found = pooled()) return found;

  // Builds of one cluster take turns; whoever waited finds the finished client in the pool.
  if (!claimBuild(ctx, *clusterID)) {
    auto err = errors::Context(ctx).value_or(errors::New(errors::ErrContext, "context ended"));
    return std::unexpected(errors::Wrap(err, errors::ErrClient, "unable to setup Lumbra client"));
  }
  // The destructor gives up the claim on every return, so a failed build lets the next waiter try
  // for itself. After a successful one the client is already in the pool when the waiters wake.
  struct release {
    Client* c;
    std::int32_t id;
    ~release() { c->releaseBuild(id); }
  } released{this, *clusterID};
  // Another caller may have finished the build between the first look and the claim; without this
  // second look the cluster would get a second client and watcher.
  if (auto found = pooled()) return found;
  return buildClient(ctx, *accountID, *clusterID, f);
}

errors::Result<std::shared_ptr<TolvarClient>> Client::buildClient(const request::Context& ctx, std::int32_t accountID,
                                                                  std::int32_t clusterID, const Fields& f) {
  logger::Data data{{"procedure", "createTolvarClient"}, {"account_id", accountID}};
  std::vector<std::string> servers;
  auto record = GetLumbraCluster(ctx, clusterID);
  if (!record) {
    f.log->Write(ctx, logger::LvlDebug, record.error(), &data, "unable to get Lumbra cluster data");
    const logger::Data only{{"procedure", "createTolvarClient"}};
    f.log->Write(ctx, logger::LvlInfo, record.error(), &only, "using Lumbra hosts from configuration");
    // An unreadable cluster record does not fail the request: the configured hosts take its place,
    // and the resulting client is pooled under the cluster id all the same.
    servers = config::LumbraServers();
  } else {
    servers = record->Hosts;
  }

  tolvarkit::Config cfg;
  cfg.DialTimeout = config::LumbraDialTimeout();
  cfg.Timeout = config::LumbraTimeout();
  cfg.WatchInterval = config::DBMonitor();
  cfg.Retries = config::LumbraRetries();
  cfg.ConnectRetries = config::LumbraConnectRetries();
  cfg.Servers = withScheme(std::move(servers));
  cfg.DenyHosts = config::LumbraDenyHosts();
  cfg.CtxKeyTraceID = &request::CtxKeyTraceID;

  auto built = tolvarkit::NewClient(ctx, cfg, {libraryLogger(f.log)});
  if (!built) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{built.error().Text(), {}}, errors::ErrClient,
                                               "unable to setup Lumbra client"));
  }
  auto client = AdaptTolvarClient(*built);
  if (f.tel) client->SetRequestFunc(lumbraRequestHook(f.tel));

  request::Context watch;
  {
    std::unique_lock lock(mu_);
    // Both entries are stored under one exclusive lock, so a reader in client() that finds the
    // account also finds its cluster's client.
    acct.Store(accountID, clusterID);
    pool.Store(clusterID, client);
    // The watch context descends from the background, not from the request, whose end would
    // otherwise stop the watcher of a client that later requests share.
    auto [wctx, cancel] = request::Context::Background().WithCancel();
    watch = wctx;
    cancels.push_back(std::move(cancel));
  }
  client->WatchAndUpdate(watch);
  return client;
}

TolvarNodes Client::ListActiveNodes(const request::Context& ctx) {
  const Fields f = fields();
  auto c = client(ctx);
  if (!c) {
    f.log->Error(c.error().Text());
    return {};
  }
  TolvarNodes out;
  for (auto& node : (*c)->ListActiveNodes()) out.push_back(std::make_shared<LibraryNode>(node));
  return out;
}

void Client::DeactivateNodes(const request::Context& ctx, const TolvarNodes& nodes) {
  tolvarkit::Nodes kept;
  // Nodes that are null or not a LibraryNode are passed over, since only a LibraryNode carries the
  // library's own node.
  for (const auto& node : nodes)
    if (auto lib = std::dynamic_pointer_cast<LibraryNode>(node)) kept.push_back(lib->Node());
  const Fields f = fields();
  auto c = client(ctx);
  if (!c) {
    f.log->Error(c.error().Text());
    return;
  }
  (*c)->DeactivateNodes(kept);
}

// Reaches the clients pooled at this moment; one built later starts with the interval from
// config::DBMonitor().
void Client::SetWatchInterval(std::chrono::nanoseconds interval) {
  std::shared_lock lock(mu_);
  pool.Range([&](std::int32_t, const std::shared_ptr<TolvarClient>& c) {
    c->SetWatchInterval(interval);
    return true;
  });
}

void Client::SetRequestFunc(RequestFunc hook) {
  std::shared_lock lock(mu_);
  pool.Range([&](std::int32_t, const std::shared_ptr<TolvarClient>& c) {
    c->SetRequestFunc(hook);
    return true;
  });
}

void Client::Close() {
  {
    std::unique_lock lock(mu_);
    for (auto& cancel : cancels) cancel();
    // Emptying the list makes a repeated Close harmless to the watchers, as when the destructor
    // follows an explicit call.
    cancels.clear();
  }
  // This runs after the block above has released mu_, because fields() locks it again and would
  // otherwise deadlock.
  if (!writers_->Wait(config::ServerTimeout()))
    fields().log->Write(request::Context::Background(), logger::LvlWarn, {}, nullptr,
                        "closing with Lumbra result cache writers still running");
}

}  // namespace dravik::lumbra
