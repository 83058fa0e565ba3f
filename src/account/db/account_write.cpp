// Saving and creating accounts: the caller's record merged with the stored one and the defaults.
#include <nlohmann/json.hpp>

#include "account/db/account_db.h"
#include "account/db/detail/checks.h"
#include "account/db/detail/first_of.h"
#include "account/db/detail/local_time.h"
#include "account/db/detail/statements.h"
#include "account/db/detail/wrap.h"
#include "sqldb/row_lock.h"
#include "toolkit/uuid.h"

namespace dravik::account::db {
namespace {

// Writes accounts by merging three sources column by column: the caller's value when present, else
// the stored one, else a fallback; a present but empty text counts as given. Both writes check the
// country and the record, read the stored account, merge, check the default dashboard on the
// merged row, run one statement that returns the id, invalidate the account and read it back. One
// column list drives SQL text and parameters, so their orders must agree. A save updates by id; a
// create first works out whether the id, UUID or URL already names an account.
template <class T, class D>
T firstOr(const std::optional<T>& caller, const std::optional<T>& stored, D fallback) {
  if (caller) return *caller;
  if (stored) return *stored;
  return T(fallback);
}

using detail::wrap;


// The row both writes store, in the order of the create's columns.
struct MergedRow {
  // The plain members are columns for which the merge has a fallback, so they are written with a
  // value even when neither record has one. The optional members have no such fallback and can go
  // to the database as NULL.
  std::string AccountName, Status, PaymentMethod, CreatedOn, EndedOn;
  std::int32_t LevelOfContinuity = 0;
  std::string AccountTimezone;
  std::int32_t AccountOwner = 0, TechnicalContact = 0, BillingContact = 0, AdministrativeContact = 0;
  std::string AccountURL;
  std::optional<std::string> Address1, Address2, City, StateProv, CountryCode, PostalCode, Phone, Extension,
      Description;
  std::string BillingCycleStartOn;
  std::vector<std::string> Permissions;
  std::string BillingCycle;
  std::string Preferences;
  std::optional<std::string> CCEmail;
  std::optional<double> AutoAddMultiplier;
  std::optional<std::string> AccountUUID;
  std::int32_t RequireAuthType = 0;
  std::int32_t TolvarClusterID = 1;
  std::optional<std::string> DefaultDashboardUUID, DefaultDashboardType, KavuDataURL;
};

// The caller's preferences when they have members, else the stored ones, else none.
std::string mergedPreferences(const Account& v, const Account& stored) {
  // The choice is between whole sets, not member by member: a caller with only "a" against a
  // stored "b" leaves only "a". An empty set therefore cannot clear the stored preferences.
  if (!v.Preferences.empty()) return EncodePreferences(v.Preferences);
  return EncodePreferences(stored.Preferences);
}

// Both times arrive as text made by the caller, which keeps this function free of the clock. They
// are used only where neither record has a creation, end or billing start time.
MergedRow merge(const Account& v, const Account& s, const std::string& now, const std::string& monthLater) {
  MergedRow r;
  r.AccountName = firstOr(v.AccountName, s.AccountName, "");
  r.Status = firstOr(v.Status, s.Status, "active");
  r.PaymentMethod = firstOr(v.PaymentMethod, s.PaymentMethod, "");
  r.CreatedOn = firstOr(v.CreatedOn, s.CreatedOn, now);
  r.EndedOn = firstOr(v.EndedOn, s.EndedOn, monthLater);
  r.LevelOfContinuity = firstOr(v.LevelOfContinuity, s.LevelOfContinuity, 0);
  r.AccountTimezone = firstOr(v.AccountTimezone, s.AccountTimezone, "Etc/UTC");
  r.AccountOwner = firstOr(v.AccountOwner, s.AccountOwner, 0);
  r.TechnicalContact = firstOr(v.TechnicalContact, s.TechnicalContact, 0);
  r.BillingContact = firstOr(v.BillingContact, s.BillingContact, 0);
  r.AdministrativeContact = firstOr(v.AdministrativeContact, s.AdministrativeContact, 0);
  r.AccountURL = firstOr(v.AccountURL, s.AccountURL, "");
  r.Address1 = detail::firstOf(v.Address1, s.Address1);
  r.Address2 = detail::firstOf(v.Address2, s.Address2);
  r.City = detail::firstOf(v.City, s.City);
  r.StateProv = detail::firstOf(v.StateProv, s.StateProv);
  r.CountryCode = detail::firstOf(v.CountryCode, s.CountryCode);
  r.PostalCode = detail::firstOf(v.PostalCode, s.PostalCode);
  r.Phone = detail::firstOf(v.Phone, s.Phone);
  r.Extension = detail::firstOf(v.Extension, s.Extension);
  r.Description = detail::firstOf(v.Description, s.Description);
  r.BillingCycleStartOn = firstOr(v.BillingCycleStartOn, s.BillingCycleStartOn, now);
  r.Permissions = firstOr(v.Permissions, s.Permissions, std::vector<std::string>{});
  r.BillingCycle = firstOr(v.BillingCycle, s.BillingCycle, "1 mon");
  r.Preferences = mergedPreferences(v, s);
  r.CCEmail = detail::firstOf(v.CCEmail, s.CCEmail);
  r.AutoAddMultiplier = detail::firstOf(v.AutoAddMultiplier, s.AutoAddMultiplier);
  r.AccountUUID = detail::firstOf(v.AccountUUID, s.AccountUUID);
  r.RequireAuthType = firstOr(v.RequireAuthType, s.RequireAuthType, 0);
  r.TolvarClusterID = firstOr(v.TolvarClusterID, s.TolvarClusterID, 1);
  r.DefaultDashboardUUID = detail::firstOf(v.DefaultDashboardUUID, s.DefaultDashboardUUID);
  r.DefaultDashboardType = detail::firstOf(v.DefaultDashboardType, s.DefaultDashboardType);
  r.KavuDataURL = detail::firstOf(v.KavuDataURL, s.KavuDataURL);
  // An empty address that came through the merge is stored as NULL.
  if (r.KavuDataURL && r.KavuDataURL->empty()) r.KavuDataURL.reset();
  return r;
}

// These 33 names stand in the same order as the entries of createParams, and the create's
// statements count on that number. A new column has to go into both lists at the same place, and
// the create's 33 and $34 move with it. The separator must stay a comma and one space, also where
// two literals meet, because createColumns splits on it.
constexpr std::string_view kCreateColumns =
    "account_name, status, payment_method, created_on, ended_on, level_of_continuity, account_timezone, "
    "account_owner, technical_contact, billing_contact, administrative_contact, account_url, address1, address2, "
    "city, state_prov, country_code, postal_code, phone, extension, description, billing_cycle_start_on, "
    "permissions, billing_cycle, preferences, cc_email, auto_add_multiplier, account_uuid, require_auth_type, "
    "tolvar_cluster_id, default_dashboard_uuid, default_dashboard_type, kavu_data_url";

std::vector<sqldb::Param> createParams(const MergedRow& r) {
  using sqldb::ToParam;
  return {ToParam(r.AccountName),      ToParam(r.Status),           ToParam(r.PaymentMethod),
          ToParam(r.CreatedOn),        ToParam(r.EndedOn),          ToParam(r.LevelOfContinuity),
          ToParam(r.AccountTimezone),  ToParam(r.AccountOwner),     ToParam(r.TechnicalContact),
          ToParam(r.BillingContact),   ToParam(r.AdministrativeContact), ToParam(r.AccountURL),
          ToParam(r.Address1),         ToParam(r.Address2),         ToParam(r.City),
          ToParam(r.StateProv),        ToParam(r.CountryCode),      ToParam(r.PostalCode),
          ToParam(r.Phone),            ToParam(r.Extension),        ToParam(r.Description),
          ToParam(r.BillingCycleStartOn), ToParam(r.Permissions),   ToParam(r.BillingCycle),
          ToParam(r.Preferences),      ToParam(r.CCEmail),          ToParam(r.AutoAddMultiplier),
          ToParam(r.AccountUUID),      ToParam(r.RequireAuthType),  ToParam(r.TolvarClusterID),
          ToParam(r.DefaultDashboardUUID), ToParam(r.DefaultDashboardType), ToParam(r.KavuDataURL)};
}

// The create's columns one by one, in the order of its parameters.
std::vector<std::string_view> createColumns() {
  // The views point into the constant list, so they stay valid after the return.
  std::vector<std::string_view> out;
  std::string_view columns = kCreateColumns;
  std::size_t start = 0;
  while (start < columns.size()) {
    std::size_t comma = columns.find(", ", start);
    // For "account_name, status" the first comma is at 12, so 12 characters are taken and the next
    // name starts at 14. The last name has no comma after it and runs to the end of the list.
    out.push_back(columns.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 2;
  }
  return out;
}

// A save writes every merged column but the account's UUID and cluster, which only a create sets.
bool savedColumn(std::string_view column) { return column != "account_uuid" && column != "tolvar_cluster_id"; }

// The saved columns numbered from $2: the account's id is $1.
std::string saveSQL() {
  std::string sets;
  int n = 2;
  for (std::string_view column : createColumns()) {
    if (!savedColumn(column)) continue;
    if (!sets.empty()) sets += ", ";
    // The number moves on only for a column that is kept, so the skipped ones leave no gap:
    // account_name is $2, description is $22, auto_add_multiplier is $28, and require_auth_type
    // follows as $29 although account_uuid stands between them in the list.
    sets += fmt::format("{} = ${}", column, n++);
  }
  return fmt::format("UPDATE accounts SET {} WHERE account_id = $1 RETURNING account_id", sets);
}

// Applies the same filter in the same order as saveSQL, so each value lands on its column's
// number. With the id in front and two columns left out, 33 merged values become 32 parameters.
std::vector<sqldb::Param> saveParams(std::int32_t accountID, const MergedRow& r) {
  std::vector<sqldb::Param> merged = createParams(r);
  const std::vector<std::string_view> columns = createColumns();
  std::vector<sqldb::Param> out{sqldb::ToParam(accountID)};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (savedColumn(columns[i])) out.push_back(std::move(merged[i]));
  }
  return out;
}

// Both ends are included: 1 to 3 gives "$1, $2, $3", and a range that ends before it starts gives
// an empty text.
std::string placeholders(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (!out.empty()) out += ", ";
    out += "$" + std::to_string(i);
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> AccountDB::nowAndMonthLater() const {
  // The clock is read once and both texts come from that instant, so they cannot disagree. A clock
  // set on the store takes the place of the system's.
  auto now = clock_.Now ? clock_.Now() : std::chrono::system_clock::now();
  return detail::NowAndMonthLater(now, clock_.Zone);
}

// A given country code must name a known country; the save and the create check it first.
static errors::Status checkCountry(AccountDB& store, const request::Context& ctx, const Account& v) {
  // Only the caller's own code is looked up; one that the merge carries over from the stored row
  // is not checked again.
  if (!v.CountryCode) return {};
  if (auto country = store.GetCountry(ctx, *v.CountryCode); !country) {
    return std::unexpected(errors::Validation("account", "country code", *v.CountryCode));
  }
  return {};
}

// The default-dashboard step shared by the save and the create, on the merged row.
static errors::Status checkDefaultDashboard(AccountDB& store, const request::Context& ctx, sqldb::SQLTX* tx,
                                            std::int32_t accountID, std::optional<std::string>& uuid,
                                            const std::optional<std::string>& type) {
  // The check needs the pair, and after the merge the two may come from different records, such as
  // a new type beside a stored UUID. With either one missing there is nothing to look up.
  if (!uuid || !type) return {};
  if (uuid->empty()) {
    // This changes the merged row itself, through the reference, so the step has to run before the
    // parameters are built from it.
    uuid.reset();
    return {};
  }
  if (auto found = store.verifyDefaultDashboardExists(ctx, tx, *uuid, accountID, *type); !found) {
    return std::unexpected(errors::Validation("account", "default_dashboard_uuid",
                                              *uuid + " is not a valid " + *type + " dashboard"));
  }
  return {};
}

errors::Status AccountDB::lockAccountRow(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) {
  // A row lock lasts until its transaction ends. Without a transaction it would be gone as soon as
  // the statement finished, so none is taken.
  if (tx == nullptr) return {};
  // No row is no failure here: the read that follows answers an unknown id.
  auto locked = sqldb::LockRow(ctx, tx, "SELECT account_id FROM accounts WHERE account_id = $1 FOR UPDATE",
                               {std::int64_t{id}}, "invalid account lock query");
  if (!locked) return std::unexpected(std::move(locked.error()));
  return {};
}

errors::Result<Account> AccountDB::SaveAccount(const request::Context& ctx, sqldb::SQLTX* tx, const Account* v) {
  if (v == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid account"));
  if (auto st = checkCountry(*this, ctx, *v); !st) return std::unexpected(std::move(st.error()));
  if (auto st = v->Validate(); !st) return std::unexpected(std::move(st.error()));
  // With id 0 this record stays empty, and the merge sees only the caller's fields and the
  // fallbacks.
  Account stored;
  if (v->AccountID != 0) {
    // Another save of the account may be under way: waiting for its hold on the row before reading
    // makes this merge start from what it commits, rather than write back the fields it changed.
    if (auto st = lockAccountRow(ctx, tx, v->AccountID); !st) return std::unexpected(std::move(st.error()));
    auto found = GetAccountByID(ctx, tx, v->AccountID, std::nullopt, std::nullopt, true);
    if (!found) return std::unexpected(std::move(found.error()));
    stored = std::move(*found);
  }
  auto [now, monthLater] = nowAndMonthLater();
  MergedRow r = merge(*v, stored, now, monthLater);
  // This runs after the merge because a caller who changes only the type can make the stored UUID
  // wrong, which the caller's record alone would not show.
  if (auto st = checkDefaultDashboard(*this, ctx, tx, v->AccountID, r.DefaultDashboardUUID, r.DefaultDashboardType);
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  // The text depends on constants alone, so it is built on the first save and shared by later
  // ones.
  static const std::string kSaveSQL = saveSQL();
  auto q = detail::Complete(db_.get(), tx, kSaveSQL, saveParams(v->AccountID, r));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrInvalidValue, "invalid account save query");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int32_t id = 0;
  if (auto st = (*row)->Scan(&id); !st) return wrap(st.error(), errors::ErrDatabase, "unable to scan account save result");
  // The URL passed on is the one read before the update, which differs from the row's present one
  // when the save changed it.
  invalidateAccount(ctx, "SaveAccount", id, stored.AccountURL);
  // Reading back gives the caller the row as stored, including the UUID and cluster that the save
  // left alone.
  return GetAccountByID(ctx, tx, id, std::nullopt, std::nullopt, false);
}

errors::Result<Account> AccountDB::CreateAccount(const request::Context& ctx, sqldb::SQLTX* tx, const Account* given) {
  if (given == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid account"));
  // ValidateCreate writes defaults into the record, so it works on a copy and the caller's stays
  // as it was.
  Account v = *given;
  if (auto st = checkCountry(*this, ctx, v); !st) return std::unexpected(std::move(st.error()));
  if (auto st = v.ValidateCreate(); !st) return std::unexpected(std::move(st.error()));

  std::optional<Account> stored;
  if (v.AccountID != 0) {
    auto found = GetAccountByID(ctx, tx, v.AccountID, std::nullopt, std::nullopt, true);
    if (!found) return std::unexpected(std::move(found.error()));
    stored = std::move(*found);
    // A given id outranks a given UUID: the stored UUID replaces the caller's, so this create
    // cannot change the UUID of an account named by id.
    v.AccountUUID = stored->AccountUUID;
  }
  if (v.AccountUUID && !stored) {
    auto found = GetAccountByID(ctx, tx, 0, v.AccountUUID, std::nullopt, true);
    if (found) {
      stored = std::move(*found);
    } else if (!found.error().Is(errors::ErrNotFound)) {
      return std::unexpected(std::move(found.error()));
    }
  }
  // Remembers that a row already holds this URL, which decides below between the insert with its
  // conflict clause and the plain update.
  bool urlNamesAccount = false;
  if (v.AccountURL) {
    auto found = GetAccountByID(ctx, tx, 0, std::nullopt, v.AccountURL, true);
    if (found) {
      urlNamesAccount = true;
      if (!stored) {
        stored = std::move(*found);
      } else if (found->AccountID != stored->AccountID) {
        return std::unexpected(errors::Validation("account", "account_url", "account_url exists for another account"));
      }
    } else if (!found.error().Is(errors::ErrNotFound)) {
      return std::unexpected(std::move(found.error()));
    }
  }
  const Account emptyRecord;
  // The reference is bound to one of two locals that both live to the end of the function, so the
  // merge needs no case for a missing account.
  const Account& s = stored ? *stored : emptyRecord;
  auto [now, monthLater] = nowAndMonthLater();
  // ValidateCreate has already filled its defaults into v, and the merge takes them as the
  // caller's values: a status the caller left out goes in as "active" whatever the stored row
  // says.
  MergedRow r = merge(v, s, now, monthLater);
  // The UUID can be missing even though ValidateCreate asks for one, because an account found by
  // id puts its own in place, and that may be unset.
  if (!r.AccountUUID || r.AccountUUID->empty()) {
    r.AccountUUID = toolkit::NewUUID();
  }
  if (auto st = checkDefaultDashboard(*this, ctx, tx, v.AccountID, r.DefaultDashboardUUID, r.DefaultDashboardType);
      !st) {
    return std::unexpected(std::move(st.error()));
  }

  std::vector<sqldb::Param> params = createParams(r);
  std::string sql;
  if (stored && !urlNamesAccount) {
    // The account found by id or UUID takes the new URL: inserting would give a second row for
    // the same account.
    params.push_back(sqldb::ToParam(stored->AccountID));
    sql = fmt::format("UPDATE accounts SET ({}) = ({}) WHERE account_id = $34 RETURNING account_id", kCreateColumns,
                      placeholders(1, 33));
  } else {
    std::string updates;
    for (std::string_view column : createColumns()) {
      // The URL is the conflict target, so the existing row already has this value. Unlike a save,
      // the update takes over the UUID and the cluster as well.
      if (column == "account_url") continue;
      if (!updates.empty()) updates += ", ";
      updates += fmt::format("{0} = EXCLUDED.{0}", column);
    }
    sql = fmt::format("INSERT INTO accounts ({}) VALUES ({}) ON CONFLICT (account_url) DO UPDATE SET {} "
                      "RETURNING account_id",
                      kCreateColumns, placeholders(1, 33), updates);
  }
  auto q = detail::Complete(db_.get(), tx, std::move(sql), std::move(params));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrInvalidValue, "invalid account insert query");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int32_t id = 0;
  if (auto st = (*row)->Scan(&id); !st) {
    // A cluster id that refers to no row breaks the foreign key, which shows only in the error's
    // text. It is reported as a validation error with the merged id, which may be the caller's,
    // the stored one or the fallback 1.
    if (detail::ErrorTextHas(st.error(), "\"tolvar_cluster_id_fkey\"")) {
      return std::unexpected(errors::Validation("account", "_tolvar_cluster_id", r.TolvarClusterID));
    }
    return wrap(st.error(), errors::ErrDatabase, "unable to scan insert account result");
  }
  invalidateAccount(ctx, "CreateAccount", id, s.AccountURL);
  return GetAccountByID(ctx, tx, id, std::nullopt, std::nullopt, false);
}

}  // namespace dravik::account::db
