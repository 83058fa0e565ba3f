// The store of an account's maintenance windows (scheduled_maintenance). A window is created for
// an item that a lookup finds (a host, check, rule set or account), changed within rules that keep
// started and ended windows honest, and canceled by making it inactive; no row is ever removed.
#pragma once

#include <memory>
#include <span>

#include "maintenance/store.h"
#include "sqldb/field.h"
#include "sqldb/sqldb.h"

namespace dravik::maintenance::db {

std::span<const sqldb::Field> maintenanceSearchFields();

class MaintenanceDB final : public maintenance::DB {
 public:
  // Use NewMaintenanceDB.
  explicit MaintenanceDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  errors::Result<std::int64_t> DeleteMaintenance(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::int32_t id) override;
  errors::Result<maintenance::MaintenanceList> GetMaintenance(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              const std::optional<sqldb::QueryRequest>& req) override;
  errors::Result<Maintenance> GetMaintenanceByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::int32_t id) override;
  errors::Result<Maintenance> SaveMaintenance(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const Maintenance* window) override;

  sqldb::SQLDB& SQL() const { return *sql_; }

 private:
  // Holds the account's window row until tx ends; gives whether there is one. A save and a cancel
  // both read the stored window and decide from it: the second waits for the first's commit.
  errors::Result<bool> lockMaintenance(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                       std::int32_t account);
  errors::Result<Maintenance> create(const request::Context& ctx, sqldb::SQLTX* tx, const Maintenance& window,
                                     std::int32_t account, std::int32_t user, bool reachesAll, std::int64_t now);
  errors::Result<Maintenance> update(const request::Context& ctx, sqldb::SQLTX* tx, const Maintenance& window,
                                     const Maintenance& stored, std::int32_t account, std::int32_t user,
                                     std::int64_t now);
  errors::Result<Maintenance> runSave(const request::Context& ctx, sqldb::SQLTX* tx, std::string sql,
                                      std::vector<sqldb::Param> params, const std::optional<std::string>& type);

  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<MaintenanceDB> NewMaintenanceDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::maintenance::db
