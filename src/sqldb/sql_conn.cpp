/*
 * Runs statements, pipelines and transactions over a connection pool that can be replaced while
 * callers use it. A call takes a shared copy of the current pool through db, leases a connection
 * with acquire and runs its statement there, mostly under a telemetry span. When the connection is
 * lost, exec, query and pipeline calls ask for a new pool through reconnectAfter and repeat only
 * what cannot take effect twice, which IsReadStatement helps decide. The mutex mu_ guards the pool
 * and the names; it is not held while a statement runs.
 */
#include "sqldb/sql_conn.h"

#include <algorithm>
#include <functional>

#include "logger/log.h"
#include "sqldb/detail/failures.h"
#include "sqldb/detail/piped.h"
#include "sqldb/detail/pool.h"
#include "sqldb/detail/rows.h"
#include "sqldb/detail/telemetry.h"
#include "sqldb/sql_trans.h"

namespace dravik::sqldb {
namespace {

// The order of the parts is the one SQL expects: Serializable with ReadOnly gives "BEGIN ISOLATION
// LEVEL SERIALIZABLE READ ONLY". Default adds nothing, which leaves the level to the server's
// setting.
std::string beginStatement(const TxOptions& options) {
  std::string sql = "BEGIN";
  switch (options.Isolation) {
    case IsolationLevel::Default: break;
    case IsolationLevel::ReadUncommitted: sql += " ISOLATION LEVEL READ UNCOMMITTED"; break;
    case IsolationLevel::ReadCommitted: sql += " ISOLATION LEVEL READ COMMITTED"; break;
    case IsolationLevel::RepeatableRead: sql += " ISOLATION LEVEL REPEATABLE READ"; break;
    case IsolationLevel::Serializable: sql += " ISOLATION LEVEL SERIALIZABLE"; break;
  }
  if (options.ReadOnly) sql += " READ ONLY";
  return sql;
}

}  // namespace

// Defined here so that the header needs only the name; callers unpack it with a structured
// binding.
struct SQLConn::ran {
  detail::Outcome out;
};

// A null log is replaced by the null logger, while a null tel is kept and turns spans off in
// startSpan.
SQLConn::SQLConn(std::string svc, std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel)
    : log(log ? std::move(log) : std::shared_ptr<logger::Logger>(logger::NullLog())),
      tel(std::move(tel)),
      svc(std::move(svc)) {}

SQLConn::~SQLConn() {
  request::CancelFunc stopMonitor;
  {
    std::unique_lock lock(mu_);
    stopMonitor = std::move(cancel);
  }
  // Cancelled and joined with mu_ released, so a monitor that needs the lock can still finish. The
  // pool is closed only once the monitor has ended.
  if (stopMonitor) stopMonitor();
  if (monitor_.joinable()) monitor_.join();
  if (pool_) pool_->Close();
}

std::shared_ptr<SQLConn> NewSQLConn(std::string svc, std::shared_ptr<logger::Logger> log,
                                    std::shared_ptr<stats::Telemetry> tel) {
  return std::make_shared<SQLConn>(std::move(svc), std::move(log), std::move(tel));
}

// The copy keeps the pool object alive for the caller even if Close drops it meanwhile. Null means
// there is no pool, which callers answer with notStarted.
std::shared_ptr<detail::Pool> SQLConn::db() const {
  std::shared_lock lock(mu_);
  return pool_;
}
std::string SQLConn::Svc() const {
  std::shared_lock lock(mu_);
  return svc;
}
std::shared_ptr<logger::Logger> SQLConn::Log() const {
  std::shared_lock lock(mu_);
  return log;
}
std::shared_ptr<stats::Telemetry> SQLConn::Tel() const {
  std::shared_lock lock(mu_);
  return tel;
}
std::string SQLConn::Inst() const {
  std::shared_lock lock(mu_);
  return inst;
}
std::string SQLConn::User() const {
  std::shared_lock lock(mu_);
  return user;
}
bool SQLConn::Admin() const {
  std::shared_lock lock(mu_);
  return admin;
}
void SQLConn::SetAdmin(bool value) {
  std::unique_lock lock(mu_);
  admin = value;
}

// A pool may be closed and replaced between db and Acquire. On a closed-pool error this moves to
// the current pool, at most twice, so three tries in all; it gives up early if there is no other
// pool. The pool argument is updated, so the caller knows which one it really used when it reports
// a failure to reconnectAfter.
errors::Result<detail::Lease> SQLConn::acquire(const request::Context& ctx, std::shared_ptr<detail::Pool>& pool) {
  for (int hop = 0;; ++hop) {
    auto conn = pool->Acquire(ctx);
    if (conn || hop >= 2 || !IsClosedPool(conn.error())) return conn;
    auto current = db();
    if (!current || current == pool) return conn;
    pool = std::move(current);
  }
}

std::pair<request::Context, detail::SpanFinisher> SQLConn::startSpan(const request::Context& ctx, std::string_view name,
                                                                     std::string_view statement) const {
  // tel never changes after construction; the names change with the pool.
  if (!tel) return {ctx, detail::SpanFinisher()};
  // Copied under the lock so that the span is started without holding it.
  std::string database, dbUser;
  {
    std::shared_lock lock(mu_);
    database = inst;
    dbUser = user;
  }
  return detail::startDBSpan(ctx, tel, name, database, dbUser, statement);
}

// Gives the outcome of the last attempt made, at most two. Errors that are not network errors
// return at once, since a new connection would not change them.
SQLConn::ran SQLConn::runWithRetry(const request::Context& ctx, std::string_view query, std::span<const Param> args,
                                   std::shared_ptr<detail::Pool> pool) {
  auto attempt = [&](std::shared_ptr<detail::Pool>& pool) -> detail::Outcome {
    auto conn = acquire(ctx, pool);
    if (!conn) {
      // Read before the error is moved out on the next line.
      bool network = IsNetworkError(conn.error());
      return {.err = std::move(conn.error()), .sent = false, .network = network};
    }
    return (*conn)->Run(ctx, query, args);
  };
  detail::Outcome out = attempt(pool);
  if (!out.err || !out.network) return {std::move(out)};
  // A statement that reached the server may have done its work before the connection failed:
  // only one that never got there, or one that only reads, runs again.
  bool again = !out.sent || IsReadStatement(query);
  // The pool is reopened even when the statement may not run again, so that later calls find a
  // working one; that is why reconnectAfter stands first in the condition.
  if (!reconnectAfter(ctx, pool) || !again) return {std::move(out)};
  auto fresh = db();
  if (!fresh) return {std::move(out)};
  return {attempt(fresh)};
}

errors::Result<SQLResult> SQLConn::execContext(const request::Context& ctx, std::string_view query,
                                               std::span<const Param> args) {
  auto pool = db();
  if (!pool) return std::unexpected(detail::notStarted());
  auto [spanCtx, finish] = startSpan(ctx, "exec", query);
  auto [out] = runWithRetry(spanCtx, query, args, std::move(pool));
  if (out.err) {
    finish(&*out.err);
    return std::unexpected(std::move(*out.err));
  }
  finish(nullptr);
  return SQLResult(detail::RowsAffected(out.result.get()));
}

errors::Result<std::unique_ptr<SQLRows>> SQLConn::queryContext(const request::Context& ctx, std::string_view query,
                                                               std::span<const Param> args) {
  auto pool = db();
  if (!pool) return std::unexpected(detail::notStarted());
  auto [spanCtx, finish] = startSpan(ctx, "query", query);
  auto [out] = runWithRetry(spanCtx, query, args, std::move(pool));
  if (out.err) {
    finish(&*out.err);
    return std::unexpected(std::move(*out.err));
  }
  // The finisher goes with the rows, so the span is not finished here as it is in execContext.
  return std::make_unique<detail::ResultRows>(std::move(out.result), std::move(finish));
}

// Runs once, with no retry and no reopening. Failures, even a missing pool, travel inside the
// returned row, so the result is never null.
std::unique_ptr<SQLRow> SQLConn::queryRowContext(const request::Context& ctx, std::string_view query,
                                                 std::span<const Param> args) {
  auto pool = db();
  if (!pool) return std::make_unique<detail::ResultRow>(detail::notStarted(), detail::SpanFinisher());
  auto [spanCtx, finish] = startSpan(ctx, "query_row", query);
  auto conn = acquire(spanCtx, pool);
  if (!conn) return std::make_unique<detail::ResultRow>(std::move(conn.error()), std::move(finish));
  detail::Outcome out = (*conn)->Run(spanCtx, query, args);
  // The row owns its result, so the connection goes back before the caller reads it.
  conn->Release();
  if (out.err) return std::make_unique<detail::ResultRow>(std::move(*out.err), std::move(finish));
  return std::make_unique<detail::ResultRow>(std::move(out.result), std::move(finish));
}

void SQLConn::runPipeline(const request::Context& ctx, Pipeline& pipeline) {
  const auto& statements = pipeline.Statements();
  auto pool = db();
  if (!pool) {
    // Every statement has to be settled, even when none can run.
    for (std::size_t i = 0; i < statements.size(); ++i) {
      pipeline.Settle(i, detail::SettleOutcome(statements[i].kind, {.err = detail::notStarted()}, detail::SpanFinisher()));
    }
    return;
  }
  std::vector<detail::SpanFinisher> finishers;
  std::vector<detail::Piped> piped;
  finishers.reserve(statements.size());
  piped.reserve(statements.size());
  for (const auto& s : statements) {
    auto [spanCtx, finish] = startSpan(ctx, detail::OperationName(s.kind), s.SQL);
    (void)spanCtx;
    finishers.push_back(std::move(finish));
    piped.push_back({.sql = s.SQL, .args = s.Args, .readOnly = IsReadStatement(s.SQL)});
  }
  // Moves the statement's finisher out, so it must be called once for each index.
  auto settle = [&](std::size_t i, detail::Outcome out) {
    pipeline.Settle(i, detail::SettleOutcome(statements[i].kind, std::move(out), std::move(finishers[i])));
  };
  auto runOn = [&](std::shared_ptr<detail::Pool>& on, std::span<const detail::Piped> some,
                   const std::function<void(std::size_t, detail::Outcome)>& arrived) {
    auto conn = acquire(ctx, on);
    if (!conn) {
      bool network = IsNetworkError(conn.error());
      for (std::size_t j = 0; j < some.size(); ++j) arrived(j, {.err = conn.error(), .sent = false, .network = network});
      return;
    }
    (*conn)->RunPipeline(ctx, some, arrived);
  };

  // As when run alone: a lost connection reopens the pool (not for a single-row query), and a
  // statement that never reached the server, or only reads, runs once more there.
  bool reopen = false;
  // Indexes of the statements to run again; held keeps the first failure of each, at the same
  // index, in case no new pool comes.
  std::vector<std::size_t> retry;
  std::vector<detail::Outcome> held(statements.size());
  runOn(pool, piped, [&](std::size_t i, detail::Outcome out) {
    if (out.err && out.network && statements[i].kind != Pipeline::Kind::QueryRow) {
      reopen = true;
      if (!out.sent || piped[i].readOnly) {
        retry.push_back(i);
        held[i] = std::move(out);
        return;
      }
    }
    // Reached by successes, by other errors, by single-row queries and by writes that may already
    // have taken effect.
    settle(i, std::move(out));
  });
  if (!reopen) return;
  std::shared_ptr<detail::Pool> fresh;
  if (reconnectAfter(ctx, pool)) fresh = db();
  if (!fresh) {
    for (std::size_t i : retry) settle(i, std::move(held[i]));
    return;
  }
  // Puts the statements back in pipeline order, whatever order they failed in. Positions in the
  // second run then map back through retry: with 1 and 4 to repeat, outcome 0 settles statement 1
  // and outcome 1 settles statement 4.
  std::sort(retry.begin(), retry.end());
  std::vector<detail::Piped> again;
  for (std::size_t i : retry) again.push_back(piped[i]);
  runOn(fresh, again, [&](std::size_t j, detail::Outcome out) { settle(retry[j], std::move(out)); });
}

errors::Status SQLConn::PingContext(const request::Context& ctx) {
  auto pool = db();
  if (!pool) return std::unexpected(detail::notStarted());
  auto conn = acquire(ctx, pool);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // An empty statement: it makes the round trip to the server without doing any work.
  detail::Outcome out = (*conn)->Run(ctx, ";", {});
  if (out.err) return std::unexpected(std::move(*out.err));
  return {};
}

errors::Result<std::unique_ptr<SQLTX>> SQLConn::BeginTx(const request::Context& ctx, const TxOptions& options) {
  auto pool = db();
  if (!pool) return std::unexpected(detail::notStarted());
  auto conn = acquire(ctx, pool);
  if (!conn) return std::unexpected(std::move(conn.error()));
  detail::Outcome out = (*conn)->Run(ctx, beginStatement(options), {});
  if (out.err) return std::unexpected(std::move(*out.err));
  // The span's context is not handed on: the transaction's statements take their callers'.
  auto [spanCtx, finish] = startSpan(ctx, "transaction", "");
  (void)spanCtx;
  // The lease moves into the transaction, since all its statements must use the connection that
  // ran BEGIN. On the failures above it is dropped with this scope instead.
  return std::make_unique<SQLTrans>(std::move(*conn), ctx, Tel(), std::move(finish), Inst(), User());
}

PoolStats SQLConn::Stats() {
  auto [spanCtx, finish] = startSpan(request::Context(), "stats", "");
  (void)spanCtx;
  PoolStats stats;
  if (auto pool = db()) stats = pool->Stats();
  finish(nullptr);
  return stats;
}

errors::Status SQLConn::Close() {
  request::CancelFunc stopMonitor;
  std::shared_ptr<detail::Pool> pool;
  {
    std::unique_lock lock(mu_);
    // Taking the pool out under the lock makes later calls see no pool, and a second Close finds
    // nothing to do. Cancelling and closing then happen with the lock released.
    stopMonitor = std::move(cancel);
    cancel = nullptr;
    pool = std::move(pool_);
    pool_.reset();
  }
  if (stopMonitor) stopMonitor();
  if (pool) pool->Close();
  return {};
}

// Decides whether a statement may run twice. It errs towards false: "SELECT 1 FOR UPDATE" is no
// read here because of the word update, and so is a WITH whose body holds a DELETE.
bool IsReadStatement(std::string_view sql) {
  auto isWordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // Whether the word is the keyword, in any case; keywords are lower-case.
  auto is = [](std::string_view word, std::string_view keyword) {
    if (word.size() != keyword.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      char c = word[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != keyword[k]) return false;
    }
    return true;
  };
  // The statement's words outside literals, quoted names and comments, looked at as they come
  // without copies: a pipeline asks it of every statement it sends.
  bool first = true;
  for (std::size_t i = 0; i < sql.size();) {
    char c = sql[i];
    // A doubled quote needs no special case: 'it''s' is skipped as two literals side by side. An
    // unclosed one skips the rest.
    if (c == '\'' || c == '"') {
      std::size_t end = sql.find(c, i + 1);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "--") {
      std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '$') {
      // A dollar-quoted text ($$...$$ or $tag$...$tag$); "$1" placeholders are no quotes.
      std::size_t close = sql.find('$', i + 1);
      bool isTag = close != std::string_view::npos && !(i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9');
      for (std::size_t k = i + 1; isTag && k < close; ++k) isTag = isWordChar(sql[k]);
      if (isTag) {
        // The tag includes both dollar signs, so $a$ is closed only by another $a$, and a $$
        // inside is passed over.
        std::string_view tag = sql.substr(i, close - i + 1);
        std::size_t end = sql.find(tag, close + 1);
        i = end == std::string_view::npos ? sql.size() : end + tag.size();
      } else {
        ++i;
      }
    } else if (isWordChar(c)) {
      // Takes the whole run of word characters, so a column such as updated_at does not match
      // update.
      const std::size_t start = i;
      while (i < sql.size() && isWordChar(sql[i])) ++i;
      const std::string_view word = sql.substr(start, i - start);
      // Only the first word is held to this list. Punctuation before it is skipped, so "(SELECT
      // 1)" passes.
      if (first && !is(word, "select") && !is(word, "values") && !is(word, "show") && !is(word, "table") &&
          !is(word, "with")) {
        return false;
      }
      first = false;
      if (is(word, "insert") || is(word, "update") || is(word, "delete") || is(word, "merge") || is(word, "into") ||
          is(word, "nextval") || is(word, "setval")) {
        return false;
      }
    } else {
      ++i;
    }
  }
  // Still true when no word was found, so an empty or comment-only statement is not a read.
  return !first;
}

}  // namespace dravik::sqldb
