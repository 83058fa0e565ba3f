// The maintenance store as the maintenance service sees it. MaintenanceDB
// (maintenance/db/maintenance_db.h) is the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "errors/errors.h"
#include "maintenance/db/maintenance_record.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"

namespace dravik::maintenance {

// One page of an account's running and coming windows and whether more rows follow it.
struct MaintenanceList {
  std::vector<db::Maintenance> Windows{};
  bool More = false;
};

// The account is always the request context's. Operations run in the transaction when one is
// given, else on the store's pool.
class DB {
 public:
  virtual ~DB() = default;
  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  // Cancels the window: inactive, its times cut back. Gives 1.
  virtual errors::Result<std::int64_t> DeleteMaintenance(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t id) = 0;
  virtual errors::Result<MaintenanceList> GetMaintenance(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         const std::optional<sqldb::QueryRequest>& req) = 0;
  virtual errors::Result<db::Maintenance> GetMaintenanceByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::int32_t id) = 0;
  // Creates the window, or updates the account's window of the record's id; gives it as stored.
  virtual errors::Result<db::Maintenance> SaveMaintenance(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const db::Maintenance* window) = 0;
};

}  // namespace dravik::maintenance
