// The worksheet store: the worksheets of an account (worksheets) with their graph rows
// (worksheet_graphs), and the worksheet document kept in worksheets.json, of which this system
// writes "graphs" and "queries" and keeps every other member as other components stored it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "request/context.h"
#include "sqldb/field.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"
#include "worksheet/store.h"

namespace dravik::worksheet::db {

class WorksheetDB final : public worksheet::DB {
 public:
  // Use NewWorksheetDB.
  explicit WorksheetDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  errors::Result<WorksheetList> GetWorksheets(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const sqldb::QueryRequest& req) override;
  errors::Result<WorksheetTextPage> GetWorksheetTexts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const sqldb::QueryRequest& req) override;
  errors::Result<Worksheet> GetWorksheetByID(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id) override;
  // Inserts or updates, replaces the graph rows when the record gives them, and reads the
  // worksheet back in the same transaction.
  errors::Result<Worksheet> SaveWorksheet(const request::Context& ctx, sqldb::SQLTX* tx, const Worksheet* ws) override;
  // Removes the graph rows and the account's worksheet; gives the worksheets removed. The caller
  // rolls back a count of 0, so another account's graph rows stay.
  errors::Result<std::int64_t> DeleteWorksheet(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id) override;

  sqldb::SQLDB& SQL() const { return *sql_; }

 private:
  // The list statement of both pages: each row of the page goes to read(state, row), limit is
  // the page's size once the statement runs; gives the "more" flag. Its failures are the list's.
  using RowReader = errors::Status (*)(void* state, sqldb::SQLRows& row);
  errors::Result<bool> GetWorksheets(const request::Context& ctx, sqldb::SQLTX* tx, const sqldb::QueryRequest& req,
                                     std::int64_t& limit, void* state, RowReader read);
  // Holds the account's worksheet row until tx ends; gives whether there is one (never for an id
  // that is no UUID).
  errors::Result<bool> lockWorksheet(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id,
                                     std::int32_t account);
  errors::Status saveWorksheetGraphs(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id,
                                     const std::optional<std::vector<std::string>>& graphs,
                                     const std::optional<std::vector<std::int32_t>>& ordering);

  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<WorksheetDB> NewWorksheetDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::worksheet::db
