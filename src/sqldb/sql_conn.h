// The SQL handle: the one way to the PostgreSQL database. It owns our pool of libpq connections
// and gives every statement a client span, an error counter and a latency histogram, reopens the
// pool after a network failure and runs the statement again when that is safe, and writes its
// log lines with its service name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/detail/telemetry.h"
#include "sqldb/sqldb.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::sqldb {

namespace detail {
class Pool;
class Lease;
}

class SQLConn final : public SQLDB, public std::enable_shared_from_this<SQLConn> {
 public:
  // A handle without a pool; an absent logger is replaced by the null logger.
  SQLConn(std::string svc, std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel);
  ~SQLConn() override;
  SQLConn(const SQLConn&) = delete;
  SQLConn& operator=(const SQLConn&) = delete;

  // Opens the pool from the settings and opens and checks its first connection, so an unreachable
  // database fails here. A failure leaves the handle without a pool.
  errors::Status Connect();
  // Runs "SELECT 1" within one second.
  errors::Status Test();
  // Replaces the pool by a new one (after a statement met a network error).
  errors::Status Reconnect(const request::Context& ctx);
  // Tests the pool on the "qorvanta/db/monitor" interval and reopens it when the test fails, until
  // the context ends or the handle closes.
  void Monitor(const request::Context& ctx);

  errors::Result<std::unique_ptr<SQLTX>> BeginTx(const request::Context& ctx, const TxOptions& options) override;
  using SQLDB::BeginTx;
  errors::Status Close() override;
  errors::Status PingContext(const request::Context& ctx) override;
  PoolStats Stats() override;

  std::string Svc() const;
  std::shared_ptr<logger::Logger> Log() const;
  std::shared_ptr<stats::Telemetry> Tel() const;
  std::string Inst() const;
  std::string User() const;
  bool Admin() const;
  void SetAdmin(bool admin);

  // Log lines carry the data fields "service" (the handle's name) and "operation".
  template <class... A>
  void LogErrorf(const request::Context& ctx, std::string_view operation, const errors::Error* err,
                 fmt::format_string<A...> format, A&&... args) {
    logErrorf(ctx, operation, err, fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void LogWarnf(const request::Context& ctx, std::string_view operation, fmt::format_string<A...> format,
                A&&... args) {
    logAt(ctx, logger::LvlWarn, operation, fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void LogInfof(const request::Context& ctx, std::string_view operation, fmt::format_string<A...> format,
                A&&... args) {
    logAt(ctx, logger::LvlInfo, operation, fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void LogDebugf(const request::Context& ctx, std::string_view operation, fmt::format_string<A...> format,
                 A&&... args) {
    logAt(ctx, logger::LvlDebug, operation, fmt::format(format, std::forward<A>(args)...));
  }

 protected:
  errors::Result<SQLResult> execContext(const request::Context& ctx, std::string_view query,
                                        std::span<const Param> args) override;
  errors::Result<std::unique_ptr<SQLRows>> queryContext(const request::Context& ctx, std::string_view query,
                                                        std::span<const Param> args) override;
  std::unique_ptr<SQLRow> queryRowContext(const request::Context& ctx, std::string_view query,
                                          std::span<const Param> args) override;
  void runPipeline(const request::Context& ctx, Pipeline& pipeline) override;

 private:
  std::shared_ptr<detail::Pool> db() const;
  // A connection of the pool. A pool closed by a reopening between reading it and taking a
  // connection is no failure of the statement, which never left: it moves to the new pool.
  errors::Result<detail::Lease> acquire(const request::Context& ctx, std::shared_ptr<detail::Pool>& pool);
  // Runs the statement on the pool; after a network failure reopens the pool (one reopening for
  // all the statements that failed on the same pool) and runs it once more when it never reached
  // the server or only reads.
  struct ran;
  ran runWithRetry(const request::Context& ctx, std::string_view query, std::span<const Param> args,
                   std::shared_ptr<detail::Pool> pool);
  // The statement's span with the current database and user names.
  std::pair<request::Context, detail::SpanFinisher> startSpan(const request::Context& ctx, std::string_view name,
                                                              std::string_view statement) const;
  // Reopens the pool unless another statement already replaced the one that failed.
  errors::Status reconnectAfter(const request::Context& ctx, const std::shared_ptr<detail::Pool>& failed);
  // A new pool from the settings, with the outcome of opening and checking its first
  // connection; a failure means the settings do not make a pool.
  struct opened;
  errors::Result<opened> open(const request::Context& ctx);
  // Puts the new pool in place and closes the one it replaces.
  void install(opened fresh);
  // Replaces the pool (Reconnect's and the monitor's steps after a failed test); the new pool is
  // kept even when its first connection fails, so later statements can reach the database once
  // it is back.
  errors::Status reopen(const request::Context& ctx, std::string_view operation);

  void logErrorf(const request::Context& ctx, std::string_view operation, const errors::Error* err,
                 std::string message);
  void logAt(const request::Context& ctx, unsigned level, std::string_view operation, std::string message);

  std::shared_ptr<logger::Logger> log;
  mutable std::shared_mutex mu_;
  request::CancelFunc cancel;
  std::shared_ptr<detail::Pool> pool_;
  std::shared_ptr<stats::Telemetry> tel;
  std::string inst;
  std::string user;
  std::string svc;
  bool admin = false;

  // One reopening at a time; the statements that failed meanwhile find the pool replaced.
  std::mutex reconnectMu_;
  // One Connect or reopening at a time (taken after reconnectMu_ when both are held).
  std::mutex connectMu_;
  // The monitor task, stopped through `cancel` and joined when the handle goes.
  std::jthread monitor_;
};

// A handle without a pool, for `Connect`.
std::shared_ptr<SQLConn> NewSQLConn(std::string svc, std::shared_ptr<logger::Logger> log,
                                    std::shared_ptr<stats::Telemetry> tel);

// Whether the statement only reads ("SELECT ...", "WITH ... SELECT ...", "VALUES", "SHOW",
// "TABLE"): such a statement may run again after its connection failed mid-way.
bool IsReadStatement(std::string_view sql);

}  // namespace dravik::sqldb
