/*
 * Carries out the worksheet requests between the API record and the store. Reads pass no
 * transaction, and what the store gives is turned into API records or, for the written list,
 * straight into JSON text. Saves and deletes open a transaction, hand the outcome of their one
 * store call to the guard's Close, and only then answer. Operations check the caller's permission
 * first, so a refused request reaches neither the store nor the log calls here.
 */
#include <nlohmann/json.hpp>

#include "logger/log.h"
#include "logger/request_processed.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "sqldb/tx_guard.h"
#include "worksheet/db/worksheet_db.h"
#include "worksheet/worksheet.h"

namespace dravik::worksheet {

// An absent logger is replaced here because the methods dereference log_ without a check. db_ gets
// no such replacement, so it must not be null.
Service::Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::NullLog()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql) {
  auto store = db::NewWorksheetDB(std::move(sql));
  // A null store ends here, so no Service is built around one; callers have to test the result for
  // null.
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(log));
}

namespace {

// The list's steps around the store's page: the permission, the parse of the query text, the
// store's read (a failure logged) and then what is made of the page, under one log record.
template <class Out, class Read, class Convert>
errors::Result<Out> listWorksheets(logger::Logger& log, const request::Context& ctx, std::string_view rawQuery,
                                   Read&& read, Convert&& convert) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetWorksheets"}, {"query", std::string(rawQuery)}};
  // Stays in scope until convert has returned, so the conversion falls within its lifetime too.
  // data is declared before it and therefore outlives it.
  logger::RequestProcessed done(log, ctx, data);
  auto req = sqldb::ParseQueryRequest(rawQuery);
  // A query text that does not parse goes back to the caller without the error line a store
  // failure gets.
  if (!req) return std::unexpected(req.error());
  auto rows = read(*req);
  if (!rows) {
    log.Write(ctx, logger::LvlError, rows.error(), &data, "unable to get worksheets data");
    return std::unexpected(rows.error());
  }
  // rows is passed as a non-const lvalue, which lets GetWorksheets move the texts out of it. A
  // failure of convert is returned without an error line here.
  return convert(*rows);
}

}  // namespace

errors::Result<WorksheetPage> Service::GetWorksheets(const request::Context& ctx, std::string_view rawQuery) {
  return listWorksheets<WorksheetPage>(
      *log_, ctx, rawQuery, [&](const sqldb::QueryRequest& req) { return db_->GetWorksheets(ctx, nullptr, req); },
      [&](db::WorksheetList& rows) -> errors::Result<WorksheetPage> {
        WorksheetPage out;
        out.More = rows.More;
        out.Items.reserve(rows.Items.size());
        for (auto& row : rows.Items) {
          auto ws = worksheetFromDB(std::move(row));
          // One row that cannot be converted fails the whole page; the records already collected
          // are dropped.
          if (!ws) return std::unexpected(ws.error());
          out.Items.push_back(std::move(*ws));
        }
        return out;
      });
}

// Writes onto the end of the room text already has in use: for 4000 bytes of row texts and 10
// elements it reserves 4000 + 1000 + 640 + 256 = 5896 bytes beyond the current size. The estimate
// only spares reallocations and is no limit.
errors::Result<bool> Service::WriteWorksheets(const request::Context& ctx, std::string_view rawQuery,
                                              std::string& text) {
  return listWorksheets<bool>(
      *log_, ctx, rawQuery, [&](const sqldb::QueryRequest& req) { return db_->GetWorksheetTexts(ctx, nullptr, req); },
      [&](const db::WorksheetTextPage& page) -> errors::Result<bool> {
        // The answer is a little longer than the rows' texts.
        text.reserve(text.size() + page.Texts.size() + page.Texts.size() / 4 + 64 * page.Elements.size() + 256);
        json::Stream out(text);
        // After a failure, text may already hold part of the list, so only a successful result
        // makes it usable.
        if (auto st = WriteWorksheetTexts(out, page); !st) return std::unexpected(st.error());
        return page.More;
      });
}

errors::Result<Worksheet> Service::GetWorksheetByID(const request::Context& ctx, const std::string& id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetWorksheetByID"}, {"id", id}};
  logger::RequestProcessed done(*log_, ctx, data);
  auto row = db_->GetWorksheetByID(ctx, nullptr, id);
  if (!row) {
    log_->Write(ctx, logger::LvlError, logger::ErrorArg(), &data, "unable to get worksheet by ID");
    return std::unexpected(row.error());
  }
  return worksheetFromDB(std::move(*row));
}

namespace {

// A failed commit leaves nothing of the operation in place: it is the answer, not the
// read-back of rows that were rolled back.
errors::Error closeFailure(logger::Logger& log, const request::Context& ctx, const logger::Data& data,
                           const errors::Error& err) {
  // The log gets the bare error, while the caller gets it wrapped as ErrDatabase.
  log.Write(ctx, logger::LvlError, err, &data, "unable to close transaction");
  return errors::Wrap(err, errors::ErrDatabase, "unable to close transaction");
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> begin(DB& db, logger::Logger& log, const request::Context& ctx,
                                                    const logger::Data& data) {
  auto tx = db.BeginTx(ctx, sqldb::TxOptions{});
  if (!tx) {
    log.Write(ctx, logger::LvlError, tx.error(), &data, "unable to begin transaction");
    return std::unexpected(errors::Wrap(tx.error(), errors::ErrDatabase, "unable to begin transaction"));
  }
  return tx;
}

}  // namespace

errors::Result<Worksheet> Service::SaveWorksheet(const request::Context& ctx, const Worksheet& record) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "SaveWorksheet"}, {"req", record.ToJSON()}};
  logger::RequestProcessed done(*log_, ctx, data);
  // Converted before a transaction is opened, so an invalid record costs no database work; it is
  // logged as a warning, being the request's fault and not the store's.
  auto row = worksheetToDB(record);
  if (!row) {
    log_->Write(ctx, logger::LvlWarn, row.error(), &data, "invalid worksheet value");
    return std::unexpected(row.error());
  }
  auto tx = begin(*db_, *log_, ctx, data);
  if (!tx) return std::unexpected(tx.error());
  sqldb::TxGuard guard(std::move(*tx));
  auto saved = db_->SaveWorksheet(ctx, guard.Tx(), &*row);
  if (!saved) log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save worksheet");
  // Close takes the save's result, since that decides between commit and rollback. It therefore
  // has to run before the return for a failed save below.
  if (auto st = guard.Close(saved); !st) {
    // When both the save and the close fail, the close error is only logged and the save's error
    // remains the answer. When the save worked, the close error replaces the saved record.
    if (!saved) log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
    else return std::unexpected(closeFailure(*log_, ctx, data, st.error()));
  }
  if (!saved) return std::unexpected(saved.error());
  // The worksheet as the save read it back before its commit: a delete that came after the commit
  // would make a read now answer that the worksheet it saved is not found.
  return worksheetFromDB(std::move(*saved));
}

errors::Result<std::int64_t> Service::DeleteWorksheet(const request::Context& ctx, const std::string& id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteWorksheet"}, {"id", id}};
  logger::RequestProcessed done(*log_, ctx, data);
  auto tx = begin(*db_, *log_, ctx, data);
  if (!tx) return std::unexpected(tx.error());
  sqldb::TxGuard guard(std::move(*tx));
  auto count = db_->DeleteWorksheet(ctx, guard.Tx(), id);
  if (!count) {
    log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete worksheet window");
  } else if (*count == 0) {
    // Turning 0 into an error before Close is what makes the guard roll back: a count of 0 becomes
    // ErrNotFound, Close sees a failure, and the caller gets "worksheet not found". A count of 1
    // passes through unchanged and is committed.
    count = std::unexpected(errors::New(errors::ErrNotFound, "worksheet not found"));
  }
  // A count of 0 is rolled back too, so another account's graph rows stay.
  if (auto st = guard.Close(count); !st) {
    // As in SaveWorksheet, an earlier failure, "worksheet not found" included, outranks the close
    // error.
    if (!count) log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
    else return std::unexpected(closeFailure(*log_, ctx, data, st.error()));
  }
  // A successful result is never 0 here, because that case was made an error above.
  return count;
}

}  // namespace dravik::worksheet
