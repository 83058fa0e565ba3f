/*
 * Answers the alert requests: reading a page of alerts or a single one, saving one, forcing a
 * clear and storing an error alert. Each request method checks the context's permission first,
 * then calls the store without a transaction, and logs a store failure with the request's data
 * before returning. The methods that return alerts also read the account's maintenance windows,
 * which go to alertFromDB with the current time to turn a stored row into the API record. The
 * constructor replaces an absent logger with the null one, so the methods use log_ unchecked.
 */
#include <nlohmann/json.hpp>

#include "alert/alert.h"
#include "alert/db/alert_db.h"
#include "alert/detail/mq_factory.h"
#include "logger/log.h"
#include "logger/request_processed.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "toolkit/unix_time.h"

namespace dravik::alert {


Service::Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::NullLog()), tel_(std::move(tel)) {
  // Built from the members because the log and tel parameters have already been moved from.
  mq = newMQFactory(log_, tel_);
}

// Gives null when the store cannot be made, so the caller must check the result before using it.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<stats::Telemetry> tel) {
  // The constructor has the same fallback, but the store is handed the logger before the
  // constructor runs.
  if (!log) log = logger::NullLog();
  auto store = db::NewAlertDB(std::move(sql), log);
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(log), std::move(tel));
}

errors::Result<Alerts> Service::GetAlerts(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetAlerts"}, {"query", std::string(rawQuery)}};
  logger::RequestProcessed done(*log_, ctx, data);
  // Parsed before the store is touched, so a malformed query costs no database read; its error is
  // returned without an error entry written here.
  auto req = sqldb::ParseQueryRequest(rawQuery);
  if (!req) return std::unexpected(req.error());
  auto windows = db_->GetMaintenanceWindows(ctx, nullptr);
  if (!windows) {
    log_->Write(ctx, logger::LvlError, windows.error(), &data, "unable to get maintenance windows");
    return std::unexpected(windows.error());
  }
  auto rows = db_->GetAlerts(ctx, nullptr, *req);
  if (!rows) {
    log_->Write(ctx, logger::LvlError, rows.error(), &data, "unable to get alerts");
    return std::unexpected(rows.error());
  }
  // One set of marks and one reading of the clock serve the whole page, so all rows are judged at
  // the same moment and the windows are handed over once instead of per row.
  const MaintenanceMarks marks(std::move(*windows), toolkit::UnixNow());
  const AlertLinks links = AlertLinks::FromSettings();
  Alerts out;
  out.More = rows->More;
  out.List.reserve(rows->Alerts.size());
  // Each row is moved from, so rows->Alerts must not be read after this loop.
  for (auto& row : rows->Alerts) out.List.push_back(alertFromDB(std::move(row), marks, links));
  return out;
}

errors::Result<Alert> Service::GetAlertByID(const request::Context& ctx, std::int32_t caseID) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetAlertByID"}, {"id", caseID}};
  logger::RequestProcessed done(*log_, ctx, data);
  // Read before the alert, so if both reads would fail the caller gets the error about the
  // windows.
  auto windows = db_->GetMaintenanceWindows(ctx, nullptr);
  if (!windows) {
    log_->Write(ctx, logger::LvlError, windows.error(), &data, "unable to get maintenance windows");
    return std::unexpected(windows.error());
  }
  auto row = db_->GetAlertByID(ctx, nullptr, caseID);
  if (!row) {
    log_->Write(ctx, logger::LvlError, row.error(), &data, "unable to get alert");
    return std::unexpected(row.error());
  }
  return alertFromDB(std::move(*row), MaintenanceMarks(std::move(*windows), toolkit::UnixNow()));
}

// A null record is not refused here: it is logged as JSON null and passed to alertToDB, which
// decides what becomes of it.
errors::Result<Alert> Service::SaveAlert(const request::Context& ctx, const Alert* record) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "SaveAlert"}, {"req", record ? record->ToJSON() : json::Value()}};
  logger::RequestProcessed done(*log_, ctx, data);
  auto row = alertToDB(record);
  if (!row) return std::unexpected(row.error());
  // The Result holds a value that may itself be empty; an empty one reaches the store as a null
  // pointer.
  auto saved = db_->SaveAlert(ctx, nullptr, *row ? &**row : nullptr);
  if (!saved) {
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save alert");
    return std::unexpected(saved.error());
  }
  // Runs after the save has returned and shares no transaction with it, so an error from here does
  // not mean that the save failed.
  auto windows = db_->GetMaintenanceWindows(ctx, nullptr);
  if (!windows) {
    log_->Write(ctx, logger::LvlError, windows.error(), &data, "unable to get maintenance windows");
    return std::unexpected(windows.error());
  }
  return alertFromDB(std::move(*saved), MaintenanceMarks(std::move(*windows), toolkit::UnixNow()));
}

// The context must name a user, or the request ends before the store is called. The returned
// number is the case id.
errors::Result<std::int32_t> Service::ForceClear(const request::Context& ctx, std::int32_t caseID) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "ForceClear"}, {"id", caseID}};
  logger::RequestProcessed done(*log_, ctx, data);
  auto user = request::ContextUserID(ctx);
  if (!user) return std::unexpected(user.error());
  db::AlertForceClear req{.CaseID = caseID, .UserID = *user, .ClearedOn = toolkit::UnixNow()};
  // The token id is optional, unlike the user: a failed lookup or an id of 0 leaves AuthTokenID at
  // its default and the request goes on.
  if (auto token = request::ContextAuthTokenID(ctx); token && *token > 0) req.AuthTokenID = *token;
  auto stored = db_->ForceClear(ctx, nullptr, &req);
  if (!stored) {
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to force clear alert");
    // An alert already cleared counts as success: if the store gives this message for case 42, the
    // caller gets 42, though the failure has been logged. The match is on the text, so it must
    // change together with the store's wording.
    if (errors::ErrorHas(&stored.error(), "the alert has already been cleared")) return req.CaseID;
    return std::unexpected(stored.error());
  }
  return stored->CaseID;
}

// Unlike the other requests, the log data is built only when the store fails.
errors::Result<ErrorAlert> Service::SendErrorAlert(const request::Context& ctx, const ErrorAlert* alert) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  if (alert == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "error alert cannot be nil"));
  const db::ErrorAlert row{.GeneratedBy = alert->GeneratedBy, .Error = alert->Error, .OccurredOn = alert->OccurredOn,
                           .Severity = alert->Severity};
  auto stored = db_->CreateErrorAlert(ctx, nullptr, &row);
  if (!stored) {
    const logger::Data data{{"alert", json::Value{{"GeneratedBy", row.GeneratedBy}, {"Error", row.Error},
                                                  {"OccurredOn", row.OccurredOn}, {"Severity", row.Severity}}}};
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to send error alert");
    return std::unexpected(stored.error());
  }
  // Filled by position from the stored row, not from the input, so the order here must follow the
  // field order of ErrorAlert.
  return ErrorAlert{stored->GeneratedBy, stored->Error, stored->OccurredOn, stored->Severity};
}

}  // namespace dravik::alert
