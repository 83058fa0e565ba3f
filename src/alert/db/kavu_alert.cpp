// The alerts of the outside alerting system (kavu_alerts) and the contact-group lookup their
// notifications need. A save reads the row and then updates or inserts it; given a transaction, a
// lock on the account's alert id held to its end keeps two saves of one new alert from both
// inserting.
#include "alert/db/alert_db.h"
#include "request/store_ids.h"
#include "sqldb/query.h"

namespace dravik::alert::db {
namespace {

// A group that is inactive, belongs to another account or hangs on an account that is not active
// gives no row, and GetContactGroupInfo reports each of these as not found.
constexpr std::string_view kContactGroupSQL =
    "SELECT contact_groups.contact_group_id, accounts.account_id, accounts.account_name, accounts.account_url, "
    "accounts.account_timezone FROM contact_groups JOIN accounts ON accounts.account_id = contact_groups.account_id "
    "WHERE contact_groups.contact_group_id = $1 AND contact_groups.account_id = $2 AND contact_groups.active = true "
    "AND accounts.status = 'active' LIMIT 1";

// The read and both RETURNING lists of the save use these columns, and scanKavuAlert takes them by
// position, so a column added or moved here must be added or moved there too. EXTRACT of a null
// time is null.
constexpr std::string_view kKavuColumns =
    "alert_id, monitor_id, monitor_name, trigger_id, trigger_name, EXTRACT(EPOCH FROM start_time)::bigint, "
    "EXTRACT(EPOCH FROM end_time)::bigint, EXTRACT(EPOCH FROM acknowledged_time)::bigint, severity, state";

// A single 64-bit key: the two-key locks of other stores live in another key space.
constexpr std::string_view kLockSQL =
    "SELECT pg_advisory_xact_lock(hashtextextended('kavu_alerts:' || $1::integer || ':' || $2::text, 0))";

// EndTime and AcknowledgedTime are the optional targets, which lets an alert that has not ended or
// been acknowledged come back with those times absent.
errors::Status scanKavuAlert(auto& row, KavuAlert& out) {
  return row.Scan(&out.AlertID, &out.MonitorID, &out.MonitorName, &out.TriggerID, &out.TriggerName, &out.StartTime,
                  &out.EndTime, &out.AcknowledgedTime, &out.Severity, &out.State);
}

// An absent time becomes an empty Param, and to_timestamp of null is null. A save without an end
// time therefore clears one stored earlier.
sqldb::Param optionalTime(const std::optional<std::int64_t>& t) { return t ? sqldb::Param(*t) : sqldb::Param(); }

}  // namespace

// Finds the group within the request's account. Name, URL and time zone are scanned into optionals
// first, so a null column becomes an empty string in the result.
errors::Result<ContactGroupInfo> AlertDB::GetContactGroupInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::int32_t contactGroupID) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kContactGroupSQL),
                 .Params = {std::int64_t{contactGroupID}, std::int64_t{*account}}, .Count = 2};
  auto row = q.QueryRow(ctx);
  if (!row) {
    // When the query fails, the context is asked first, so a request that was cancelled or ran out
    // of time is told so and not given a database error.
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "invalid contact group information query"));
  }
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  ContactGroupInfo out;
  std::optional<std::string> name, url, zone;
  if (auto st = (*row)->Scan(&out.ContactGroupID, &out.AccountID, &name, &url, &zone); !st) {
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "contact group not found"));
    return std::unexpected(
        errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan contact group information row"));
  }
  out.AccountName = name.value_or("");
  out.AccountURL = url.value_or("");
  out.AccountTimezone = zone.value_or("");
  return out;
}

errors::Result<KavuAlert> AlertDB::GetKavuAlertByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    const std::string& alertID) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = fmt::format("SELECT {} FROM kavu_alerts WHERE alert_id = $1 AND account_id = $2 LIMIT 1",
                                    kKavuColumns),
                 .Params = {alertID, std::int64_t{*account}}, .Count = 2};
  auto row = q.QueryRow(ctx);
  if (!row) {
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "invalid kavu alert ID search query"));
  }
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  KavuAlert out;
  if (auto st = scanKavuAlert(**row, out); !st) {
    // SaveKavuAlert looks for this text to tell a new alert from a failed read, so the wording
    // must stay the same in both places.
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "kavu alert not found"));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan kavu alert by ID row"));
  }
  return out;
}

// Checks the alert, takes the lock when there is a transaction, reads the row, and then updates or
// inserts. The result is scanned from the written row, so it shows what the table holds, with
// times in whole seconds.
errors::Result<KavuAlert> AlertDB::SaveKavuAlert(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 const KavuAlert* alert) {
  if (alert == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid kavu alert: null"));
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  if (auto st = alert->Validate(); !st) return std::unexpected(st.error());

  // An advisory transaction lock is released when its transaction ends. Without a transaction it
  // would end with its own statement and protect nothing after it, so it is skipped. For account 7
  // and alert a1 the hashed text is kavu_alerts:7:a1; two alerts whose hashes collide merely wait
  // for each other.
  if (tx != nullptr) {
    sqldb::Query lock{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kLockSQL),
                      .Params = {std::int64_t{*account}, alert->AlertID}, .Count = 2};
    if (auto locked = lock.Exec(ctx); !locked) {
      if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
      return std::unexpected(errors::Wrap(locked.error(), errors::ErrDatabase, "invalid save kavu alert query"));
    }
  }

  std::string sql;
  // The read must follow the lock: at the read committed level, a save that waited for another
  // then sees the row the other one inserted, and updates it.
  auto stored = GetKavuAlertByID(ctx, tx, alert->AlertID);
  // Only a missing row lets the save go on to insert; with other errors it is unknown whether the
  // row exists, so they are returned.
  if (!stored && !errors::ErrorHas(&stored.error(), "kavu alert not found")) return stored;
  if (stored) {
    // The alert and account ids only select the row; every other column is overwritten with the
    // given alert's values, including absent times as null.
    sql = fmt::format(
        "UPDATE kavu_alerts SET monitor_id = $3, monitor_name = $4, trigger_id = $5, trigger_name = $6, "
        "start_time = to_timestamp($7::bigint), end_time = to_timestamp($8::bigint), "
        "acknowledged_time = to_timestamp($9::bigint), severity = $10, state = $11 "
        "WHERE alert_id = $1 AND account_id = $2 RETURNING {}",
        kKavuColumns);
  } else {
    sql = fmt::format(
        "INSERT INTO kavu_alerts (alert_id, account_id, monitor_id, monitor_name, trigger_id, trigger_name, "
        "start_time, end_time, acknowledged_time, severity, state) VALUES ($1, $2, $3, $4, $5, $6, "
        "to_timestamp($7::bigint), to_timestamp($8::bigint), to_timestamp($9::bigint), $10, $11) RETURNING {}",
        kKavuColumns);
  }
  // Both statements number their parameters alike, $1 the alert, $2 the account and so on to $11
  // the state, so this one list serves either. A change to one statement's numbering must be made
  // in the other and here.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::move(sql),
                 .Params = {alert->AlertID, std::int64_t{*account}, alert->MonitorID, alert->MonitorName,
                            alert->TriggerID, alert->TriggerName, alert->StartTime, optionalTime(alert->EndTime),
                            optionalTime(alert->AcknowledgedTime), std::int64_t{alert->Severity}, alert->State},
                 .Count = 11};
  auto row = q.QueryRow(ctx);
  if (!row) {
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "invalid save kavu alert query"));
  }
  KavuAlert out;
  if (auto st = scanKavuAlert(**row, out); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan save kavu alert row"));
  }
  return out;
}

}  // namespace dravik::alert::db
