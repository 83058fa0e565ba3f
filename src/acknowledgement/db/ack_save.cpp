// Saving an acknowledgement. The checks (the alert is the account's, a cleared alert is not newly
// acknowledged, an alert holds one current acknowledgement) and the write are separate statements:
// given a transaction, a lock on the alert held to its end keeps two saves for one alert apart.
#include "acknowledgement/db/ack_db.h"
#include "acknowledgement/db/detail/ack_columns.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/query.h"
#include "toolkit/unix_time.h"

namespace dravik::acknowledgement::db {
namespace {

// The first key of the two-key advisory lock, so the alert's id cannot meet other locks.
constexpr std::int64_t kAckLockClass = 0x61636b;

// The lock is released by the commit or rollback, so no unlock statement is needed. The casts pick
// the form with two integer keys, as the parameters are bound as 64-bit values.
constexpr std::string_view kLockSQL = "SELECT pg_advisory_xact_lock($1::integer, $2::integer)";

// The account is selected rather than made a condition; SaveAcknowledgement compares it and gives
// one answer for a missing alert and a foreign one.
constexpr std::string_view kCaseSQL =
    "SELECT cases.case_id, cases.account_id, EXTRACT(EPOCH FROM cases.cleared_on)::bigint FROM cases "
    "WHERE cases.case_id = $1 LIMIT 1";

// Current means active with the present inside acked_on to acked_until, both ends included.
// statement_timestamp() matters because CURRENT_TIMESTAMP stands still at the transaction's start:
// a save begun at 100 that waits for the lock until 103 must still see an acknowledgement made at
// 102.
constexpr std::string_view kPreviousSQL =
    "SELECT acks.ack_id FROM acks JOIN cases ON cases.case_id = acks.case_id "
    "WHERE acks.active = true AND cases.case_id = $1 AND acks.acked_on <= statement_timestamp() AND acks.acked_until >= statement_timestamp() "
    "ORDER BY acks.acked_until DESC LIMIT 1";

// The account is not checked here; the id must come from a row already read for the account. An
// update always leaves the acknowledgement active.
constexpr std::string_view kUpdateSQL =
    "UPDATE acks SET case_id = $2, user_id = $3, acked_on = to_timestamp($4::bigint), "
    "acked_until = to_timestamp($5::bigint), active = true, last_modified_by = $6, "
    "last_modified_on = CURRENT_TIMESTAMP, notes = $7::text WHERE ack_id = $1 RETURNING ack_id";

constexpr std::string_view kInsertSQL =
    "INSERT INTO acks (case_id, user_id, acked_on, acked_until, active, last_modified_by, last_modified_on, notes) "
    "VALUES ($1, $2, to_timestamp($3::bigint), to_timestamp($4::bigint), true, $5, CURRENT_TIMESTAMP, $6::text) "
    "RETURNING ack_id";

}  // namespace

// No row means 0, which cannot be confused with a failure because that travels as an error. The
// statement does not look at the account, so the caller must have checked the alert first, and the
// answer only stays true while the caller holds the alert's lock.
errors::Result<std::int32_t> AcknowledgementDB::prevAcknowledged(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t caseID) {
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kPreviousSQL), .Params = {std::int64_t{caseID}},
                 .Count = 1};
  auto row = q.QueryRow(ctx);
  if (!row) {
    return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid previously acknowledged query"));
  }
  std::int32_t id = 0;
  if (auto st = (*row)->Scan(&id); !st) {
    if (sqldb::IsNoRows(st.error())) return 0;
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan previous ack row"));
  }
  return id;
}

// Takes the lock, reads the existing acknowledgement and the alert, merges the given values over
// the stored ones, writes, and reads the result back. The user and account come from the context;
// UserID, AckedOn, Active and AccountID of the given record are not written.
errors::Result<Ack> AcknowledgementDB::SaveAcknowledgement(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           const Ack* ack) {
  if (ack == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid acknowledgement"));
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = request::StoreUserID(ctx);
  if (!user) return std::unexpected(user.error());
  if (auto st = ack->Validate(); !st) return std::unexpected(st.error());

  // Taken before the reads, so that what they find cannot be changed by another save for this
  // alert before the write. Without a transaction there is nothing to hold the lock, and it is
  // left out.
  if (tx != nullptr) {
    sqldb::Query lock{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kLockSQL),
                      .Params = {kAckLockClass, std::int64_t{ack->CaseID}}, .Count = 2};
    auto locked = lock.Exec(ctx);
    if (!locked) return std::unexpected(errors::Wrap(locked.error(), errors::ErrDatabase, "unable to lock the alert"));
  }

  // Stays all zero for a new acknowledgement; the later steps read a zero AckID, CaseID or time as
  // "nothing stored".
  Ack existing;
  if (ack->AckID != 0) {
    auto found = GetAcknowledgementByID(ctx, tx, ack->AckID);
    if (!found) return found;
    existing = std::move(*found);
  }

  sqldb::Query lookup{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kCaseSQL), .Params = {std::int64_t{ack->CaseID}},
                      .Count = 1};
  auto caseRow = lookup.QueryRow(ctx);
  if (!caseRow) return std::unexpected(errors::Wrap(caseRow.error(), errors::ErrInvalidValue, "invalid case ID search query"));
  Case alert;
  bool found = true;
  if (auto st = (*caseRow)->Scan(&alert.CaseID, &alert.AccountID, &alert.ClearedOn); !st) {
    if (!sqldb::IsNoRows(st.error())) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan case row"));
    }
    found = false;
  }
  if (!found || alert.AccountID != *account) {
    return std::unexpected(errors::New(errors::ErrForbidden, "this account does not have access to the selected alert"));
  }
  // A new acknowledgement has existing.CaseID 0 while ack->CaseID is at least 1, so a cleared
  // alert refuses it, as it does one moved over from another alert. An acknowledgement staying on
  // its own alert can still be edited after the clear.
  if (alert.ClearedOn && *alert.ClearedOn != 0 && ack->CaseID != existing.CaseID) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, "the alert has already been cleared and cannot be acknowledged"));
  }

  const std::int64_t now = toolkit::UnixNow();
  // The start is set once and survives later edits. The end is the given one, else the stored one,
  // else now: with 500 stored and 0 given it stays 500, with 800 given it becomes 800.
  const std::int64_t ackedOn = existing.AckedOn != 0 ? existing.AckedOn : now;
  const std::int64_t ackedUntil =
      ack->AckedUntil != 0 ? ack->AckedUntil : (existing.AckedUntil != 0 ? existing.AckedUntil : now);
  // Absent notes keep the stored text, while an empty text that is given replaces it.
  const auto& notes = ack->Notes ? ack->Notes : existing.Notes;
  const sqldb::Param notesParam = notes ? sqldb::Param(*notes) : sqldb::Param();

  sqldb::Query write{.DB = sql_.get(), .Tx = tx};
  if (existing.AckID != 0) {
    write.SQL = kUpdateSQL;
    // The values follow $1 to $7 of kUpdateSQL, the user filling both user_id and
    // last_modified_by. The insert's list has no id and so starts one place earlier.
    write.Params = {std::int64_t{existing.AckID}, std::int64_t{ack->CaseID}, std::int64_t{*user}, ackedOn, ackedUntil,
                    std::int64_t{*user}, notesParam};
  } else {
    auto previous = prevAcknowledged(ctx, tx, ack->CaseID);
    if (!previous) return std::unexpected(previous.error());
    // The id goes into the message so the caller can find the acknowledgement to modify.
    if (*previous > 0) {
      return std::unexpected(errors::New(
          errors::ErrInvalidRequest,
          "this alert is already acknowledged, please modify the existing acknowledgement to make changes "
          "/acknowledgement/" + std::to_string(*previous)));
    }
    write.SQL = kInsertSQL;
    write.Params = {std::int64_t{ack->CaseID}, std::int64_t{*user}, ackedOn, ackedUntil, std::int64_t{*user},
                    notesParam};
  }
  write.Count = static_cast<std::int64_t>(write.Params.size());
  auto row = write.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid acknowledgement save query"));
  std::int32_t id = 0;
  if (auto st = (*row)->Scan(&id); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan acknowledgement save result"));
  }
  // Read in the same transaction, which sees its own uncommitted write, so the answer includes
  // what the database set, such as the change time.
  return GetAcknowledgementByID(ctx, tx, id);
}

}  // namespace dravik::acknowledgement::db
