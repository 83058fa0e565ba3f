/*
 * Reads API tokens, users, external logins and shared documents from PostgreSQL, and keeps token
 * records in the memory cache. A token lookup tries the cache, then claims the key, reads the row,
 * checks the user, attaches the application names and stores the result under that claim.
 * SyncAuthTokens builds the same records in bulk and replaces what the cache holds. AddApplication
 * changes a cached record first and then inserts the name into the database. Cache failures are
 * logged and never fail a lookup, while database failures are returned, except those about
 * application names, which are only logged.
 */
#include "auth/db/auth_db.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "auth/db/token_record.h"
#include "auth/db/uuid_text.h"
#include "cache/cache.h"
#include "config/keys_sql.h"
#include "logger/log.h"
#include "sqldb/query.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb {

// The account-token flag as the database gives it, whatever the column's type.
template <>
struct ColumnScanner<auth::db::RawJSON> {
  // The flag becomes JSON by column type: a bool "t" becomes true, an int4 "1" stays the number 1,
  // and text such as "yes" becomes a quoted string. IsAccountToken later judges the value. A NULL
  // fails the scan, and with it the read of the whole token row.
  static errors::Status Scan(const SQLColumnValue& column, auth::db::RawJSON& out) {
    if (!column.Text) return std::unexpected(errors::New(errors::ErrDatabase, "unexpected NULL flag"));
    std::string_view text = *column.Text;
    std::string_view type = column.TypeName;
    if (type == "bool") {
      out = auth::db::RawJSON::Bool(text == "t" || text == "true");
    } else if (type == "int2" || type == "int4" || type == "int8" || type == "float4" || type == "float8" ||
               type == "numeric") {
      out = auth::db::RawJSON{std::string(text)};
    } else {
      out = auth::db::RawJSON{json::Quote(text, false)};
    }
    return {};
  }
};

}  // namespace dravik::sqldb

namespace dravik::auth::db {

namespace {

// Both token statements start with these eight columns and append their own, and Scan binds by
// position. A column added or moved here must be matched in GetAuthToken and in SyncAuthTokens.
constexpr std::string_view kTokenColumns =
    "SELECT api_auth_tokens.auth_token_id, api_auth_tokens.auth_token::text, api_auth_tokens.account_id, "
    "api_auth_tokens.role_id, roles.role_name, roles.permission_bitmask, api_auth_tokens.status, "
    "api_auth_tokens.user_id";
// The inner joins drop a token whose account or user is gone. The role join is a left join, so a
// token without a role is still found, with NULL in the role columns.
constexpr std::string_view kTokenJoins =
    " FROM api_auth_tokens"
    " JOIN accounts ON accounts.account_id = api_auth_tokens.account_id"
    " JOIN users ON users.user_id = api_auth_tokens.user_id"
    " LEFT JOIN roles ON roles.role_id = api_auth_tokens.role_id";

// The user's state is selected here instead of filtered, because GetAuthToken skips it for account
// tokens and reports an inactive and an unconfirmed user differently. The account's and the
// token's own status are filtered, so a disabled one looks the same as an unknown token.
const std::string kTokenLookupSQL =
    std::string(kTokenColumns) +
    ", floor(extract(epoch FROM users.confirmed_on))::bigint AS confirmed_on, users.active, api_auth_tokens.salt, "
    "api_auth_tokens.is_account_token" +
    std::string(kTokenJoins) +
    " WHERE accounts.status = 'active' AND api_auth_tokens.status = 'active' AND api_auth_tokens.auth_token = $1"
    " LIMIT 1";

// Here the user's state is part of the filter, so confirmed_on and active are not selected and
// this row has two columns fewer than the lookup's. The filter applies to account tokens too.
const std::string kTokenSyncSQL =
    std::string(kTokenColumns) + ", api_auth_tokens.salt, api_auth_tokens.is_account_token" + std::string(kTokenJoins) +
    " WHERE accounts.status = 'active' AND api_auth_tokens.status = 'active' AND users.active = true"
    " AND users.confirmed_on IS NOT NULL";

constexpr std::string_view kApplicationsSQL =
    "SELECT api_applications.app_name FROM api_applications WHERE api_applications.auth_token_id = $1";

// The insert selects nothing when the pair is already there, so repeating a name adds no second
// row and is no error. The casts give the parameters a definite type inside the SELECT.
constexpr std::string_view kAddApplicationSQL =
    "INSERT INTO api_applications (auth_token_id, app_name) SELECT $1::integer, $2::text"
    " WHERE NOT EXISTS (SELECT 1 FROM api_applications WHERE auth_token_id = $1::integer AND app_name = $2::text"
    " LIMIT 1)";

// The account condition sits in the join and not in WHERE. A user without a role in account $2 is
// therefore still found, with a NULL bitmask, and has only the extended permissions.
constexpr std::string_view kUserByIDSQL =
    "SELECT users.user_id, users.password, roles.permission_bitmask, users.extended_permissions FROM users"
    " LEFT JOIN user_account_role ON user_account_role.user_id = users.user_id"
    " AND user_account_role.account_id = $2"
    " LEFT JOIN roles ON roles.role_id = user_account_role.role_id"
    " WHERE users.user_id = $1 AND users.active = true LIMIT 1";

// The NULL stands in for the role bitmask, so this statement returns the same four columns as the
// one above and one Scan serves both.
constexpr std::string_view kUserByIDNoAccountSQL =
    "SELECT users.user_id, users.password, NULL::integer, users.extended_permissions FROM users"
    " WHERE users.user_id = $1 AND users.active = true LIMIT 1";

// The parameters are the remote id, the provider type and the account, in that order. As with the
// lookup by id, a missing role in the account leaves the bitmask NULL and does not hide the user.
constexpr std::string_view kExternalUserSQL =
    "SELECT users.user_id, roles.permission_bitmask, users.extended_permissions FROM user_external_logins"
    " JOIN users ON users.user_id = user_external_logins.user_id"
    " LEFT JOIN user_account_role ON user_account_role.user_id = users.user_id"
    " AND user_account_role.account_id = $3"
    " LEFT JOIN roles ON roles.role_id = user_account_role.role_id"
    " WHERE user_external_logins.remote_id = $1 AND user_external_logins.provider_type = $2"
    " AND users.active = true LIMIT 1";

constexpr std::string_view kExternalTokensSQL =
    "SELECT user_external_logins.access_token, user_external_logins.refresh_token FROM user_external_logins"
    " WHERE user_external_logins.remote_id = $1 AND user_external_logins.provider_type = 'oauth2' LIMIT 1";

// A token row as both token statements read it.
struct TokenRow {
  AuthToken token;
  std::optional<std::string> roleName;
  std::optional<std::int64_t> permissions;
  // Epoch seconds, empty for a user who never confirmed. The sync statement does not read this
  // field or active, so both keep their defaults there and must not be judged.
  std::optional<std::int64_t> confirmedOn;
  bool active = false;
};

// Fills in what the row does not hold directly: the record version and the nested role. Both
// readers call it after Scan and before storing, so cached records have the same shape whichever
// way they were read.
void finishRecord(TokenRow& row) {
  row.token.Version = AuthTokenVersion;
  if (row.token.RoleID) {
    Role role;
    role.RoleID = *row.token.RoleID;
    // The role id comes from the token and the name from the joined table, so the id can be
    // present while the name is NULL; the name is then empty.
    role.RoleName = row.roleName.value_or("");
    if (row.permissions) role.Permissions = static_cast<std::uint32_t>(*row.permissions);
    row.token.Role = std::move(role);
  }
}

// Permissions add up: role bits 5 and extended bits 2 give 7. A NULL on either side counts as 0,
// so a user with neither has no permissions.
std::uint32_t combineBits(const std::optional<std::int64_t>& role, const std::optional<std::int64_t>& extended) {
  return static_cast<std::uint32_t>(role.value_or(0)) | static_cast<std::uint32_t>(extended.value_or(0));
}

// What sharedByUUID needs to know about one kind of document. The table, column and extra texts
// are pasted into the SQL, so they must be constants and never come from a request.
struct SharedKind {
  std::string_view table;
  std::string_view uuidColumn;
  std::string_view documentColumn;
  // Added directly after the UUID condition, so it is either empty or begins with a space and AND.
  std::string_view extra;
  std::string_view invalidUUID;
  std::string_view invalidQuery;
  std::string_view notFound;
  std::string_view scanFailed;
};

constexpr SharedKind kDashboardKind{"dashboards", "dashboard_uuid", "options", " AND dashboards.active = true",
                                    "invalid dashboard UUID", "invalid dashboard UUID search query",
                                    "dashboard not found", "unable to scan dashboard row"};
constexpr SharedKind kGraphKind{"saved_graphs", "graphid", "json", "",
                                "invalid graph UUID", "invalid graph UUID search query",
                                "graph not found", "unable to scan graph row"};
constexpr SharedKind kWorksheetKind{"worksheets", "worksheetid", "json", "",
                                    "invalid worksheet UUID", "invalid worksheet UUID search query",
                                    "worksheet not found", "unable to scan worksheet row"};

}  // namespace

// The match is on the message text and accepts the wordings with and without "type".
bool IsInvalidUUIDError(const errors::Error& err) {
  return errors::ErrorHas(&err, "invalid input syntax for uuid") ||
         errors::ErrorHas(&err, "invalid input syntax for type uuid");
}

std::shared_ptr<AuthDB> NewAuthDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<logger::Logger> log,
                                  std::shared_ptr<cache::MemcacheClient> cache) {
  if (!sql) return nullptr;
  return std::make_shared<AuthDB>(std::move(sql), std::move(log), std::move(cache));
}

AuthDB::AuthDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<logger::Logger> log,
               std::shared_ptr<cache::MemcacheClient> cache)
    : sql_(std::move(sql)), log_(std::move(log)), cache_(std::move(cache)) {
  if (!log_) log_ = logger::NullLog();
}

// The setting is asked for on each call, and a configured client alone is not enough. The code
// below must ask this before it touches cache_, which may be null.
bool AuthDB::cacheInUse() const { return cache_ != nullptr && config::CacheAuthTokens(); }

void AuthDB::storeRecord(const request::Context& ctx, const AuthToken& token, const logger::Data* logData,
                         const cache::FillLease& lease) {
  if (!cacheInUse()) return;
  cache::Item item;
  item.Key = TokenRecordKey(token.AuthToken);
  item.Value = EncodeTokenRecord(token, AuthStoreForm);
  item.Expiration = config::CacheAuthTokenExpiration();
  // The caller already has its token from the database, so a failed store costs only a later
  // database read and is logged as a warning.
  if (auto st = cache_->Fill(ctx, item, lease); !st)
    log_->Write(ctx, logger::LvlWarn, st.error(), logData, "unable to store api auth token in cache");
}

// Adds the names to the token's Apps under the value "allow". If they cannot be read, the token is
// kept without them, so a fault in the application table does not block authentication.
void AuthDB::attachApplications(const request::Context& ctx, AuthToken& token, const logger::Data* logData) {
  auto apps = GetApplications(ctx, token.AuthTokenID);
  if (!apps) {
    log_->Write(ctx, logger::LvlWarn, apps.error(), logData, "unable to get api auth token applications data");
    return;
  }
  for (const auto& app : *apps) token.Apps[app.AppName] = "allow";
}

errors::Result<AuthToken> AuthDB::GetAuthToken(const request::Context& ctx, std::string_view token) {
  // Malformed text is refused before it becomes a cache key or reaches the database.
  if (!ParseUUID(token)) {
    logger::PlainError err{"invalid UUID format"};
    log_->Write(ctx, logger::LvlWarn, err, nullptr, "invalid authentication token format");
    return std::unexpected(errors::New(errors::ErrUnauthorized, "invalid authentication token"));
  }

  cache::FillLease lease;
  if (cacheInUse()) {
    // Stays 0 when nothing was read from the cache. For a record that was read but cannot be used
    // it takes that record's cas id, so that the lease can be claimed over it.
    std::uint64_t unusable = 0;
    auto item = cache_->Get(ctx, TokenRecordKey(token));
    if (!item) {
      if (!item.error().Is(errors::ErrNotFound))
        log_->Write(ctx, logger::LvlError, item.error(), nullptr, "unable to get cached api auth token");
    } else {
      auto decoded = DecodeTokenRecord(item->Value);
      if (decoded.Error) {
        logger::PlainError err{*decoded.Error};
        log_->Write(ctx, logger::LvlError, err, nullptr, "unable to decode cached api auth token");
      }
      // Validity decides here, not the decode error: a record that decoded with a complaint is
      // still used if it passes. The active and confirmed checks further down are not repeated for
      // a cached record.
      if (ValidTokenRecord(decoded.Record)) return std::move(decoded.Record);
      unusable = item->casid;
    }
    // Claimed before the token is read: a write that drops the record meanwhile ends the claim.
    lease = cache_->Lease(ctx, TokenRecordKey(token), unusable);
  }

  sqldb::Query q;
  q.DB = sql_.get();
  q.SQL = kTokenLookupSQL;
  q.Params = {std::string(token)};
  q.Count = 1;
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase,
                                                "invalid authentication token search query"));
  // The request's own error is returned ahead of whatever the scan would report. The other row
  // reads in this class keep the same order.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));

  TokenRow r;
  auto st = (*row)->Scan(&r.token.AuthTokenID, &r.token.AuthToken, &r.token.AccountID, &r.token.RoleID, &r.roleName,
                         &r.permissions, &r.token.Status, &r.token.UserID, &r.confirmedOn, &r.active, &r.token.Salt,
                         &r.token.IsAccountToken);
  if (!st) {
    // An unknown token gets the same code and message as a malformed one; only the log tells them
    // apart.
    if (sqldb::IsNoRows(st.error())) {
      log_->Write(ctx, logger::LvlWarn, st.error(), nullptr, "invalid authentication token used");
      return std::unexpected(errors::New(errors::ErrUnauthorized, "invalid authentication token"));
    }
    // PostgreSQL can still refuse a text that ParseUUID let through. That is the caller's bad
    // token and not a database fault, so it is answered as unauthorized.
    if (IsInvalidUUIDError(st.error())) {
      log_->Write(ctx, logger::LvlWarn, st.error(), nullptr, "invalid authentication token format");
      return std::unexpected(errors::Wrap(st.error(), errors::ErrUnauthorized, "invalid authentication token"));
    }
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan authentication token data"));
  }

  finishRecord(r);
  // An account token does not depend on the state of its user, so it skips both checks. For other
  // tokens the user must be active and confirmed before the record may reach the cache.
  if (!IsAccountToken(r.token.IsAccountToken)) {
    if (!r.active) {
      log_->Write(ctx, logger::LvlWarn, {}, nullptr, "invalid authentication token: user not active");
      return std::unexpected(errors::New(errors::ErrUnauthorized, "user not active"));
    }
    if (!r.confirmedOn) {
      log_->Write(ctx, logger::LvlWarn, {}, nullptr, "invalid authentication token: user not confirmed");
      return std::unexpected(errors::New(errors::ErrUnauthorized, "user not confirmed"));
    }
  }
  // The applications must be attached before the store, or the cached record would lack them.
  attachApplications(ctx, r.token, nullptr);
  storeRecord(ctx, r.token, nullptr, lease);
  return std::move(r.token);
}

errors::Result<std::vector<Application>> AuthDB::GetApplications(const request::Context& ctx, std::int32_t tokenID) {
  sqldb::Query q;
  q.DB = sql_.get();
  q.Base = std::string(kApplicationsSQL);
  q.Params = {std::int64_t{tokenID}};
  q.Count = 1;
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    // A statement that could not be parsed keeps its own error; other failures are wrapped as
    // database errors.
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(std::move(rows.error()));
    return std::unexpected(errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query api applications data"));
  }
  auto& set = **rows;
  std::vector<Application> apps;
  // Errors inside the loop are kept here instead of being returned at once, so that the row set is
  // closed on every path. The names read before a failure are dropped.
  std::optional<errors::Error> failure;
  while (set.Next()) {
    if (auto err = errors::Context(ctx)) {
      failure = std::move(*err);
      break;
    }
    Application app;
    if (auto st = set.Scan(&app.AppName); !st) {
      failure = errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan api application data");
      break;
    }
    apps.push_back(std::move(app));
  }
  // Next also returns false when reading breaks off, so Err separates a complete list from a cut
  // one. An earlier failure takes precedence.
  if (!failure)
    if (auto st = set.Err(); !st)
      failure = errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve api applications data");
  (void)set.Close();
  if (failure) return std::unexpected(std::move(*failure));
  return apps;
}

errors::Result<AuthData> AuthDB::GetAuthDataFromUserID(const request::Context& ctx, std::int32_t userID,
                                                       std::int32_t accountID) {
  sqldb::Query q;
  q.DB = sql_.get();
  // Account 0 means that no account was named: the role join is left out and only the user's
  // extended permissions count.
  if (accountID != 0) {
    q.SQL = std::string(kUserByIDSQL);
    q.Params = {std::int64_t{userID}, std::int64_t{accountID}};
  } else {
    q.SQL = std::string(kUserByIDNoAccountSQL);
    q.Params = {std::int64_t{userID}};
  }
  // One or two, following the parameters bound above.
  q.Count = static_cast<std::int64_t>(q.Params.size());
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid user auth search query"));
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));

  std::int32_t id = 0;
  std::optional<std::string> password;
  std::optional<std::int64_t> roleBits, extended;
  if (auto st = (*row)->Scan(&id, &password, &roleBits, &extended); !st) {
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "user auth not found"));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan user auth data"));
  }
  AuthData data;
  // This is the account the caller asked for, not one read from the row. A user without a role
  // there still gets an answer, with the extended permissions alone.
  data.AccountID = accountID;
  data.UserID = id;
  data.Perm = combineBits(roleBits, extended);
  // A NULL password becomes an empty text. checkCookie signs over this value, so it must be passed
  // on exactly as stored.
  data.Password = password.value_or("");
  return data;
}

errors::Result<AuthData> AuthDB::GetAuthDataFromExternalID(const request::Context& ctx, std::string_view externalID,
                                                           std::string_view providerType, std::int32_t accountID) {
  sqldb::Query q;
  q.DB = sql_.get();
  q.SQL = std::string(kExternalUserSQL);
  q.Params = {std::string(externalID), std::string(providerType), std::int64_t{accountID}};
  q.Count = 3;
  auto row = q.QueryRow(ctx);
  if (!row)
    return std::unexpected(
        errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid external user login search query"));
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));

  std::int32_t id = 0;
  std::optional<std::int64_t> roleBits, extended;
  if (auto st = (*row)->Scan(&id, &roleBits, &extended); !st) {
    if (sqldb::IsNoRows(st.error()))
      return std::unexpected(errors::New(errors::ErrNotFound, "external user login not found"));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan external user login data"));
  }
  // The password is not selected for external logins, so that field keeps its default.
  AuthData data;
  data.AccountID = accountID;
  data.UserID = id;
  data.Perm = combineBits(roleBits, extended);
  return data;
}

errors::Result<OAuth2Tokens> AuthDB::GetExternalTokens(const request::Context& ctx, std::string_view externalID) {
  sqldb::Query q;
  q.DB = sql_.get();
  q.SQL = std::string(kExternalTokensSQL);
  q.Params = {std::string(externalID)};
  q.Count = 1;
  auto row = q.QueryRow(ctx);
  if (!row)
    return std::unexpected(
        errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid external user OAuth2 token search query"));
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));

  std::optional<std::string> access, refresh;
  if (auto st = (*row)->Scan(&access, &refresh); !st) {
    if (sqldb::IsNoRows(st.error()))
      return std::unexpected(errors::New(errors::ErrNotFound, "external user OAuth2 token not found"));
    return std::unexpected(
        errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan external user OAuth2 token data"));
  }
  // A login without stored tokens gives empty strings; only a missing login is reported as not
  // found.
  return OAuth2Tokens{access.value_or(""), refresh.value_or("")};
}

// Updates the cached record, if there is a usable one, and then the table. Nothing is returned:
// failures are only logged, and a cache failure does not stop the insert.
void AuthDB::AddApplication(const request::Context& ctx, std::int32_t tokenID, std::string_view token,
                            const Application& app) {
  logger::Data data{{"auth_token_id", tokenID}, {"application", json::Value{{"app_name", app.AppName}}}};
  if (cacheInUse()) {
    auto item = cache_->Get(ctx, TokenRecordKey(token));
    if (!item) {
      if (!item.error().Is(errors::ErrNotFound))
        log_->Write(ctx, logger::LvlError, item.error(), &data, "unable to get cached api auth token");
    } else {
      auto decoded = DecodeTokenRecord(item->Value);
      if (decoded.Error) {
        logger::PlainError err{*decoded.Error};
        log_->Write(ctx, logger::LvlError, err, &data, "unable to decode cached api auth token");
      }
      // An id of 0 means that the decoder got no token out of the value, and such an entry is left
      // alone.
      if (decoded.Record.AuthTokenID != 0) {
        // Rewritten from what was read, so the record keeps the form of whichever store wrote it.
        auto doc = json::ReadAll(item->Value);
        if (doc && doc->is_object()) {
          auto& apps = (*doc)["apps"];
          // A record may hold no application object yet, for instance a null, and then starts with
          // an empty one.
          if (!apps.is_object()) apps = json::Value::object();
          apps[app.AppName] = "allow";
          json::Value sorted = json::Value::object();
          // The map puts the names in byte order, so adding "a" to a record holding "b" writes "a"
          // before "b". Existing entries keep their values, whatever they are.
          std::map<std::string, json::Value> byName;
          for (auto& [name, value] : apps.items()) byName.emplace(name, value);
          for (auto& [name, value] : byName) sorted[name] = std::move(value);
          apps = std::move(sorted);
          cache::Item updated;
          updated.Key = item->Key.empty() ? TokenRecordKey(token) : item->Key;
          updated.Value = json::Write(*doc, json::WriteOptions{true, true, {}});
          updated.Expiration = config::CacheAuthTokenExpiration();
          // Only over the record as it was read: a write that dropped it since keeps it dropped.
          auto claim = cache_->Lease(ctx, updated.Key, item->casid);
          if (auto st = cache_->Fill(ctx, updated, claim); !st)
            log_->Write(ctx, logger::LvlWarn, st.error(), &data, "unable to store api auth token in cache");
        } else {
          // The raw text could not be reread as an object, so the decoded record is stored
          // instead, in this store's own form.
          decoded.Record.Apps[app.AppName] = "allow";
          storeRecord(ctx, decoded.Record, &data, cache_->Lease(ctx, TokenRecordKey(token), item->casid));
        }
      }
    }
  }

  // Runs whether or not the cache held the token, since the table is where later records get their
  // applications from.
  auto result = sql_->ExecContext(ctx, kAddApplicationSQL, std::int64_t{tokenID}, app.AppName);
  if (!result) {
    log_->Write(ctx, logger::LvlWarn, result.error(), &data, "unable to insert api auth token application");
    return;
  }
  // Only a failure to get the count is logged. A count of 0 is normal and means the name was
  // already there.
  if (auto affected = result->RowsAffected(); !affected)
    log_->Write(ctx, logger::LvlWarn, affected.error(), &data, "unable to insert api auth token application");
}

// Loads the tokens the sync statement selects and writes their records to the cache. The first row
// that fails ends the run with an error, and records stored before it stay in the cache.
errors::Status AuthDB::SyncAuthTokens(const request::Context& ctx) {
  sqldb::Query q;
  q.DB = sql_.get();
  q.SQL = kTokenSyncSQL;
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(std::move(rows.error()));
    return std::unexpected(errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query authentication tokens data"));
  }
  auto& set = **rows;
  std::optional<errors::Error> failure;
  while (set.Next()) {
    if (auto err = errors::Context(ctx)) {
      failure = std::move(*err);
      break;
    }
    TokenRow r;
    // Ten columns: the eight shared ones, then the salt and the account-token flag.
    auto st = set.Scan(&r.token.AuthTokenID, &r.token.AuthToken, &r.token.AccountID, &r.token.RoleID, &r.roleName,
                       &r.permissions, &r.token.Status, &r.token.UserID, &r.token.Salt, &r.token.IsAccountToken);
    if (!st) {
      failure = errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan authentication tokens data");
      break;
    }
    finishRecord(r);
    logger::Data data{{"auth_token_id", r.token.AuthTokenID}};
    // This runs one more query per token, so the cost of a sync grows with the number of tokens.
    // The log data names the token whose applications could not be read.
    attachApplications(ctx, r.token, &data);
    // The reload is how the cache is brought in line with the database, so the record read
    // replaces whatever the key holds, a record of the token's older role among them. It was read
    // in one statement with every other token, without a claim of its own: a record that a write
    // dropped meanwhile comes back for no longer than a filled entry lives.
    storeRecord(ctx, r.token, &data, cache::FillLease::Replacing(TokenRecordKey(r.token.AuthToken)));
  }
  if (!failure)
    if (auto st = set.Err(); !st)
      failure = errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan authentication tokens data");
  (void)set.Close();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

namespace {

// The shared lookup behind the three public getters, which differ only in the kind they pass. It
// returns the owning account with the document and does not compare it with the caller's, so that
// decision is left to the caller.
errors::Result<SharedObject> sharedByUUID(sqldb::SQLDB* db, const request::Context& ctx, sqldb::SQLTX* tx,
                                          std::string_view uuid, const SharedKind& kind) {
  auto canonical = ParseUUID(uuid);
  if (!canonical) return std::unexpected(errors::New(errors::ErrInvalidValue, std::string(kind.invalidUUID)));
  sqldb::Query q;
  q.DB = db;
  q.Tx = tx;
  // For a graph this gives "SELECT saved_graphs.graphid::text, saved_graphs.json::text,
  // saved_graphs.account_id FROM saved_graphs WHERE saved_graphs.graphid = $1 LIMIT 1". The UUID
  // itself is bound as a parameter and never becomes part of the text.
  q.SQL = fmt::format("SELECT {0}.{1}::text, {0}.{2}::text, {0}.account_id FROM {0} WHERE {0}.{1} = $1{3} LIMIT 1",
                      kind.table, kind.uuidColumn, kind.documentColumn, kind.extra);
  // The parsed form is bound, not the caller's spelling.
  q.Params = {*canonical};
  q.Count = 1;
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, std::string(kind.invalidQuery)));
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  SharedObject object;
  if (auto st = (*row)->Scan(&object.UUID, &object.JSON, &object.AccountID); !st) {
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, std::string(kind.notFound)));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, std::string(kind.scanFailed)));
  }
  return object;
}

}  // namespace

errors::Result<Dashboard> AuthDB::GetDashboardByUUID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::string_view uuid) {
  // The kind adds the active condition, so an inactive dashboard is reported as not found.
  return sharedByUUID(sql_.get(), ctx, tx, uuid, kDashboardKind);
}

errors::Result<Graph> AuthDB::GetGraphByUUID(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view uuid) {
  return sharedByUUID(sql_.get(), ctx, tx, uuid, kGraphKind);
}

errors::Result<Worksheet> AuthDB::GetWorksheetByUUID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::string_view uuid) {
  return sharedByUUID(sql_.get(), ctx, tx, uuid, kWorksheetKind);
}

}  // namespace dravik::auth::db
