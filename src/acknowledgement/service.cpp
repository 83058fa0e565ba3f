/*
 * Answers requests to list, read and save acknowledgements. Each operation checks the caller's
 * permission, describes itself for the log, calls the store and turns the stored rows into API
 * records. Reads run without a transaction, while a save opens one, hands it to the store and
 * closes it before reading the record again.
 */
#include <nlohmann/json.hpp>

#include "acknowledgement/acknowledgement.h"
#include "acknowledgement/db/ack_db.h"
#include "logger/log.h"
#include "logger/request_processed.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "sqldb/tx_guard.h"

namespace dravik::acknowledgement {

// A missing logger is replaced by the null one, so the methods use log_ without checking it.
Service::Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::NullLog()) {}

// The store is null when there is no SQL handle, and the service is then null too, so callers must
// check the result.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql) {
  auto store = db::NewAcknowledgementDB(std::move(sql));
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(log));
}

// The permission is checked before the query text is parsed or logged. A query that cannot be
// parsed is returned without an error entry of its own.
errors::Result<Acknowledgements> Service::GetAcknowledgements(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetAcknowledgements"}, {"query", std::string(rawQuery)}};
  logger::RequestProcessed done(*log_, ctx, data);
  auto req = sqldb::ParseQueryRequest(rawQuery);
  if (!req) return std::unexpected(req.error());
  auto rows = db_->GetAcknowledgements(ctx, nullptr, *req);
  if (!rows) {
    log_->Write(ctx, logger::LvlError, rows.error(), &data, "unable to get acknowledgements");
    return std::unexpected(rows.error());
  }
  Acknowledgements out;
  out.More = rows->More;
  out.List.reserve(rows->Acks.size());
  for (const auto& row : rows->Acks) out.List.push_back(acknowledgementFromDB(row));
  return out;
}

errors::Result<Acknowledgement> Service::GetAcknowledgementByID(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetAcknowledgementByID"}, {"id", id}};
  logger::RequestProcessed done(*log_, ctx, data);
  // Ids start at 1, so smaller ones are refused without asking the store.
  if (id < 1) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid id: " + std::to_string(id)));
  auto row = db_->GetAcknowledgementByID(ctx, nullptr, id);
  if (!row) {
    log_->Write(ctx, logger::LvlError, logger::ErrorArg(), &data, "unable to get acknowledgement");
    return std::unexpected(row.error());
  }
  return acknowledgementFromDB(*row);
}

errors::Result<Acknowledgement> Service::SaveAcknowledgement(const request::Context& ctx,
                                                             const Acknowledgement* record) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  // Has to come before data is built, as that calls ToJSON on the record.
  if (record == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid acknowledgement request"));
  const logger::Data data{{"procedure", "SaveAcknowledgement"}, {"acknowledgement", record->ToJSON()}};
  logger::RequestProcessed done(*log_, ctx, data);
  auto row = acknowledgementToDB(record);
  if (!row) {
    log_->Write(ctx, logger::LvlError, row.error(), &data, "invalid acknowledgement data");
    return std::unexpected(row.error());
  }

  // The checks and the write run in one transaction, so that two saves for one alert cannot both
  // find it unacknowledged.
  auto tx = db_->BeginTx(ctx, {});
  if (!tx) {
    log_->Write(ctx, logger::LvlError, tx.error(), &data, "unable to save acknowledgement");
    return std::unexpected(errors::Wrap(tx.error(), errors::ErrDatabase, "unable to begin transaction"));
  }
  // The guard takes over the transaction; the store only borrows it through guard.Tx().
  sqldb::TxGuard guard(std::move(*tx));
  // A conversion can succeed and still hold no row; the store then gets a null pointer, which it
  // refuses as invalid.
  auto saved = db_->SaveAcknowledgement(ctx, guard.Tx(), *row ? &**row : nullptr);
  // Close is given the save's result and runs before either error is looked at, so the transaction
  // is ended on both paths. A failed save is reported ahead of a failed close, being the cause.
  auto closed = guard.Close(saved);
  if (!saved) {
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save acknowledgement");
    return std::unexpected(saved.error());
  }
  // The save itself worked but its commit did not, so the record must not be answered as stored.
  if (!closed) {
    log_->Write(ctx, logger::LvlError, closed.error(), &data, "unable to save acknowledgement");
    return std::unexpected(errors::Wrap(closed.error(), errors::ErrDatabase, "unable to commit acknowledgement"));
  }
  // Read after the close and outside the transaction, so the answer shows the committed row.
  return GetAcknowledgementByID(ctx, saved->AckID);
}

}  // namespace dravik::acknowledgement
