// Opening, testing and reopening the pool, and the monitor.
#include <fmt/format.h>

#include "config/keys_sql.h"
#include "sqldb/detail/dsn_names.h"
#include "sqldb/detail/failures.h"
#include "sqldb/detail/pool.h"
#include "sqldb/sql_conn.h"

namespace dravik::sqldb {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 1s;
constexpr auto kDefaultMonitorInterval = 60s;

}  // namespace

// What open hands back when the settings make a pool. A pool whose first connection failed still
// comes back, with checkFailed set, and the caller decides: Connect closes it, reopen installs it
// anyway.
struct SQLConn::opened {
  std::shared_ptr<detail::Pool> pool;
  std::string inst;
  std::string user;
  std::optional<errors::Error> checkFailed;
};

errors::Result<SQLConn::opened> SQLConn::open(const request::Context& ctx) {
  std::string conninfo = config::DBConn();
  if (Admin()) {
    if (std::string adminConn = config::DBAdminConn(); !adminConn.empty()) conninfo = std::move(adminConn);
  }
  auto refuse = [&](const errors::Error& inner) {
    return std::unexpected(errors::Wrap(inner, errors::ErrDatabase, "unable to open database for service " + svc));
  };
  if (std::string driver = config::DBType(); driver != "postgres") {
    return refuse(errors::New(errors::ErrDatabase, fmt::format("unknown database driver \"{}\"", driver)));
  }
  auto url = config::LibpqConnectionURL(conninfo);
  if (!url) {
    // Its text shows the URL with the user part's password masked; a password given as a
    // parameter is masked here.
    return refuse(errors::New(errors::ErrDatabase, detail::RedactSecrets(url.error().Msg, conninfo)));
  }
  auto settings = detail::ParseConnSettings(*url);
  if (!settings) return refuse(settings.error());

  // Zero or a negative setting gives 20 connections, 30 stays 30, and 100 is logged and cut to 40.
  std::int64_t maxOpen = config::DBMaxConns();
  if (maxOpen <= 0) {
    maxOpen = DefaultMaxConnections;
  } else if (maxOpen > MaxConnectionsLimit) {
    LogWarnf(ctx, "SQLConn.Connect()", "unable to configure {} max db connections, the limit is {} connections",
             maxOpen, MaxConnectionsLimit);
    maxOpen = MaxConnectionsLimit;
  }

  opened fresh{std::make_shared<detail::Pool>(std::move(*settings), maxOpen), detail::DSNDatabase(conninfo),
               detail::DSNUser(conninfo), std::nullopt};
  // The first connection is opened and answers a statement now, so an unreachable database shows
  // at once instead of at the first request.
  std::optional<errors::Error> failed;
  // A lone semicolon is an empty statement: the server has to answer it but has nothing to
  // execute. A failure to connect or to run it is recorded rather than returned, so that reopen
  // can keep the pool.
  if (auto conn = fresh.pool->Acquire(ctx); !conn) {
    failed = std::move(conn.error());
  } else if (auto out = (*conn)->Run(ctx, ";", {}); out.err) {
    failed = std::move(out.err);
  }
  if (failed) {
    fresh.checkFailed = errors::Wrap(*failed, errors::ErrDatabase, "unable to connect to database for service " + svc);
  }
  return fresh;
}

void SQLConn::install(opened fresh) {
  std::shared_ptr<detail::Pool> replaced;
  {
    // The pool and its names change under one lock, so a reader holding mu_ cannot pair the new
    // pool with the old database or user name.
    std::unique_lock lock(mu_);
    replaced = std::exchange(pool_, std::move(fresh.pool));
    inst = std::move(fresh.inst);
    user = std::move(fresh.user);
  }
  // Closed after the swap and outside the lock: a statement that finds the old pool closed can
  // already read the new one from pool_, and closing does not hold up readers of mu_.
  if (replaced) replaced->Close();
}

errors::Status SQLConn::Connect() {
  std::lock_guard serial(connectMu_);
  auto fresh = open(request::Context());
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // Neither failure reaches install, so pool_, inst and user stay as they were. The new pool was
  // never put in place and is closed here.
  if (fresh->checkFailed) {
    fresh->pool->Close();
    return std::unexpected(std::move(*fresh->checkFailed));
  }
  install(std::move(*fresh));
  return {};
}

errors::Status SQLConn::Test() {
  if (!db()) return std::unexpected(detail::notStarted());
  auto [probeCtx, stop] = request::Context().WithTimeout(kProbeTimeout);
  std::int64_t one = 0;
  auto st = QueryRowContext(probeCtx, "SELECT 1")->Scan(&one);
  // Read before stop(), so that a DeadlineExceeded seen here comes from the one-second limit and
  // not from the cancellation.
  bool timedOut = probeCtx.Err() == request::ContextErr::DeadlineExceeded;
  stop();
  if (st) return {};
  if (timedOut) return std::unexpected(errors::New(errors::ErrDatabase, "timeout connecting to database for service " + svc));
  return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to connect to database for service " + svc));
}

errors::Status SQLConn::reopen(const request::Context& ctx, std::string_view operation) {
  std::lock_guard serial(connectMu_);
  auto fresh = open(ctx);
  if (!fresh) {
    // Settings that make no pool leave the handle without one, as a failed Connect does.
    std::shared_ptr<detail::Pool> old;
    {
      std::unique_lock lock(mu_);
      // From here on the handle has no pool, and neither Monitor nor Reconnect opens one for such
      // a handle; Connect does.
      old = std::exchange(pool_, nullptr);
    }
    if (old) old->Close();
    LogErrorf(ctx, operation, &fresh.error(), "unable to reestablish database connection");
    return std::unexpected(std::move(fresh.error()));
  }
  // Taken out first, since install consumes the rest of fresh.
  std::optional<errors::Error> checkFailed = std::move(fresh->checkFailed);
  install(std::move(*fresh));
  if (checkFailed) {
    LogErrorf(ctx, operation, &*checkFailed, "unable to reestablish database connection");
    return std::unexpected(std::move(*checkFailed));
  }
  // Test goes through the handle itself, so it has to follow install to probe the new pool.
  if (auto st = Test(); !st) {
    LogErrorf(ctx, operation, &st.error(), "unable to reestablish database connection");
    return st;
  }
  return {};
}

errors::Status SQLConn::Reconnect(const request::Context& ctx) {
  if (!db()) return {};
  if (!Test()) {
    LogWarnf(ctx, "TestReconnect", "unable to connect to database, attempting to reestablish connection");
  }
  return reopen(ctx, "TestReconnect");
}

errors::Status SQLConn::reconnectAfter(const request::Context& ctx, const std::shared_ptr<detail::Pool>& failed) {
  std::lock_guard serial(reconnectMu_);
  // The pointers tell whether the work is done: if three statements fail on one pool, then once
  // the first through the lock has replaced it, the other two see a different pointer and return
  // success. The caller's reference keeps the old pool alive, so the new one cannot get the same
  // address.
  auto current = db();
  if (!current) return std::unexpected(detail::notStarted());
  // Another statement that failed on the same pool has reopened it already.
  if (current != failed) return {};
  if (ctx.Done()) return std::unexpected(*errors::Context(ctx));
  return Reconnect(ctx);
}

void SQLConn::Monitor(const request::Context& ctx) {
  auto [monitorCtx, stop] = ctx.WithCancel();
  std::jthread previous;
  {
    std::unique_lock lock(mu_);
    if (cancel) cancel();
    cancel = stop;
    previous = std::move(monitor_);
  }
  // A monitor started before stops first; it may be inside a reopening, so it is joined without
  // holding the lock.
  previous = std::jthread();
  LogDebugf(ctx, "Monitor", "monitoring database connection pool");
  auto interval = std::chrono::duration_cast<request::Clock::duration>(config::DBMonitor());
  // A zero or negative setting becomes 60 seconds, since the loop needs a real pause between
  // probes.
  if (interval <= request::Clock::duration::zero()) interval = kDefaultMonitorInterval;

  // The task holds a plain this, so the handle has to outlive it. The loop sleeps before it tests,
  // so the first probe comes one full interval after the start.
  std::jthread task([this, monitorCtx, interval] {
    while (monitorCtx.Sleep(interval)) {
      if (!db() || Test()) continue;
      LogWarnf(monitorCtx, "Monitor", "unable to connect to database, attempting to reestablish connection");
      (void)reopen(monitorCtx, "Monitor");
    }
  });
  std::unique_lock lock(mu_);
  monitor_ = std::move(task);
}

}  // namespace dravik::sqldb
