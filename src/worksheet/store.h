// The worksheet store as the worksheet service sees it; WorksheetDB (worksheet/db/worksheet_db.h)
// is the store. Operations run in the transaction when one is given, else on the pool; the
// account is always the request context's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"
#include "worksheet/db/worksheet_record.h"

namespace dravik::worksheet {

class DB {
 public:
  virtual ~DB() = default;
  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  virtual errors::Result<std::int64_t> DeleteWorksheet(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       const std::string& id) = 0;
  virtual errors::Result<db::Worksheet> GetWorksheetByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         const std::string& id) = 0;
  virtual errors::Result<db::WorksheetList> GetWorksheets(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const sqldb::QueryRequest& req) = 0;
  virtual errors::Result<db::Worksheet> SaveWorksheet(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const db::Worksheet* ws) = 0;
  // GetWorksheets' page with the texts in one buffer (same statement, rows, errors and span).
  virtual errors::Result<db::WorksheetTextPage> GetWorksheetTexts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  const sqldb::QueryRequest& req) = 0;
};

}  // namespace dravik::worksheet
