// The store of an account's alerts (the table cases and what is joined to it). Other components of
// the service write the alerts; this store reads them, keeps their comments, records force-clear
// requests, inserts error alerts and reads the account's maintenance windows.
#pragma once

#include <memory>
#include <span>

#include "alert/store.h"
#include "logger/logger.h"
#include "sqldb/field.h"
#include "sqldb/sqldb.h"

namespace dravik::alert::db {

// The fields an alert list may search, filter and order on.
std::span<const sqldb::Field> alertSearchFields();
// The fields of a force-clear request, which give the insert its RETURNING list.
std::span<const sqldb::Field> casesForcedClearSearchFields();

class AlertDB final : public alert::DB {
 public:
  // Use NewAlertDB.
  AlertDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<logger::Logger> log)
      : sql_(std::move(sql)), log_(std::move(log)) {}

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  errors::Result<ErrorAlert> CreateErrorAlert(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const ErrorAlert* alert) override;
  errors::Result<AlertForceClear> ForceClear(const request::Context& ctx, sqldb::SQLTX* tx,
                                             const AlertForceClear* req) override;
  errors::Result<ContactGroupInfo> GetContactGroupInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       std::int32_t contactGroupID) override;
  errors::Result<KavuAlert> GetKavuAlertByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                             const std::string& alertID) override;
  errors::Result<KavuAlert> SaveKavuAlert(const request::Context& ctx, sqldb::SQLTX* tx, const KavuAlert* alert) override;
  errors::Result<Alert> GetAlertByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t caseID) override;
  errors::Result<alert::AlertList> GetAlerts(const request::Context& ctx, sqldb::SQLTX* tx,
                                             const std::optional<sqldb::QueryRequest>& req) override;
  errors::Result<std::vector<Maintenance>> GetMaintenance(const request::Context& ctx, sqldb::SQLTX* tx) override;
  errors::Result<std::vector<MaintenanceWindow>> GetMaintenanceWindows(const request::Context& ctx,
                                                                       sqldb::SQLTX* tx) override;
  errors::Result<Alert> SaveAlert(const request::Context& ctx, sqldb::SQLTX* tx, const Alert* alert) override;

  sqldb::SQLDB& SQL() const { return *sql_; }
  const std::shared_ptr<logger::Logger>& Log() const { return log_; }

 private:
  std::shared_ptr<sqldb::SQLDB> sql_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle; an absent logger becomes the null logger.
std::shared_ptr<AlertDB> NewAlertDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<logger::Logger> log);

}  // namespace dravik::alert::db
