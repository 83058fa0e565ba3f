// Reading one account, through its cache entry when the caller allows it.
#include <charconv>

#include <nlohmann/json.hpp>

#include "account/db/account_db.h"
#include "account/db/detail/statements.h"
#include "cache/keys.h"

namespace dravik::account::db {
namespace {

// Reads one account with its owner's email, limits, links and default dashboard, and keeps cached
// copies in step. GetAccountByID tries the cache for a read by id, and on a miss takes a lease,
// runs this SELECT and passes the result to cacheAccount, which stores it under that lease.
// invalidateAccount drops the entries after a change. Cache failures do not fail the read. The
// columns must stay in the order of the Scan in GetAccountByID, and the text stops at WHERE
// because the caller appends the condition.
constexpr std::string_view kSelectAccount = R"(SELECT a.account_id, a.account_name, a.status, a.payment_method,
  a.created_on::text, EXTRACT(EPOCH FROM a.created_on)::bigint,
  a.ended_on::text, EXTRACT(EPOCH FROM a.ended_on)::bigint,
  a.level_of_continuity, a.account_timezone, a.account_owner, u.email,
  a.technical_contact, a.billing_contact, a.administrative_contact, a.account_url,
  a.address1, a.address2, a.city, a.state_prov, a.country_code, a.postal_code, a.phone, a.extension, a.description,
  a.billing_cycle_start_on::text, EXTRACT(EPOCH FROM a.billing_cycle_start_on)::bigint,
  a.permissions, a.billing_cycle::text, EXTRACT(MONTH FROM a.billing_cycle)::bigint, a.preferences::text,
  a.cc_email, a.auto_add_multiplier, a.account_uuid::text, a.require_auth_type, a.tolvar_cluster_id,
  ARRAY(SELECT aa.authorized_account_id FROM accounts_authorized_access aa
        WHERE aa.account_id = a.account_id ORDER BY aa.authorized_account_id),
  ARRAY(SELECT aa.account_id FROM accounts_authorized_access aa
        WHERE aa.authorized_account_id = a.account_id ORDER BY aa.account_id),
  l.metric_limit, l.metrics_used,
  COALESCE(cd.custom_dashboard_uuid, d.dashboard_uuid, c.check_uuid)::text,
  a.default_dashboard_type, a.kavu_data_url
FROM accounts a
LEFT JOIN users u ON u.user_id = a.account_owner
LEFT JOIN account_limits l ON l.account_id = a.account_id
LEFT JOIN custom_dashboards cd ON cd.account_id = a.account_id AND cd.custom_dashboard_uuid = a.default_dashboard_uuid
  AND cd.is_active = true AND a.default_dashboard_type = 'custom'
LEFT JOIN dashboards d ON d.account_id = a.account_id AND d.dashboard_uuid = a.default_dashboard_uuid
  AND d.active = true AND a.default_dashboard_type = 'legacy'
LEFT JOIN checks c ON c.account_id = a.account_id AND c.check_uuid = a.default_dashboard_uuid
  AND c.active = true AND a.default_dashboard_type = 'service'
WHERE )";

// Whether writing the URL entry would overwrite the id entry of another account: the URL key of
// a text that is the decimal form of an id is that id's key.
bool urlKeyNamesOtherAccount(const std::string& url, std::int32_t ownID) {
  std::int32_t id = 0;
  auto [end, ec] = std::from_chars(url.data(), url.data() + url.size(), id);
  // The text must be exactly what to_string gives for the id: "42" counts, while "0042", "42a", an
  // empty text and a number too large for 32 bits do not, since none of them equals an id key's
  // text.
  if (ec != std::errc() || end != url.data() + url.size() || std::to_string(id) != url) return false;
  return id != ownID;
}

}  // namespace

// Picks the account by UUID, then by URL, then by id, and the id argument is ignored when either
// of the others is given. noCache skips both the lookup and the fill, so such a read leaves the
// cache as it was.
errors::Result<Account> AccountDB::GetAccountByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                                  const std::optional<std::string>& accountUUID,
                                                  const std::optional<std::string>& accountURL, bool noCache) {
  const bool useCache = cache_ && !noCache;
  // Only a read by id consults the cache, and only it fills the cache: the entry under the id
  // argument says nothing about an account named by UUID or URL.
  cache::FillLease lease;
  if (useCache && !accountUUID && !accountURL) {
    auto item = cache_->Get(ctx, cache::KeyAccount(id));
    // Stays 0 unless an entry was decoded but refused; then it carries that entry's casid, which
    // tells Lease which entry this reader found unusable.
    std::uint64_t unusable = 0;
    if (item) {
      auto decoded = DecodeAccount(item->Value);
      if (!decoded) {
        // Text that cannot be decoded is removed at once. If the removal fails, that is only
        // logged and the read goes on to the database.
        if (auto st = cache_->Delete(ctx, cache::KeyAccount(id)); !st) {
          logger::Data data{{"procedure", "GetAccountByID"}, {"account_id", id}};
          log_->Writef(ctx, logger::LvlWarn, st.error(), &data, "unable to delete cache account");
        }
      } else if (*decoded && (*decoded)->AccountID == id && (*decoded)->AccountID != 0 &&
                 (*decoded)->Version >= AccountRecordVersion) {
        // The entry must name the very id asked for, because a URL entry can share a key with an
        // id. A newer version than this code's own is accepted, an older one is not.
        return std::move(**decoded);
      } else {
        // Reached for a JSON null, a foreign or zero id, or an older version. The entry is left in
        // place and its casid goes to the lease.
        unusable = item->casid;
      }
    }
    // Claimed before the row is read: a save that commits meanwhile drops the claim with the key.
    lease = cache_->Lease(ctx, cache::KeyAccount(id), unusable);
  }

  Account a;
  std::string sql(kSelectAccount);
  sqldb::Param key;
  if (accountUUID) {
    sql += "a.account_uuid = $1 LIMIT 1";
    key = *accountUUID;
  } else if (accountURL) {
    sql += "a.account_url = $1 LIMIT 1";
    key = *accountURL;
  } else {
    sql += "a.account_id = $1 LIMIT 1";
    key = static_cast<std::int64_t>(id);
  }
  auto q = detail::Complete(db_.get(), tx, std::move(sql), detail::Args(key));
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid account ID search query"));
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));

  std::optional<std::string> preferences;
  std::vector<std::int32_t> from;
  std::vector<std::int32_t> to;
  // Targets are matched to columns by position, so a column added to kSelectAccount needs its
  // target at the same place here. Preferences and the two id lists go to locals because they need
  // converting first.
  auto st = (*row)->Scan(&a.AccountID, &a.AccountName, &a.Status, &a.PaymentMethod, &a.CreatedOn, &a.CreatedOnEpoch,
                         &a.EndedOn, &a.EndedOnEpoch, &a.LevelOfContinuity, &a.AccountTimezone, &a.AccountOwner,
                         &a.AccountOwnerEmail, &a.TechnicalContact, &a.BillingContact, &a.AdministrativeContact,
                         &a.AccountURL, &a.Address1, &a.Address2, &a.City, &a.StateProv, &a.CountryCode,
                         &a.PostalCode, &a.Phone, &a.Extension, &a.Description, &a.BillingCycleStartOn,
                         &a.BillingCycleStartOnEpoch, &a.Permissions, &a.BillingCycle, &a.BillingCycleMonths,
                         &preferences, &a.CCEmail, &a.AutoAddMultiplier, &a.AccountUUID, &a.RequireAuthType,
                         &a.TolvarClusterID, &from, &to, &a.MetricLimit, &a.MetricsUsed, &a.DefaultDashboardUUID,
                         &a.DefaultDashboardType, &a.KavuDataURL);
  if (!st) {
    // No row means the account does not exist, which callers can tell from a database failure by
    // ErrNotFound.
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "account not found"));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan account data"));
  }
  // The first list holds accounts named in this account's own link rows, the second those whose
  // rows name this account. Only membership counts, so each flag is simply 1.
  for (auto other : from) a.AuthAccessFrom[other] = 1;
  for (auto other : to) a.AuthAccessTo[other] = 1;
  if (preferences) {
    // A null column skips this step. Text that is not a JSON object fails the whole read, so an
    // account with unreadable preferences is neither returned nor cached.
    auto prefs = DecodePreferences(*preferences);
    if (!prefs) {
      return std::unexpected(
          errors::Wrap(prefs.error(), errors::ErrInvalidValue, "invalid account preferences data " + *preferences));
    }
    a.Preferences = std::move(*prefs);
  }
  // Stamped before caching, since a later read accepts the stored copy only if its version is at
  // least this one.
  a.Version = AccountRecordVersion;
  if (useCache) cacheAccount(ctx, a, lease);
  return a;
}

void AccountDB::cacheAccount(const request::Context& ctx, const Account& a, const cache::FillLease& lease) {
  // A read by UUID or URL arrives with the default lease, which has no key, and so stores nothing.
  if (lease.Key.empty()) return;
  auto value = EncodeAccount(a);
  // The account was read correctly, so a record that cannot be encoded costs only the cache entry
  // and a warning.
  if (!value) {
    logger::Data data{{"procedure", "GetAccountByID"}};
    log_->Writef(ctx, logger::LvlWarn, value.error(), &data, "unable to encode account cache data: {}", a.AccountID);
    return;
  }
  cache::Item item{.Key = cache::KeyAccount(a.AccountID), .Value = *value};
  // An error and a false result are different: the first is logged, the second means the lease no
  // longer held and passes silently. Both stop the URL entry from being written.
  auto filled = cache_->Fill(ctx, item, lease);
  if (!filled) {
    logger::Data data{{"procedure", "GetAccountByID"}, {"account_id", a.AccountID}};
    log_->Writef(ctx, logger::LvlWarn, filled.error(), &data, "unable to cache account");
  }
  // The URL entry follows the id entry's claim: a reader whose claim a save ended leaves both to
  // the next reader. Nothing reads the URL entry before the row, so it has no claim of its own.
  if (!filled || !*filled) return;
  // If account 7 had the URL "42", its entry would land on the key of account 42's id entry, so it
  // is not written.
  if (!a.AccountURL || a.AccountURL->empty() || urlKeyNamesOtherAccount(*a.AccountURL, a.AccountID)) return;
  item.Key = cache::KeyAccountURL(*a.AccountURL);
  if (item.Key == cache::KeyAccount(a.AccountID)) return;  // the id entry just written
  if (auto st = cache_->Fill(ctx, item, cache::FillLease::Unclaimed(item.Key)); !st) {
    logger::Data data{{"procedure", "GetAccountByID"}, {"account_id", a.AccountID}, {"account_url", *a.AccountURL}};
    log_->Writef(ctx, logger::LvlWarn, st.error(), &data, "unable to cache account");
  }
}

// Drops the id entry and, if a URL is known, the URL entry. It returns nothing: a failed delete is
// logged under the caller's procedure name and does not undo or fail the caller's change.
void AccountDB::invalidateAccount(const request::Context& ctx, std::string_view procedure, std::int32_t accountID,
                                  const std::optional<std::string>& accountURL) {
  if (!cache_) return;
  if (auto st = cache_->Delete(ctx, cache::KeyAccount(accountID)); !st) {
    logger::Data data{{"procedure", procedure}, {"account_id", accountID}};
    log_->Writef(ctx, logger::LvlWarn, st.error(), &data, "unable to invalidate cache account");
  }
  if (!accountURL || accountURL->empty()) return;
  // Attempted even if the first delete failed, as the entries are independent. No check for a
  // numeric URL is needed here: removing another account's id entry costs just one more row read.
  if (auto st = cache_->Delete(ctx, cache::KeyAccountURL(*accountURL)); !st) {
    logger::Data data{{"procedure", procedure}, {"account_id", accountID}, {"account_url", *accountURL}};
    log_->Writef(ctx, logger::LvlWarn, st.error(), &data, "unable to invalidate cache account");
  }
}

}  // namespace dravik::account::db
