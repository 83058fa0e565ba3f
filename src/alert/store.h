// The alert store as the alert service sees it. AlertDB (alert/db/alert_db.h) is the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "alert/db/alert_record.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"

namespace dravik::alert {

// One page of an account's alerts and whether more rows follow it.
struct AlertList {
  std::vector<db::Alert> Alerts{};
  bool More = false;
};

// The account is always the request context's. Operations run in the transaction when one is
// given, else on the store's pool.
class DB {
 public:
  virtual ~DB() = default;
  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  virtual errors::Result<db::ErrorAlert> CreateErrorAlert(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const db::ErrorAlert* alert) = 0;
  // Records a request to force the alert clear; the alert itself is not changed here.
  virtual errors::Result<db::AlertForceClear> ForceClear(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         const db::AlertForceClear* req) = 0;
  // The contact group of the account (active, of an active account) with its account's data.
  virtual errors::Result<db::ContactGroupInfo> GetContactGroupInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                   std::int32_t contactGroupID) = 0;
  virtual errors::Result<db::KavuAlert> GetKavuAlertByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         const std::string& alertID) = 0;
  // Updates the account's row of the alert id, or inserts it; gives the row as stored.
  virtual errors::Result<db::KavuAlert> SaveKavuAlert(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const db::KavuAlert* alert) = 0;
  virtual errors::Result<db::Alert> GetAlertByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::int32_t caseID) = 0;
  virtual errors::Result<AlertList> GetAlerts(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const std::optional<sqldb::QueryRequest>& req) = 0;
  // Every window of the account with a start and a stop after it, running or not.
  virtual errors::Result<std::vector<db::Maintenance>> GetMaintenance(const request::Context& ctx,
                                                                      sqldb::SQLTX* tx) = 0;
  // The same windows, read by the same statement with the same failures, in the form the alert
  // marks use.
  virtual errors::Result<std::vector<db::MaintenanceWindow>> GetMaintenanceWindows(const request::Context& ctx,
                                                                                   sqldb::SQLTX* tx) = 0;
  // Changes only the comment: inserted, replaced or removed (an empty comment).
  virtual errors::Result<db::Alert> SaveAlert(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const db::Alert* alert) = 0;
};

}  // namespace dravik::alert
