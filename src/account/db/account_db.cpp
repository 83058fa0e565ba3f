/*
 * Builds the account store over a shared SQL handle and lets the store stand in for that handle.
 * Transactions, statements, row queries and pipelines go to db_ with their arguments unchanged,
 * and its results and errors come back as they are. The forwarding calls use db_ without a null
 * test, so NewAccountDB has to refuse a missing handle first.
 */
#include "account/db/account_db.h"

#include <nlohmann/json.hpp>

#include "logger/log.h"

namespace dravik::account::db {

AccountDB::AccountDB(std::shared_ptr<sqldb::SQLDB> db, std::shared_ptr<cache::MemcacheClient> cache,
                     std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), cache_(std::move(cache)), log_(std::move(log)) {
  // Replaces a missing logger so that the store's code can use log_ without testing it.
  if (!log_) log_ = logger::NullLog();
}

std::shared_ptr<AccountDB> NewAccountDB(std::shared_ptr<sqldb::SQLDB> db, std::shared_ptr<cache::MemcacheClient> cache,
                                        std::shared_ptr<logger::Logger> log) {
  // Callers must test the result for null. A missing cache client, by contrast, is accepted and
  // passed on.
  if (!db) return nullptr;
  return std::make_shared<AccountDB>(std::move(db), std::move(cache), std::move(log));
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> AccountDB::BeginTx(const request::Context& ctx,
                                                                 const sqldb::TxOptions& options) {
  return db_->BeginTx(ctx, options);
}
// Acts on the handle itself, which other stores may share.
errors::Status AccountDB::Close() { return db_->Close(); }
errors::Status AccountDB::PingContext(const request::Context& ctx) { return db_->PingContext(ctx); }
sqldb::PoolStats AccountDB::Stats() { return db_->Stats(); }

errors::Result<sqldb::SQLResult> AccountDB::execContext(const request::Context& ctx, std::string_view query,
                                                        std::span<const sqldb::Param> args) {
  return db_->ExecContext(ctx, query, args);
}
errors::Result<std::unique_ptr<sqldb::SQLRows>> AccountDB::queryContext(const request::Context& ctx,
                                                                         std::string_view query,
                                                                         std::span<const sqldb::Param> args) {
  return db_->QueryContext(ctx, query, args);
}
void AccountDB::runPipeline(const request::Context& ctx, sqldb::Pipeline& pipeline) {
  db_->RunPipeline(ctx, pipeline);
}
std::unique_ptr<sqldb::SQLRow> AccountDB::queryRowContext(const request::Context& ctx, std::string_view query,
                                                          std::span<const sqldb::Param> args) {
  return db_->QueryRowContext(ctx, query, args);
}

}  // namespace dravik::account::db
