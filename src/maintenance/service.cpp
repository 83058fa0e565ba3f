/*
 * Wraps the maintenance store with permission checks, logging and conversion between API records
 * and stored rows. Each operation checks the context's permission first, then sets up its log data
 * and RequestProcessed object, and then calls the store without a transaction. Rows coming back
 * pass through maintenanceFromDB, and a record to save passes through maintenanceToDB before the
 * store sees it. Saving ends by reading the window again through GetMaintenanceByID.
 */
#include <nlohmann/json.hpp>

#include "logger/log.h"
#include "logger/request_processed.h"
#include "maintenance/db/maintenance_db.h"
#include "maintenance/maintenance.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"

namespace dravik::maintenance {
Service::Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::NullLog()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql) {
  auto store = db::NewMaintenanceDB(std::move(sql));
  // The constructor does not check its store, and every method dereferences it, so a missing store
  // has to end here. Callers must test the returned pointer.
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(log));
}

errors::Result<MaintenanceWindows> Service::GetMaintenance(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetMaintenance"}, {"query", std::string(rawQuery)}};
  // Declared after the data it is given, so it is destroyed first on every return path.
  logger::RequestProcessed done(*log_, ctx, data);
  auto req = sqldb::ParseQueryRequest(rawQuery);
  // A query that does not parse is returned to the caller before the store is asked, with no error
  // entry written here.
  if (!req) return std::unexpected(req.error());
  auto rows = db_->GetMaintenance(ctx, nullptr, *req);
  if (!rows) {
    log_->Write(ctx, logger::LvlError, rows.error(), &data, "unable to get maintenance data");
    return std::unexpected(rows.error());
  }
  MaintenanceWindows out;
  out.More = rows->More;
  out.List.reserve(rows->Windows.size());
  for (const auto& row : rows->Windows) out.List.push_back(maintenanceFromDB(row));
  return out;
}

errors::Result<Maintenance> Service::GetMaintenanceByID(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetMaintenanceByID"}, {"id", id}};
  logger::RequestProcessed done(*log_, ctx, data);
  // Ids below 1 are refused before the store is called.
  if (id < 1) return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid id: {}", id)));
  auto row = db_->GetMaintenanceByID(ctx, nullptr, id);
  if (!row) {
    log_->Write(ctx, logger::LvlError, logger::ErrorArg(), &data, "unable to get maintenance window");
    return std::unexpected(row.error());
  }
  return maintenanceFromDB(*row);
}

errors::Result<Maintenance> Service::SaveMaintenance(const request::Context& ctx, const Maintenance& record) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  // Logs the record as the caller sent it, before prefixes are stripped or default severities
  // filled in.
  const logger::Data data{{"procedure", "SaveMaintenance"}, {"req", record.ToJSON()}};
  logger::RequestProcessed done(*log_, ctx, data);
  auto row = maintenanceToDB(record);
  if (!row) {
    // A record that cannot be converted is logged as a warning, a failing store below as an error.
    log_->Write(ctx, logger::LvlWarn, row.error(), &data, "invalid maintenance value");
    return std::unexpected(row.error());
  }
  auto saved = db_->SaveMaintenance(ctx, nullptr, &*row);
  if (!saved) {
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save maintenance");
    return std::unexpected(saved.error());
  }
  // The answer comes from a fresh read by the saved id, which checks the read permission and
  // converts the row. An error from this read is returned even though the store has already
  // reported the save as done.
  return GetMaintenanceByID(ctx, saved->MaintenanceID);
}

errors::Result<std::int64_t> Service::DeleteMaintenance(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteMaintenance"}, {"id", id}};
  logger::RequestProcessed done(*log_, ctx, data);
  auto count = db_->DeleteMaintenance(ctx, nullptr, id);
  // Tests whether the call succeeded, not the number: a count of 0 would pass as success.
  if (!count) {
    log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete maintenance window");
    return std::unexpected(count.error());
  }
  return count;
}

}  // namespace dravik::maintenance
