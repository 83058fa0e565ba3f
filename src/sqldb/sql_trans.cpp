/*
 * Runs the statements of one transaction on one held connection and ends it once. Single
 * statements go through run, which takes the lock, refuses when done_ is set and otherwise uses
 * the connection; a pipeline makes the same check itself. Commit, Rollback, closeTx and the
 * destructor meet in end, which sets done_, sends COMMIT or ROLLBACK and releases the connection.
 * Statements carry their own spans, while the transaction's span is finished by closeTx or the
 * destructor.
 */
#include "sqldb/sql_trans.h"

#include "sqldb/detail/failures.h"
#include "sqldb/detail/piped.h"
#include "sqldb/detail/rows.h"

namespace dravik::sqldb {
namespace {

using namespace std::chrono_literals;

// COMMIT and ROLLBACK are not cancelled with the request: a commit cut short would leave its
// outcome unknown. They wait this long at most.
constexpr auto kEndTimeout = 30s;

}  // namespace

SQLTrans::SQLTrans(detail::Lease conn, request::Context ctx, std::shared_ptr<stats::Telemetry> tel,
                   detail::SpanFinisher finish, std::string inst, std::string user)
    : conn_(std::move(conn)),
      ctx_(std::move(ctx)),
      tel(std::move(tel)),
      finish(std::move(finish)),
      inst(std::move(inst)),
      user(std::move(user)) {}

// After an earlier end, this one fails with TxDone and sends nothing, so its result can be
// dropped.
SQLTrans::~SQLTrans() {
  (void)end(false);
  // Commit and Rollback do not finish the span, so after them it ends here, without an error.
  finish(nullptr);
}

detail::Outcome SQLTrans::run(const request::Context& ctx, std::string_view query, std::span<const Param> args) {
  std::lock_guard lock(mu_);
  // Once done_ is set, end has released conn_, so this check has to come before its use and under
  // the same lock.
  if (done_) {
    return {.err = detail::failure(detail::Failure::TxDone, "transaction has already been committed or rolled back")};
  }
  return conn_->Run(ctx, query, args);
}

errors::Result<SQLResult> SQLTrans::execContext(const request::Context& ctx, std::string_view query,
                                                std::span<const Param> args) {
  auto [spanCtx, finishStatement] = detail::startDBSpan(ctx, tel, "exec", inst, user, query);
  auto out = run(spanCtx, query, args);
  if (out.err) {
    finishStatement(&*out.err);
    return std::unexpected(std::move(*out.err));
  }
  finishStatement(nullptr);
  return SQLResult(detail::RowsAffected(out.result.get()));
}

errors::Result<std::unique_ptr<SQLRows>> SQLTrans::queryContext(const request::Context& ctx, std::string_view query,
                                                                std::span<const Param> args) {
  auto [spanCtx, finishStatement] = detail::startDBSpan(ctx, tel, "query", inst, user, query);
  auto out = run(spanCtx, query, args);
  if (out.err) {
    finishStatement(&*out.err);
    return std::unexpected(std::move(*out.err));
  }
  // The finisher travels with the rows, so the span is not finished here. The lock is already
  // free, and another statement may run while the rows are read.
  return std::make_unique<detail::ResultRows>(std::move(out.result), std::move(finishStatement));
}

std::unique_ptr<SQLRow> SQLTrans::queryRowContext(const request::Context& ctx, std::string_view query,
                                                  std::span<const Param> args) {
  auto [spanCtx, finishStatement] = detail::startDBSpan(ctx, tel, "query_row", inst, user, query);
  auto out = run(spanCtx, query, args);
  // There is no error return here, so a failure is stored in the row for Scan to report.
  if (out.err) return std::make_unique<detail::ResultRow>(std::move(*out.err), std::move(finishStatement));
  return std::make_unique<detail::ResultRow>(std::move(out.result), std::move(finishStatement));
}

void SQLTrans::runPipeline(const request::Context& ctx, Pipeline& pipeline) {
  const auto& statements = pipeline.Statements();
  // The finishers, piped and statements share one index. Settling moves finishers[i] away, so an
  // index must not arrive twice.
  std::vector<detail::SpanFinisher> finishers;
  std::vector<detail::Piped> piped;
  finishers.reserve(statements.size());
  piped.reserve(statements.size());
  for (const auto& s : statements) {
    auto [spanCtx, finishStatement] = detail::startDBSpan(ctx, tel, detail::OperationName(s.kind), inst, user, s.SQL);
    (void)spanCtx;
    finishers.push_back(std::move(finishStatement));
    piped.push_back({.sql = s.SQL, .args = s.Args});
  }
  auto arrived = [&](std::size_t i, detail::Outcome out) {
    pipeline.Settle(i, detail::SettleOutcome(statements[i].kind, std::move(out), std::move(finishers[i])));
  };
  std::lock_guard lock(mu_);
  // The method returns nothing, so the refusal reaches the caller by settling every statement with
  // TxDone, which also passes on its span's finisher.
  if (done_) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      arrived(i, {.err = detail::failure(detail::Failure::TxDone,
                                         "transaction has already been committed or rolled back")});
    }
    return;
  }
  conn_->RunPipeline(ctx, piped, arrived);
}

errors::Status SQLTrans::end(bool commit) {
  std::lock_guard lock(mu_);
  if (done_) {
    return std::unexpected(
        detail::failure(detail::Failure::TxDone, "transaction has already been committed or rolled back"));
  }
  // Set before anything is sent: after a COMMIT that fails or times out, a second end is refused
  // and the destructor sends no ROLLBACK.
  done_ = true;
  auto [endCtx, stop] = ctx_.WithoutDeadline().WithTimeout(kEndTimeout);
  std::optional<errors::Error> failed;
  if (commit && ctx_.Done()) {
    // The request ended before the commit: the transaction's work is dropped.
    failed = *errors::Context(ctx_);
    commit = false;
  } else if (commit && conn_->TxStatus() == PQTRANS_INERROR) {
    // PostgreSQL answers COMMIT of a failed transaction by rolling it back without an error;
    // the caller must not take that for a commit.
    failed = errors::New(errors::ErrDatabase, "transaction failed earlier and was rolled back");
    commit = false;
  }
  auto out = conn_->Run(endCtx, commit ? "COMMIT" : "ROLLBACK", {});
  stop();
  // The first reason is kept: if the request had ended, the caller gets that error even when the
  // ROLLBACK sent in place of COMMIT fails too.
  if (out.err && !failed) failed = std::move(out.err);
  // The server names what it did in the command tag, so a COMMIT answered with the tag ROLLBACK
  // becomes an error although the statement itself reported none.
  if (commit && !failed && out.result && std::string_view(PQcmdStatus(out.result.get())) == "ROLLBACK") {
    failed = errors::New(errors::ErrDatabase, "transaction was rolled back by the database instead of committed");
  }
  conn_.Release();
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

errors::Status SQLTrans::Commit() { return end(true); }
errors::Status SQLTrans::Rollback() { return end(false); }

errors::Status SQLTrans::closeTx(const errors::Error* err) {
  auto st = end(err == nullptr);
  // The span records the caller's outcome, not the commit's or the rollback's.
  finish(err);
  return st;
}

}  // namespace dravik::sqldb
