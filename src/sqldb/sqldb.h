// The SQL handle interfaces every store programs against: the handle (SQLDB), its transactions
// (SQLTX), their result rows (SQLRows), single rows (SQLRow) and exec results (SQLResult).
// Statements are parameterised: the text carries "$1", "$2", ... and the values travel apart,
// never inside the text.
//
//   auto row = db.QueryRowContext(ctx, "SELECT id, name, tags FROM t WHERE id = $1", id);
//   if (auto st = row->Scan(&id, &name, &tags); !st) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/args.h"
#include "sqldb/param.h"
#include "sqldb/scan.h"

namespace dravik::sqldb {

class Pipeline;

// Pool size when the configured size is not positive, and the largest pool size used.
inline constexpr std::int64_t DefaultMaxConnections = 20;
inline constexpr std::int64_t MaxConnectionsLimit = 40;

// The pool's statistics; all zero without a pool.
struct PoolStats {
  std::int64_t MaxOpenConnections = 0;
  std::int64_t OpenConnections = 0;  // in use and idle
  std::int64_t InUse = 0;
  std::int64_t Idle = 0;
  std::int64_t WaitCount = 0;                   // callers that had to wait for a connection
  std::chrono::nanoseconds WaitDuration{0};     // their total wait
  std::int64_t MaxIdleClosed = 0;               // closed because of the idle limit (none is set)
  std::int64_t MaxIdleTimeClosed = 0;           // closed because of the idle time (none is set)
  std::int64_t MaxLifetimeClosed = 0;           // closed because of the lifetime (none is set)
};

enum class IsolationLevel { Default, ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };

struct TxOptions {
  IsolationLevel Isolation = IsolationLevel::Default;
  bool ReadOnly = false;
};

// The outcome of an exec.
class SQLResult {
 public:
  SQLResult() = default;
  explicit SQLResult(std::int64_t rowsAffected) : rowsAffected_(rowsAffected) {}
  // PostgreSQL has no last-insert id: always a "Database" error; use RETURNING instead.
  errors::Result<std::int64_t> LastInsertId() const;
  errors::Result<std::int64_t> RowsAffected() const { return rowsAffected_; }

 private:
  std::int64_t rowsAffected_ = 0;
};

// The rows of a query: Next moves to the next row (false after the last), Scan reads the current
// one. The rows are closed at the latest when the object goes.
class SQLRows {
 public:
  virtual ~SQLRows() = default;
  virtual errors::Status Close() = 0;
  virtual errors::Status Err() = 0;
  virtual bool Next() = 0;
  virtual errors::Status ScanInto(std::span<const ScanDest> dests) = 0;

  // One destination per column, in column order: rows->Scan(&id, &name).
  template <class... T>
  errors::Status Scan(T*... dests) {
    const ScanDest all[] = {ScanDest(dests)..., ScanDest()};
    return ScanInto(std::span<const ScanDest>(all, sizeof...(T)));
  }
};

// The first row of a query. The query's own failure, and the absence of a row (IsNoRows), are
// reported by Scan.
class SQLRow {
 public:
  virtual ~SQLRow() = default;
  virtual errors::Status ScanInto(std::span<const ScanDest> dests) = 0;

  template <class... T>
  errors::Status Scan(T*... dests) {
    const ScanDest all[] = {ScanDest(dests)..., ScanDest()};
    return ScanInto(std::span<const ScanDest>(all, sizeof...(T)));
  }
};

namespace detail {
template <class... A>
inline constexpr bool isParamList = false;
template <class A>
inline constexpr bool isParamList<A> = std::is_convertible_v<const A&, std::span<const Param>>;
}  // namespace detail

// The statement operations that the handle and its transactions share. Arguments are given either
// as a list of Params or one by one in any form ToParam accepts:
//   db.ExecContext(ctx, "UPDATE t SET name = $2 WHERE id = $1", id, name);
class SQLStatements {
 public:
  virtual ~SQLStatements() = default;

  errors::Result<SQLResult> ExecContext(const request::Context& ctx, std::string_view query,
                                        std::span<const Param> args) {
    return execContext(ctx, query, args);
  }
  errors::Result<std::unique_ptr<SQLRows>> QueryContext(const request::Context& ctx, std::string_view query,
                                                        std::span<const Param> args) {
    return queryContext(ctx, query, args);
  }
  std::unique_ptr<SQLRow> QueryRowContext(const request::Context& ctx, std::string_view query,
                                          std::span<const Param> args) {
    return queryRowContext(ctx, query, args);
  }

  template <class... A>
    requires(!detail::isParamList<A...>)
  errors::Result<SQLResult> ExecContext(const request::Context& ctx, std::string_view query, const A&... args) {
    const Param all[] = {ToParam(args)..., Param()};
    return execContext(ctx, query, std::span<const Param>(all, sizeof...(A)));
  }
  template <class... A>
    requires(!detail::isParamList<A...>)
  errors::Result<std::unique_ptr<SQLRows>> QueryContext(const request::Context& ctx, std::string_view query,
                                                        const A&... args) {
    const Param all[] = {ToParam(args)..., Param()};
    return queryContext(ctx, query, std::span<const Param>(all, sizeof...(A)));
  }
  template <class... A>
    requires(!detail::isParamList<A...>)
  std::unique_ptr<SQLRow> QueryRowContext(const request::Context& ctx, std::string_view query, const A&... args) {
    const Param all[] = {ToParam(args)..., Param()};
    return queryRowContext(ctx, query, std::span<const Param>(all, sizeof...(A)));
  }

  // Runs the pipeline's statements (sqldb/pipeline.h), in one round trip where the handle can.
  void RunPipeline(const request::Context& ctx, Pipeline& pipeline) { runPipeline(ctx, pipeline); }

 protected:
  virtual errors::Result<SQLResult> execContext(const request::Context& ctx, std::string_view query,
                                                std::span<const Param> args) = 0;
  virtual errors::Result<std::unique_ptr<SQLRows>> queryContext(const request::Context& ctx, std::string_view query,
                                                                std::span<const Param> args) = 0;
  virtual std::unique_ptr<SQLRow> queryRowContext(const request::Context& ctx, std::string_view query,
                                                  std::span<const Param> args) = 0;
  // Without a way of its own, the statements run one after the other.
  virtual void runPipeline(const request::Context& ctx, Pipeline& pipeline);
};

// A transaction. CloseTx ends it the way stores end every operation: rolled back when the
// operation failed, committed otherwise. A transaction that goes without being ended is rolled
// back.
class SQLTX : public SQLStatements {
 public:
  // Rolls back when err is present, commits otherwise; gives the outcome of that commit or
  // rollback. A second end of the same transaction fails and changes nothing.
  errors::Status CloseTx(const errors::Error* err) { return closeTx(err); }
  errors::Status CloseTx(const std::optional<errors::Error>& err) { return closeTx(err ? &*err : nullptr); }
  errors::Status CloseTx(const errors::Status& outcome) { return closeTx(outcome ? nullptr : &outcome.error()); }
  template <class T>
  errors::Status CloseTx(const errors::Result<T>& outcome) {
    return closeTx(outcome ? nullptr : &outcome.error());
  }
  virtual errors::Status Commit() = 0;
  virtual errors::Status Rollback() = 0;

 protected:
  virtual errors::Status closeTx(const errors::Error* err) = 0;
};

// The SQL handle.
class SQLDB : public SQLStatements {
 public:
  virtual errors::Result<std::unique_ptr<SQLTX>> BeginTx(const request::Context& ctx, const TxOptions& options) = 0;
  errors::Result<std::unique_ptr<SQLTX>> BeginTx(const request::Context& ctx) { return BeginTx(ctx, TxOptions{}); }
  virtual errors::Status Close() = 0;
  virtual errors::Status PingContext(const request::Context& ctx) = 0;
  virtual PoolStats Stats() = 0;
};

// Whether the error is, or wraps, the failure of a single-row query that found no row.
bool IsNoRows(const errors::Error& err);
// Whether the error is, or wraps, a failed dial, read or write on a database connection.
bool IsNetworkError(const errors::Error& err);
// Whether the error is, or wraps, the refusal of a closed pool.
bool IsClosedPool(const errors::Error& err);
// The five-character SQLSTATE of the server's error the error is or wraps ("23505" for a unique
// violation), or empty.
std::string SQLState(const errors::Error& err);

}  // namespace dravik::sqldb
