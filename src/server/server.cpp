// The server's lifecycle: building it, connecting its back ends, serving the listeners and
// stopping them.
#include "server/server.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "brisq/brisq.h"
#include "cache/cache.h"
#include "config/keys_service.h"
#include "config/store.h"
#include "logger/log.h"
#include "request/context_keys.h"
#include "server/health/at_once.h"
#include "server/health/stats_client.h"
#include "server/http_server.h"
#include "server/lumbra_views.h"
#include "server/routes/check.h"
#include "server/routes/lumbra_cluster.h"
#include "sqldb/sql_conn.h"
#include "stats/telemetry.h"
#include "toolkit/bounded_queue.h"
#include "toolkit/duration.h"

namespace dravik::server {

// Takes a server from settings to running listeners and back down. NewServer prepares listeners,
// telemetry and the stats client; the Connect methods add the back ends; Serve starts background
// work and listeners and blocks; Close or Shutdown ends both. The back ends should be connected
// before Serve, which builds its background services from them. Shared pointers, health, listener
// maps and cancel functions are guarded by mu_, and the listener tasks by tasksMu_. Accessors hand
// out copies, so a client outlives the lock under which it was read.
LumbraClientFactory newLumbraClient = [](Server& s) -> std::shared_ptr<LumbraGateway> { return NewLumbraViews(s); };

namespace {

// Only an exact zero is replaced: 0 becomes 30 seconds, 5 seconds stay 5, and a negative value
// passes through.
std::chrono::nanoseconds orThirtySeconds(std::chrono::nanoseconds d) {
  return d.count() == 0 ? std::chrono::nanoseconds(std::chrono::seconds(30)) : d;
}

}  // namespace

// A missing log becomes the null log, which lets the rest of the class write to log_ without
// testing it.
Server::Server(std::shared_ptr<logger::Log> log, std::shared_ptr<logger::Log> alog)
    : log_(log ? std::move(log) : logger::NullLog()), alog_(alog ? std::move(alog) : logger::NullLog()) {}

Server::~Server() {
  // Listener objects refer to the engine; they close before it goes.
  std::map<std::string, std::shared_ptr<HTTPServer>> servers;
  {
    // The map is emptied under the lock but closed outside it, because a listener task may still
    // want mu_ to look up its address.
    std::unique_lock lock(mu_);
    servers.swap(svr_);
  }
  for (auto& [name, svr] : servers) (void)svr->Close();
  {
    std::lock_guard lock(tasksMu_);
    // The tasks use this object through a raw pointer, so they have to go before its members do,
    // and after the closes above that end their serving.
    tasks_.clear();
  }
  servers.clear();
  engine_.reset();
}

errors::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<logger::Log> log, std::shared_ptr<logger::Log> alog) {
  auto s = std::make_shared<Server>(std::move(log), std::move(alog));

  // The publisher reads its own settings; none when no host is configured or it cannot start.
  s->brisqc_ = brisq::NewClient(std::nullopt, s->log_);
  // The null log put in for a missing one gets no publisher.
  if (s->log_ != logger::NullLog()) s->log_->SetBRISQ(s->brisqc_);

  auto idle = orThirtySeconds(config::ServerIdleTimeout());
  s->engine_ = NewEngine();
  HTTPServerOptions options;
  options.ReadHeaderTimeout = idle;
  options.IdleTimeout = idle;
  auto body = config::GetDuration(KeyServerBodyTimeout);
  // A positive body timeout wins. Otherwise the general server timeout applies, and if that is
  // zero as well, 30 seconds.
  options.BodyTimeout = body.count() > 0 ? body : orThirtySeconds(config::ServerTimeout());
  const auto minRate = config::GetUint64(KeyServerBodyMinRate);
  options.BodyMinRate = minRate > 0 ? minRate : DefaultServerBodyMinRate;
  const auto grace = config::GetDuration(KeyServerBodyRateGrace);
  options.BodyRateGrace = grace.count() > 0 ? grace : std::chrono::nanoseconds(DefaultServerBodyRateGrace);
  // The routers' chains know which callers may send a body: see Request::SetBodyPending.
  options.AdmitBeforeBody = true;
  // This limit is a function and reads the setting on each call; the timeouts around it are fixed
  // once the server is built.
  options.MaxBodySize = [] { return config::ServerMaxRequestSize(); };
  options.RequestTimeout = orThirtySeconds(config::ServerTimeout());
  options.AnswerAtOnce = AnswersAtOnce;

  // The server owns its listeners, and they keep these callbacks. A shared pointer in them would
  // form a cycle that keeps the server from being destroyed.
  std::weak_ptr<Server> weak = s;
  options.ConnectionError = [weak](const errors::Error& err, const std::string& remote) {
    auto self = weak.lock();
    if (!self) return;
    logger::Data data{{"remote", remote}};
    // A 501 answers a transfer coding the caller chose: its fault, like a 4xx, not the server's.
    const bool serverFault = err.Status >= 500 && err.Status != 501;
    // Status 400 and 501 are logged as warnings, 500 and 503 as errors.
    self->Log()->Write(request::Context(), serverFault ? logger::LvlError : logger::LvlWarn, err, &data, err.Msg);
  };
  // Locking the weak pointer for each request keeps the server alive until the router returns.
  // Once the server is gone the handler does nothing.
  auto route = [weak](void (Server::*router)(ResponseWriter&, Request&)) -> Handler {
    return [weak, router](ResponseWriter& w, Request& r) {
      if (auto self = weak.lock()) ((*self).*router)(w, r);
    };
  };
  // Address and listener go under the same name, since a task later finds its address by the
  // listener's name.
  auto add = [&](std::string_view name, std::string address, void (Server::*router)(ResponseWriter&, Request&)) {
    s->addr_[std::string(name)] = address;
    s->svr_[std::string(name)] = std::make_shared<HTTPServer>(std::string(name), s->engine_, route(router), options);
  };
  std::string publicAddress = config::ServerAddress();
  std::string internalAddress = config::ServerInternal();
  std::string proxyAddress = config::ProxyAddress();
  // An empty address leaves that listener out. The proxy listener is also left out when its
  // address has the same text as the public one, which would otherwise be bound twice.
  if (!publicAddress.empty()) add(ListenerPublic, publicAddress, &Server::Mux);
  if (!internalAddress.empty()) add(ListenerInternal, internalAddress, &Server::InternalMux);
  if (!proxyAddress.empty() && proxyAddress != publicAddress) add(ListenerProxy, proxyAddress, &Server::ProxyMux);

  auto tel = stats::NewTelemetry(s->log_, s->brisqc_);
  if (!tel) return std::unexpected(errors::Wrap(tel.error(), errors::ErrServer, "unable to setup server telemetry"));
  s->tel_ = std::move(*tel);

  s->statcli_ = NewStatsClient(config::ServerTimeout());
  return s;
}

// Gives the configured address, or an empty string for an unknown name; ListenAddress asks the
// listener itself.
std::string Server::Address(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = addr_.find(std::string(name));
  return it == addr_.end() ? std::string() : it->second;
}

std::string Server::ListenAddress(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = svr_.find(std::string(name));
  return it == svr_.end() ? std::string() : it->second->LocalAddress();
}

// The copy shares ownership of the listeners, so callers can go through it without holding mu_.
std::map<std::string, std::shared_ptr<HTTPServer>> Server::Servers() const {
  std::shared_lock lock(mu_);
  return svr_;
}

std::uint32_t Server::Health() const {
  std::shared_lock lock(mu_);
  return health_;
}

void Server::SetHealth(std::uint32_t code) {
  std::unique_lock lock(mu_);
  health_ = code;
}

// Null until ConnectCache has run.
std::shared_ptr<cache::MemcacheClient> Server::Cache() const {
  std::shared_lock lock(mu_);
  return cache_;
}

std::shared_ptr<sqldb::SQLDB> Server::SQL() const {
  std::shared_lock lock(mu_);
  return sdb_;
}

std::shared_ptr<LumbraGateway> Server::Lumbra() const {
  std::shared_lock lock(mu_);
  return lumbra_;
}

std::shared_ptr<logger::Log> Server::Log() const {
  std::shared_lock lock(mu_);
  return log_;
}

std::shared_ptr<logger::Log> Server::ALog() const {
  std::shared_lock lock(mu_);
  return alog_;
}

std::shared_ptr<stats::Telemetry> Server::Tel() const {
  std::shared_lock lock(mu_);
  return tel_;
}

std::shared_ptr<server::StatsClient> Server::StatsClient() const {
  std::shared_lock lock(mu_);
  return statcli_;
}

// The function will run with mu_ held exclusively, so it must not call a method of this class that
// takes mu_, such as Log or SQL: it would wait for itself. An empty function is accepted and
// skipped.
void Server::AddCancelFunc(CancelFunc cancel) {
  std::unique_lock lock(mu_);
  cancels_.push_back(std::move(cancel));
}

errors::Status Server::ConnectCache() {
  std::unique_lock lock(mu_);
  // A repeated call keeps the client that is already there.
  if (!cache_) cache_ = cache::NewClient(tel_);
  return {};
}

errors::Status Server::ConnectSQL() {
  std::unique_lock lock(mu_);
  if (sdb_) return {};
  auto conn = sqldb::NewSQLConn(name_, log_, tel_);
  // The lock is held while connecting, so accessors wait until it ends. On failure sdb_ stays
  // empty and a later call can try again.
  if (auto st = conn->Connect(); !st) return st;
  sdb_ = std::move(conn);
  return {};
}

errors::Status Server::ConnectLumbra() {
  // The factory receives the whole server and may use its accessors, so it has to run before mu_
  // is taken.
  auto gateway = newLumbraClient(*this);
  std::unique_lock lock(mu_);
  lumbra_ = std::move(gateway);
  return {};
}

// Blocks until a listener fails or all of them have ended, and returns the first error received.
// Without listeners it returns success at once, though the background work has been started.
errors::Status Server::Serve() {
  // The background tasks start before the listeners; their cancel functions run in stopBackground,
  // under the server's lock: the check-move worker keeps the service and clients it gets here.
  const auto background = request::Context().WithValue(request::CtxKeyService, std::string("api"));
  if (auto checks = getCheckService(*this)) {
    AddCancelFunc(checks->LoadCheckMoves(background));
  } else {
    const logger::Data data{{"procedure", "Serve"}};
    log_->Write(background, logger::LvlWarn, {}, &data, "nil db, skipping check moves processing");
  }
  if (auto clusters = getLumbraClusterService(*this)) {
    AddCancelFunc(clusters->Monitor(request::Context().WithValue(request::CtxKeyService, std::string("api"))));
  }
  auto servers = Servers();
  if (servers.empty()) return {};

  struct Outcome {
    std::optional<errors::Error> err;
  };
  // The queue has one place for each listener and every task pushes one outcome, so TryPush finds
  // room. It is shared because Serve may leave early: with three listeners and one failing, the
  // other two push their outcomes after this function has returned.
  auto queue = std::make_shared<toolkit::BoundedQueue<Outcome>>(servers.size());
  std::unique_lock tasksLock(tasksMu_);
  for (auto& [name, svr] : servers) {
    // Name and listener are copied into the task, as the local map is gone once Serve returns.
    tasks_.emplace_back([this, queue, name = name, svr = svr] {
      std::string address = Address(name);
      if (auto st = svr->Listen(address); !st) {
        queue->TryPush({errors::Wrap(st.error(), errors::ErrServer,
                                     fmt::format("{} server unable to start listening on {}", name, address))});
        return;
      }
      log_->Writef(request::Context(), logger::LvlInfo, {}, nullptr, "{} server listening on {}", name, address);
      auto st = svr->Serve();
      if (!st) {
        queue->TryPush({errors::Wrap(st.error(), errors::ErrServer, "server error")});
        return;
      }
      // An empty outcome reports a normal end, so that the loop below can count this listener.
      queue->TryPush({});
    });
  }

  tasksLock.unlock();

  std::optional<errors::Error> first;
  for (std::size_t received = 0; received < servers.size(); ++received) {
    auto outcome = queue->Pop();
    if (!outcome) break;
    if (outcome->err) {
      first = std::move(outcome->err);
      break;
    }
  }
  // The other listeners serve on until Close or Shutdown stops them.
  if (first) {
    log_->Write(request::Context(), logger::LvlError, *first, nullptr, "server error");
    return std::unexpected(*first);
  }
  return {};
}

// The caller must hold mu_ exclusively. Workers are cancelled first, while the database and the
// gateway they use are still open. The publisher goes last because the log was given it and a
// failed database close is still logged. The cancel list is not emptied, so its functions run
// again if Close follows Shutdown.
void Server::stopBackground() {
  for (auto& cancel : cancels_)
    if (cancel) cancel();
  if (sdb_) {
    if (auto st = sdb_->Close(); !st)
      log_->Writef(request::Context(), logger::LvlError, st.error(), nullptr, "error closing SQL database: {}",
                   st.error().Text());
  }
  if (lumbra_) lumbra_->Close();
  if (tel_) tel_->Close();
  if (brisqc_) brisqc_->Close();
}

// Stops the listeners without the grace period Shutdown gives. It holds mu_ throughout, hence the
// direct use of log_: Log() would try to take the same lock.
void Server::Close() {
  std::unique_lock lock(mu_);
  log_->Info("server closing");
  health_ = 503;
  for (auto& [name, svr] : svr_) {
    if (auto st = svr->Close(); !st)
      log_->Writef(request::Context(), logger::LvlError, st.error(), nullptr, "error during {} server close: {}", name,
                   st.error().Text());
  }
  stopBackground();
}

// Marks the server unhealthy and tells the listeners to drain. The time goes into the log line
// alone; no waiting for it happens here.
void Server::Drain(std::chrono::nanoseconds time) {
  std::map<std::string, std::shared_ptr<HTTPServer>> servers;
  {
    std::unique_lock lock(mu_);
    log_->Writef(request::Context(), logger::LvlInfo, {}, nullptr, "server draining for {}",
                 toolkit::FormatDuration(time));
    health_ = 503;
    servers = svr_;
  }
  for (auto& [name, svr] : servers) svr->Drain();
}

// An unset key gives the default, while a key set to zero means no drain time. Negative values
// count as zero, so -5 seconds gives 0.
std::chrono::nanoseconds DrainTime() {
  if (!config::GetValue(KeyServerDrain)) return DefaultServerDrain;
  return std::max(config::GetDuration(KeyServerDrain), std::chrono::nanoseconds(0));
}

void Server::Shutdown(const request::Context& ctx) {
  std::map<std::string, std::shared_ptr<HTTPServer>> servers;
  {
    std::unique_lock lock(mu_);
    log_->Info("server shutting down");
    health_ = 503;
    servers = svr_;
  }
  // Requests in flight read the shared clients while they finish, so the wait holds no lock.
  auto [deadline, release] = ctx.WithTimeout(config::ServerTimeout());
  for (auto& [name, svr] : servers) {
    auto st = svr->Shutdown(deadline);
    if (st) continue;
    log_->Writef(request::Context(), logger::LvlError, st.error(), nullptr, "error during {} server shutdown: {}", name,
                 st.error().Text());
    // A listener that did not finish in time is closed outright, and the loop goes on to the
    // others.
    if (auto closed = svr->Close(); !closed)
      log_->Writef(request::Context(), logger::LvlError, closed.error(), nullptr, "error during {} server close: {}",
                   name, closed.error().Text());
  }
  {
    // The back ends are closed after every listener has been stopped, with the lock that
    // stopBackground expects.
    std::unique_lock lock(mu_);
    stopBackground();
  }
  release();
}

}  // namespace dravik::server
