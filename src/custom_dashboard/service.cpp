/*
 * Builds the service over its store and supplies the transaction frame that deletes run their
 * steps in. The frame begins a transaction, hands it to the steps and closes it according to their
 * result.
 */
#include "custom_dashboard/service.h"

#include "custom_dashboard/db/custom_dashboard_db.h"
#include "custom_dashboard/detail/service_steps.h"
#include "logger/log.h"
#include "sqldb/tx_guard.h"

namespace dravik::custom_dashboard {

namespace detail {
errors::Error InvalidUUID(std::string_view id) {
  return errors::New(errors::ErrInvalidValue, "invalid uuid: " + std::string(id));
}
}  // namespace detail

// log_ must never be null, because the operations dereference it without a test.
Service::Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::NullLog()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql) {
  auto store = db::NewCustomDashboardDB(std::move(sql));
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(log));
}

errors::Result<std::int64_t> Service::deleteInTransaction(
    const request::Context& ctx, const logger::Data& data,
    const std::function<errors::Result<std::int64_t>(sqldb::SQLTX*)>& steps) {
  auto tx = db_->BeginTx(ctx, {});
  if (!tx) {
    log_->Write(ctx, logger::LvlError, tx.error(), &data, "unable to begin transaction");
    return std::unexpected(tx.error());
  }
  sqldb::TxGuard guard(std::move(*tx));
  auto count = steps(guard.Tx());
  // Close gets the steps' result, so it knows how they ended. A failure to close is logged either
  // way, but is returned only when the steps succeeded; otherwise their own error, the earlier
  // cause, goes to the caller.
  if (auto st = guard.Close(count); !st) {
    log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
    if (count) return std::unexpected(st.error());
  }
  return count;
}

}  // namespace dravik::custom_dashboard
