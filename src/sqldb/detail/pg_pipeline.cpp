// libpq's pipeline mode on one connection: the statements go out in one send, their results come
// back in order. Outside a transaction each statement up to the last write is followed by its own
// synchronisation point, so it commits alone as when run by itself; the reads after it share one,
// and when one of them fails the reads after it never ran and are sent again. Inside a transaction one point ends the
// lot; the statements a failure skipped are sent again one by one and meet the server's own
// answer for an aborted transaction, as they would alone.
#include <fmt/format.h>

#include "sqldb/detail/failures.h"
#include "sqldb/detail/pg_conn.h"

namespace dravik::sqldb::detail {

struct PGConn::pipedState {
  std::vector<std::optional<std::string>> texts;
  std::vector<const char*> values;
  std::string sql;             // the text, ended by a NUL for libpq
  bool prepares = false;       // this round sends its preparation
  bool syncAfter = false;      // a synchronisation point follows it
  bool preparedAgain = false;  // a stale plan was already prepared anew
};

struct PGConn::pipedRead {
  PGresultPtr failed;
  PGresultPtr last;
  bool aborted = false;  // skipped after an earlier failure: it never ran
  bool copy = false;
};

void PGConn::RunPipeline(const request::Context& ctx, std::span<const Piped> statements,
                         const std::function<void(std::size_t, Outcome)>& arrived) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
    for (std::size_t i = 0; i < statements.size(); ++i) arrived(i, lost(false));
    return;
  }
  if (ctx.Done()) {
    for (std::size_t i = 0; i < statements.size(); ++i) arrived(i, interrupted(ctx, false));
    return;
  }
  std::vector<pipedState> state(statements.size());
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (statements[i].sql.find('\0') != std::string_view::npos) {
      arrived(i, {.err = errors::New(errors::ErrDatabase, "the statement text holds a NUL character")});
      continue;
    }
    if (auto refused = ParamTexts(statements[i].args, state[i].texts, state[i].values)) {
      arrived(i, {.err = std::move(*refused)});
      continue;
    }
    state[i].sql = std::string(statements[i].sql);
    pending.push_back(i);
  }
  if (pending.empty()) return;
  auto registration = ctx.OnCancel([waker = waker_] { waker->Signal(); });
  deallocatePending(ctx);
  if (broken_) {
    for (std::size_t i : pending) arrived(i, lost(false));
    return;
  }
  const bool inTransaction = PQtransactionStatus(conn_) != PQTRANS_IDLE;
  for (bool first = true; !pending.empty(); first = false) {
    pending = pipelineRound(ctx, statements, state, pending, inTransaction, first, arrived);
  }
}

std::vector<std::size_t> PGConn::pipelineRound(const request::Context& ctx, std::span<const Piped> statements,
                                               std::vector<pipedState>& state, const std::vector<std::size_t>& pending,
                                               bool inTransaction, bool firstRound,
                                               const std::function<void(std::size_t, Outcome)>& arrived) {
  const std::size_t count = pending.size();
  // Reads share a synchronisation point only after the last write: one sent again must not see
  // a write that followed it.
  std::size_t shared = count;
  while (shared > 0 && statements[pending[shared - 1]].readOnly) --shared;
  for (std::size_t pos = 0; pos < count; ++pos) {
    auto& st = state[pending[pos]];
    st.prepares = false;
    if (pos + 1 == count) {
      st.syncAfter = true;
    } else if (inTransaction) {
      st.syncAfter = !firstRound;
    } else {
      st.syncAfter = pos < shared;
    }
  }

  std::size_t reported = 0;
  std::vector<std::size_t> again;
  // Every statement not yet given its outcome gets the one made for it; nothing is sent again.
  auto settleRest = [&](auto make) {
    for (; reported < count; ++reported) arrived(pending[reported], make(reported));
    for (std::size_t i : again) arrived(i, make(count));
    return std::vector<std::size_t>{};
  };

  if (PQenterPipelineMode(conn_) == 0) return settleRest([&](std::size_t) { return lost(false); });
  std::size_t queued = 0;
  for (; queued < count; ++queued) {
    const Piped& s = statements[pending[queued]];
    auto& st = state[pending[queued]];
    int ok = 0;
    if (s.args.empty()) {
      ok = PQsendQueryParams(conn_, st.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    } else {
      std::string name;
      if (auto it = prepared_.find(s.sql); it != prepared_.end()) {
        recent_.splice(recent_.begin(), recent_, it->second.use);
        name = it->second.name;
        ok = 1;
      } else {
        name = fmt::format("dravik_{}", nextName_++);
        ok = PQsendPrepare(conn_, name.c_str(), st.sql.c_str(), static_cast<int>(st.values.size()), nullptr);
        if (ok != 0) {
          remember(st.sql, name);
          st.prepares = true;
        }
      }
      if (ok != 0) {
        ok = PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(st.values.size()), st.values.data(), nullptr,
                                 nullptr, 0);
      }
    }
    if (ok != 0 && st.syncAfter) ok = PQpipelineSync(conn_);
    if (ok == 0) break;
  }
  if (queued < count) return settleRest([&](std::size_t pos) { return lost(pos <= queued); });
  switch (flush(ctx)) {
    case Wait::Failed: return settleRest([&](std::size_t) { return lost(true); });
    case Wait::Interrupted:
      broken_ = true;
      return settleRest([&](std::size_t) { return interrupted(ctx, true); });
    case Wait::Ready: break;
  }

  // Once the context ends the server is asked to cancel; the rest is read within a grace time.
  bool cancelled = false;
  request::Context grace;
  request::CancelFunc stopGrace;
  const request::Context* wait = &ctx;
  auto await = [&](auto&& read) -> Wait {
    while (true) {
      Wait w = read(*wait);
      if (w != Wait::Interrupted || cancelled) return w;
      if (!sendCancel()) return w;
      cancelled = true;
      std::tie(grace, stopGrace) = request::Context().WithTimeout(kCancelGrace);
      wait = &grace;
    }
  };
  auto finishRound = [&](std::vector<std::size_t> result) {
    if (stopGrace) stopGrace();
    return result;
  };
  auto failRest = [&]() {
    broken_ = true;
    return finishRound(settleRest([&](std::size_t pos) {
      return cancelled || ctx.Done() ? interrupted(ctx, pos < count) : lost(pos < count);
    }));
  };

  for (; reported < count; ++reported) {
    const std::size_t i = pending[reported];
    auto& st = state[i];
    std::optional<Outcome> out;
    bool skipped = false;
    if (st.prepares) {
      pipedRead prep;
      if (await([&](const request::Context& c) { return readPiped(c, prep); }) != Wait::Ready) return failRest();
      if (prep.aborted || prep.failed) unremember(statements[i].sql);
      if (prep.aborted) {
        skipped = true;
      } else if (prep.failed) {
        // Only the preparation failed: the statement never ran.
        out = settle(std::move(prep.failed), nullptr);
        out->sent = false;
      }
    }
    pipedRead run;
    if (await([&](const request::Context& c) { return readPiped(c, run); }) != Wait::Ready) {
      if (run.copy) {
        arrived(i, {.err = errors::New(errors::ErrDatabase, "COPY statements are not supported"), .sent = true});
        ++reported;
      }
      return failRest();
    }
    if (!out && !skipped) {
      if (run.aborted) {
        skipped = true;
      } else {
        out = settle(std::move(run.failed), std::move(run.last));
      }
    }
    if (st.syncAfter && await([&](const request::Context& c) { return readSync(c); }) != Wait::Ready) {
      if (out) {
        arrived(i, std::move(*out));
        ++reported;
      }
      return failRest();
    }
    if (cancelled) {
      // What finished before the cancel keeps its outcome; a done write reported failed would
      // be as wrong as the reverse.
      if (!out || out->err || broken_) out = interrupted(ctx, !skipped);
    } else if (skipped) {
      again.push_back(i);
      continue;
    } else if (out->err && !out->network && StalePlan(*out->err)) {
      // The table changed under the prepared statement: prepared anew, and outside a
      // transaction, where the failed run changed nothing, sent once more.
      forget(statements[i].sql);
      if (!inTransaction && !st.preparedAgain) {
        st.preparedAgain = true;
        again.push_back(i);
        continue;
      }
    }
    const bool connectionLost = out->network;
    arrived(i, std::move(*out));
    if (connectionLost) {
      ++reported;
      return failRest();
    }
  }
  if (PQexitPipelineMode(conn_) == 0) broken_ = true;
  if (broken_ || cancelled) {
    for (std::size_t i : again) arrived(i, cancelled ? interrupted(ctx, false) : lost(false));
    again.clear();
  }
  return finishRound(std::move(again));
}

PGConn::Wait PGConn::readPiped(const request::Context& ctx, pipedRead& into) {
  while (true) {
    if (Wait w = awaitInput(ctx); w != Wait::Ready) return w;
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) return Wait::Ready;
    PGresultPtr result(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!into.failed) into.last = std::move(result);
        break;
      case PGRES_PIPELINE_ABORTED: into.aborted = true; break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        into.copy = true;
        broken_ = true;
        return Wait::Failed;
      case PGRES_PIPELINE_SYNC:
        broken_ = true;  // out of step with what was sent
        return Wait::Failed;
      default:
        if (!into.failed) into.failed = std::move(result);
        break;
    }
  }
}

PGConn::Wait PGConn::readSync(const request::Context& ctx) {
  if (Wait w = awaitInput(ctx); w != Wait::Ready) return w;
  PGresultPtr result(PQgetResult(conn_));
  if (!result || PQresultStatus(result.get()) != PGRES_PIPELINE_SYNC) {
    broken_ = true;
    return Wait::Failed;
  }
  return Wait::Ready;
}

}  // namespace dravik::sqldb::detail
