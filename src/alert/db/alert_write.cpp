// The alert store's writes: an alert's comment, a force-clear request and an error alert. Each is
// one statement; the alert rows themselves are never changed here.
#include "alert/db/alert_db.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/query.h"

namespace dravik::alert::db {
namespace {

// Whether the alert had a comment when the save read it or not, another save may have written or
// removed it since: the one statement writes the comment either way, so concurrent saves of one
// alert all succeed and leave one row.
constexpr std::string_view kWriteCommentSQL =
    "INSERT INTO case_comments (case_id, comment) "
    "SELECT cases.case_id, $2 FROM cases WHERE cases.case_id = $1 AND cases.account_id = $3 "
    "ON CONFLICT (case_id) DO UPDATE SET comment = EXCLUDED.comment "
    "RETURNING case_id, comment";
// The subselect ties the removal to the account: for another account's case it yields null, which
// equals no case_id, so nothing is deleted. NULL::text gives the row the same two columns as the
// write above, so one Scan in SaveAlert serves both.
constexpr std::string_view kDeleteCommentSQL =
    "DELETE FROM case_comments "
    "WHERE case_id = (SELECT cases.case_id FROM cases WHERE cases.case_id = $1 AND cases.account_id = $2 LIMIT 1) "
    "RETURNING case_id, NULL::text";

// The account condition makes another account's case look the same as one that does not exist. A
// null cleared_on stays null through EXTRACT and arrives as an absent ClearedOn.
constexpr std::string_view kCaseSQL =
    "SELECT case_id, account_id, EXTRACT(EPOCH FROM cleared_on)::bigint FROM cases "
    "WHERE account_id = $1 AND case_id = $2 LIMIT 1";

// Unlike the other statements here this one has no RETURNING of its own; ForceClear hands it over
// as the query's Base, with the fields to read back listed beside it.
constexpr std::string_view kInsertForcedClearSQL =
    "INSERT INTO cases_forced_clear (case_id, user_id, auth_token_id) VALUES ($1, $2, $3)";

// The database's clock sets occurred_on, so the time in the caller's ErrorAlert is not stored.
constexpr std::string_view kInsertErrorSQL =
    "INSERT INTO errors (generated_by, error, severity, occurred_on) VALUES ($1, $2, $3, CURRENT_TIMESTAMP) "
    "RETURNING generated_by, error, severity, occurred_on";

}  // namespace

// Reads the stored alert, then lets the given comment decide: absent changes nothing, empty
// removes the stored comment, and text inserts or replaces it. Only the case id and the comment of
// the given alert are used; the result is the stored alert with its comment brought up to date.
errors::Result<Alert> AlertDB::SaveAlert(const request::Context& ctx, sqldb::SQLTX* tx, const Alert* alert) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  if (alert == nullptr) return std::unexpected(errors::Validation("alert", "alert must not be null", "<nil>"));
  if (auto st = alert->Validate(); !st) return std::unexpected(st.error());

  // This read supplies everything in the result but the new comment, and tells whether a comment
  // exists. If it fails, nothing has been written yet.
  auto stored = GetAlertByID(ctx, tx, alert->CaseID);
  if (!stored) return stored;
  if (!alert->Comment) return stored;
  const bool given = !alert->Comment->empty();
  const bool present = stored->Comment.has_value();
  // An empty comment on an alert that has none leaves nothing to remove, so no statement is run.
  if (!given && !present) return stored;

  sqldb::Query q{.DB = sql_.get(), .Tx = tx};
  std::string_view invalid = "invalid save alert update query";
  std::string_view unreadable = "unable to scan alert save update result";
  if (given) {
    q.SQL = kWriteCommentSQL;
    q.Params = {std::int64_t{alert->CaseID}, *alert->Comment, std::int64_t{*account}};
    // Whether a comment was present only picks the error texts here; the statement is the same for
    // a first comment and a changed one.
    if (!present) {
      invalid = "invalid save alert insert query";
      unreadable = "unable to scan alert save insert result";
    }
  } else {
    q.SQL = kDeleteCommentSQL;
    // The account is $2 in the removal but $3 in the write, where the comment takes $2, so the two
    // parameter lists cannot be swapped.
    q.Params = {std::int64_t{alert->CaseID}, std::int64_t{*account}};
  }
  q.Count = static_cast<std::int64_t>(q.Params.size());
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, std::string(invalid)));
  // Asked before the scan, so that a request that has ended is reported as such and not as an
  // unreadable row.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  std::int32_t caseID = 0;
  std::optional<std::string> comment;
  if (auto st = (*row)->Scan(&caseID, &comment); !st) {
    if (sqldb::IsNoRows(st.error())) {
      // A removal that found the comment gone: another save removed it after the read above,
      // which leaves what this one asked for.
      if (!given) {
        stored->Comment.reset();
        return stored;
      }
      // The write inserts from a select on cases, so no row means that no case with this id
      // belonged to the account when it ran, although the earlier read had succeeded.
      return std::unexpected(errors::New(errors::ErrNotFound, "alert not found"));
    }
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, std::string(unreadable)));
  }
  // The comment comes from the statement's own row: the text as stored after a write, absent after
  // a removal.
  stored->Comment = std::move(comment);
  return stored;
}

// Checks the request, looks the case up within the account, refuses one already cleared, and then
// inserts a row into cases_forced_clear. The case's own cleared_on is not changed here. With a
// transaction given, the lookup and the insert both run in it.
errors::Result<AlertForceClear> AlertDB::ForceClear(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    const AlertForceClear* req) {
  if (req == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid force clear alert"));
  if (auto st = req->Validate(); !st) return std::unexpected(st.error());
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());

  sqldb::Query lookup{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kCaseSQL),
                      .Params = {std::int64_t{*account}, std::int64_t{req->CaseID}}, .Count = 2};
  auto caseRow = lookup.QueryRow(ctx);
  if (!caseRow) {
    return std::unexpected(
        errors::Wrap(caseRow.error(), errors::ErrInvalidValue, "invalid force clear alert cases query"));
  }
  Case found;
  if (auto st = (*caseRow)->Scan(&found.CaseID, &found.AccountID, &found.ClearedOn); !st) {
    if (sqldb::IsNoRows(st.error())) {
      // A case that does not exist and a case of another account get this same answer, since the
      // lookup cannot tell them apart.
      return std::unexpected(
          errors::New(errors::ErrForbidden, "this account does not have access to the selected alert"));
    }
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan cases row"));
  }
  // A cleared time of 0 counts as not cleared, just as an absent one does.
  if (found.ClearedOn && *found.ClearedOn != 0) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "the alert has already been cleared"));
  }

  // An absent token is passed as an empty Param and not as 0. The row read back is scanned by
  // position into case, user, token and cleared time, so the order of casesForcedClearSearchFields
  // matters to the Scan below.
  sqldb::Query insert{.DB = sql_.get(), .Tx = tx, .Base = std::string(kInsertForcedClearSQL),
                      .Fields = casesForcedClearSearchFields(),
                      .Params = {std::int64_t{req->CaseID}, std::int64_t{req->UserID},
                                 req->AuthTokenID ? sqldb::Param(std::int64_t{*req->AuthTokenID}) : sqldb::Param()},
                      .Count = 3, .Type = sqldb::QueryInsert};
  auto row = insert.QueryRow(ctx);
  if (!row) {
    return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid save alert force clear query"));
  }
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  AlertForceClear out;
  request::FieldTime clearedOn;
  if (auto st = (*row)->Scan(&out.CaseID, &out.UserID, &out.AuthTokenID, &clearedOn); !st) {
    return std::unexpected(
        errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan save alert force clear result"));
  }
  // The cleared time in the result is the one read back from the row; the request's own ClearedOn
  // is never sent.
  out.ClearedOn = clearedOn.Value;
  return out;
}

// Sends three values, the source, the text and the severity, and builds the result from the
// returned row, so OccurredOn in the result is the time the database gave and not the caller's.
errors::Result<ErrorAlert> AlertDB::CreateErrorAlert(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const ErrorAlert* alert) {
  if (alert == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid error alert"));
  if (auto st = alert->Validate(); !st) return std::unexpected(st.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kInsertErrorSQL),
                 .Params = {alert->GeneratedBy, alert->Error, std::int64_t{alert->Severity}}, .Count = 3};
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid create error alert query"));
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  ErrorAlert out;
  request::FieldTime occurred;
  if (auto st = (*row)->Scan(&out.GeneratedBy, &out.Error, &out.Severity, &occurred); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan create error alert result"));
  }
  out.OccurredOn = occurred.Value;
  return out;
}

}  // namespace dravik::alert::db
