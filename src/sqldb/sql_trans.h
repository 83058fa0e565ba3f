// An open transaction of the SQL handle: one pooled connection held from BeginTx to its end,
// with its "transaction" span. Its statements get their own spans and are never retried.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "request/context.h"
#include "sqldb/detail/pool.h"
#include "sqldb/detail/telemetry.h"
#include "sqldb/sqldb.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::sqldb {

class SQLTrans final : public SQLTX {
 public:
  // Takes a connection on which BEGIN succeeded. The context is the one the transaction began
  // with: a commit does not start once it has ended.
  SQLTrans(detail::Lease conn, request::Context ctx, std::shared_ptr<stats::Telemetry> tel,
           detail::SpanFinisher finish, std::string inst, std::string user);
  // Rolls back a transaction that was never ended.
  ~SQLTrans() override;

  errors::Status Commit() override;
  errors::Status Rollback() override;

 protected:
  errors::Result<SQLResult> execContext(const request::Context& ctx, std::string_view query,
                                        std::span<const Param> args) override;
  errors::Result<std::unique_ptr<SQLRows>> queryContext(const request::Context& ctx, std::string_view query,
                                                        std::span<const Param> args) override;
  std::unique_ptr<SQLRow> queryRowContext(const request::Context& ctx, std::string_view query,
                                          std::span<const Param> args) override;
  errors::Status closeTx(const errors::Error* err) override;
  void runPipeline(const request::Context& ctx, Pipeline& pipeline) override;

 private:
  // Runs a statement on the held connection; the lock keeps two callers from interleaving on it.
  detail::Outcome run(const request::Context& ctx, std::string_view query, std::span<const Param> args);
  // Sends COMMIT or ROLLBACK and gives the connection back; later ends fail with TxDone.
  errors::Status end(bool commit);

  std::mutex mu_;
  detail::Lease conn_;
  bool done_ = false;
  request::Context ctx_;
  std::shared_ptr<stats::Telemetry> tel;
  detail::SpanFinisher finish;
  std::string inst;
  std::string user;
};

}  // namespace dravik::sqldb
