// API tokens: the lookup through the shared cache record, the account token of a user and role,
// a token's applications, and the write that account creation uses.
#include <nlohmann/json.hpp>

#include "account/db/account_db.h"
#include "account/db/detail/checks.h"
#include "account/db/detail/statements.h"
#include "account/db/detail/wrap.h"
#include "cache/keys.h"
#include "config/keys_sql.h"
#include "json/json.h"
#include "toolkit/uuid.h"

namespace dravik::account::db {
namespace {

using detail::wrap;

// Looks up API tokens and writes them. A lookup by text tries the cache, then the database, checks
// the user unless the token is account-level, attaches the applications and fills the cache. A
// write settles which token it means, upserts it by its text, drops the cached record and returns
// the result of a fresh lookup, so the drop has to come before that read. Cache failures are
// logged and do not fail the call. Both database reads share one step that attaches the role and
// stamps the record's version.
std::unexpected<errors::Error> invalidToken() {
  return std::unexpected(errors::New(errors::ErrUnauthorized, "invalid authentication token"));
}

// The selected columns must keep the order of the Scan in GetAuthToken. Roles are joined from the
// left so that a token without a role is still found, with its role name and bitmask NULL. The
// status conditions make a token of an inactive account look the same as an unknown one.
constexpr std::string_view kTokenByText =
    "SELECT api_auth_tokens.auth_token_id, api_auth_tokens.auth_token::text, api_auth_tokens.account_id, "
    "api_auth_tokens.role_id, roles.role_name, roles.permission_bitmask, api_auth_tokens.status, "
    "api_auth_tokens.user_id, EXTRACT(EPOCH FROM users.confirmed_on)::bigint AS confirmed_on, users.active, "
    "api_auth_tokens.salt, api_auth_tokens.is_account_token "
    "FROM api_auth_tokens JOIN accounts USING (account_id) JOIN users USING (user_id) "
    "LEFT JOIN roles ON roles.role_id = api_auth_tokens.role_id "
    "WHERE accounts.status = 'active' AND api_auth_tokens.status = 'active' AND api_auth_tokens.auth_token = $1 "
    "LIMIT 1";

// The columns follow the Scan in GetAuthTokenByUserRole. Neither the account's status nor the user
// is looked at here, unlike in the lookup by text.
constexpr std::string_view kAccountTokenByUserRole =
    "SELECT api_auth_tokens.auth_token_id, api_auth_tokens.auth_token::text, api_auth_tokens.account_id, "
    "api_auth_tokens.role_id, roles.role_name, roles.permission_bitmask, api_auth_tokens.status, "
    "api_auth_tokens.user_id, api_auth_tokens.salt, api_auth_tokens.is_account_token "
    "FROM api_auth_tokens JOIN roles ON roles.role_id = api_auth_tokens.role_id "
    "WHERE api_auth_tokens.status = 'active' AND api_auth_tokens.is_account_token = true "
    "AND api_auth_tokens.user_id = $1 AND api_auth_tokens.role_id = $2 AND api_auth_tokens.account_id = $3 LIMIT 1";

// The one-field table of the token write: the builder returns the new row's id.
const sqldb::Field kTokenWriteFields[] = {
    {.Name = "auth_token_id", .Table = "api_auth_tokens", .CID = "/api_auth_token/", .Alias = "_cid",
     .Type = sqldb::FieldInt},
};

// The columns both token reads share, the role attached when the token has one.
struct TokenColumns {
  // These three can be NULL in the row, so they are scanned here first and moved into the record
  // by fill.
  std::optional<std::string> roleName;
  std::optional<std::int64_t> bitmask;
  std::optional<bool> isAccountToken;

  // Call this after a successful Scan, since it relies on the role id already being in the record.
  // A NULL bitmask leaves the permissions unset, which is not the same as a bitmask of 0.
  void fill(AuthToken& t) const {
    if (isAccountToken) t.IsAccountToken = RawJSON::Bool(*isAccountToken);
    if (t.RoleID) {
      Role role;
      role.RoleID = *t.RoleID;
      role.RoleName = roleName;
      if (bitmask) role.Permissions = static_cast<std::uint32_t>(*bitmask);
      t.Role = std::move(role);
    }
    // The row has no version of its own; the current one is stamped on so that a cached copy can
    // later be told from one in an older form.
    t.Version = AuthTokenVersion;
  }
};

// The record as the logs may show it: never the token's text or salt.
json::Value loggable(AuthToken t) {
  // The record came in by value, so clearing it does not touch the caller's token.
  t.AuthToken.clear();
  t.Salt.reset();
  // Encoding and parsing again gives the log a structured value; if the text cannot be read back,
  // the log shows null.
  auto parsed = json::ReadAll(auth::db::EncodeTokenRecord(t, auth::db::AccountStoreForm));
  return parsed ? *parsed : json::Value();
}

}  // namespace

std::optional<std::string> AccountTokenColumnValue(const std::optional<RawJSON>& flag) {
  if (!flag) return std::nullopt;
  auto parsed = json::ReadAll(flag->Text);
  // Text that is not valid JSON is passed to the column as it stands.
  if (!parsed) return flag->Text;
  if (parsed->is_null()) return std::nullopt;
  // The quotes of the JSON text must not reach the column: "t" in quotes goes in as the bare
  // letter t, while true goes in as true.
  if (parsed->is_string()) return parsed->get<std::string>();
  return flag->Text;
}

errors::Result<AuthToken> AccountDB::GetAuthToken(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  std::string_view token, bool noCache) {
  // Malformed text is turned away before it can become a cache key or reach the database.
  if (auto parsed = toolkit::ParseUUID(token); !parsed) {
    log_->Writef(ctx, logger::LvlWarn, logger::PlainError{parsed.error().message}, nullptr,
                 "invalid authentication token format");
    return invalidToken();
  }
  const bool useCache = cache_ && config::CacheAuthTokens() && !noCache;
  const std::string key = cache::KeyAuthToken(token);
  cache::FillLease lease;
  if (useCache) {
    // Stays 0 when the cache has no entry or cannot be read. Otherwise it takes the id of an entry
    // that was found but cannot be used, and the lease is asked for with it.
    std::uint64_t unusable = 0;
    auto item = cache_->Get(ctx, key);
    if (!item) {
      if (!item.error().Is(errors::ErrNotFound)) {
        log_->Writef(ctx, logger::LvlError, item.error(), nullptr, "unable to get cached api auth token");
      }
    } else {
      auto decoded = auth::db::DecodeTokenRecord(item->Value);
      // A decoding error alone does not reject the entry: it is logged, and the check of the
      // record that came out decides.
      if (decoded.Error) {
        log_->Writef(ctx, logger::LvlError, logger::PlainError{*decoded.Error}, nullptr,
                     "unable to decode cached api auth token");
      }
      if (auth::db::ValidTokenRecord(decoded.Record)) return std::move(decoded.Record);
      unusable = item->casid;
    }
    // Claimed before the token is read: a write that drops the record meanwhile ends the claim.
    lease = cache_->Lease(ctx, key, unusable);
  }

  auto q = detail::Complete(db_.get(), tx, std::string(kTokenByText), detail::Args(std::string(token)));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrDatabase, "unable to scan authentication token data");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  AuthToken t;
  TokenColumns extra;
  std::optional<std::int64_t> confirmedOn;
  std::optional<bool> active;
  auto st = (*row)->Scan(&t.AuthTokenID, &t.AuthToken, &t.AccountID, &t.RoleID, &extra.roleName, &extra.bitmask,
                         &t.Status, &t.UserID, &confirmedOn, &active, &t.Salt, &extra.isAccountToken);
  if (!st) {
    // One answer covers an unknown token, an inactive one and one of an inactive account, because
    // the query filters them all out.
    if (sqldb::IsNoRows(st.error())) {
      log_->Writef(ctx, logger::LvlWarn, {}, nullptr, "invalid authentication token used");
      return invalidToken();
    }
    // The database's text quotes the token, so it is neither logged nor passed on.
    if (detail::ErrorTextHas(st.error(), "invalid input syntax for uuid") ||
        detail::ErrorTextHas(st.error(), "invalid input syntax for type uuid")) {
      log_->Writef(ctx, logger::LvlWarn, {}, nullptr, "invalid authentication token format");
      return invalidToken();
    }
    return wrap(st.error(), errors::ErrDatabase, "unable to scan authentication token data");
  }
  // The flag checked next is set by this call, so the order matters: before it, every token would
  // be checked as a user's own.
  extra.fill(t);
  // An account-level token works without regard to its user's state. For the others a NULL in the
  // active column counts as not active, and for the confirmation time only its presence matters.
  if (!IsAccountTokenFlag(t.IsAccountToken)) {
    if (!active.value_or(false)) {
      log_->Writef(ctx, logger::LvlWarn, {}, nullptr, "invalid authentication token: user not active");
      return std::unexpected(errors::New(errors::ErrUnauthorized, "user not active"));
    }
    if (!confirmedOn) {
      log_->Writef(ctx, logger::LvlWarn, {}, nullptr, "invalid authentication token: user not confirmed");
      return std::unexpected(errors::New(errors::ErrUnauthorized, "user not confirmed"));
    }
  }
  // A failed read costs only the application list; the token is still returned.
  if (auto apps = GetApplications(ctx, tx, t.AuthTokenID); !apps) {
    log_->Writef(ctx, logger::LvlWarn, apps.error(), nullptr, "unable to get api auth token applications data");
  } else {
    for (const auto& app : *apps) t.Apps[app.AppName] = "allow";
  }
  // Tokens refused above have already returned, so no refusal is cached. The lease taken before
  // the database read goes along with the record, which ties this fill to that earlier claim.
  if (useCache) {
    cache::Item item{.Key = key,
                     .Value = auth::db::EncodeTokenRecord(t, auth::db::AccountStoreForm),
                     .Expiration = config::CacheAuthTokenExpiration()};
    if (auto set = cache_->Fill(ctx, item, lease); !set) {
      log_->Writef(ctx, logger::LvlWarn, set.error(), nullptr, "unable to store api auth token in cache");
    }
  }
  return t;
}

// Reads the database each time and leaves the applications out. A missing token comes back as not
// found and not as unauthorized, which CreateAuthToken relies on to tell "make a new one" from a
// real failure.
errors::Result<AuthToken> AccountDB::GetAuthTokenByUserRole(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::int32_t userID, std::int32_t roleID,
                                                            std::int32_t accountID) {
  auto q = detail::Complete(db_.get(), tx, std::string(kAccountTokenByUserRole),
                            detail::Args(userID, roleID, accountID));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrDatabase, "unable to scan authentication token row");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  AuthToken t;
  TokenColumns extra;
  auto st = (*row)->Scan(&t.AuthTokenID, &t.AuthToken, &t.AccountID, &t.RoleID, &extra.roleName, &extra.bitmask,
                         &t.Status, &t.UserID, &t.Salt, &extra.isAccountToken);
  if (!st) {
    if (sqldb::IsNoRows(st.error())) {
      return std::unexpected(errors::New(errors::ErrNotFound, "authentication token not found"));
    }
    return wrap(st.error(), errors::ErrDatabase, "unable to scan authentication token row");
  }
  extra.fill(t);
  return t;
}

errors::Result<std::vector<Application>> AccountDB::GetApplications(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    std::int32_t tokenID) {
  auto q = detail::Built(db_.get(), tx,
                         "SELECT api_applications.app_name FROM api_applications "
                         "WHERE api_applications.auth_token_id = $1",
                         detail::Args(tokenID));
  auto rows = q.QueryRows(ctx);
  if (!rows) return wrap(rows.error(), errors::ErrDatabase, "unable to query api applications data");
  std::vector<Application> out;
  while (true) {
    // The context is checked before each row, so a cancelled request does not work through the
    // rest of a long result.
    if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
    if (!(*rows)->Next()) break;
    Application app;
    if (auto st = (*rows)->Scan(&app.AppName); !st) {
      return wrap(st.error(), errors::ErrDatabase, "unable to scan api application data");
    }
    out.push_back(std::move(app));
  }
  // Next returns false at the end of the rows and also when reading breaks off; only this check
  // keeps a partial list from passing as complete. A token without applications gives an empty
  // list.
  if (auto st = (*rows)->Err(); !st) return wrap(st.error(), errors::ErrDatabase, "unable to retrieve api applications data");
  return out;
}

errors::Result<AuthToken> AccountDB::CreateAuthToken(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const AuthToken* given) {
  if (given == nullptr) return invalidToken();
  AuthToken v = *given;
  AuthToken r;
  // A token given by its text must already exist and pass the full lookup, read past the cache; an
  // unknown text is refused and not created.
  if (!v.AuthToken.empty()) {
    auto found = GetAuthToken(ctx, tx, v.AuthToken, true);
    if (!found) return std::unexpected(std::move(found.error()));
    r = std::move(*found);
  } else if (v.RoleID && v.IsAccountToken) {
    auto found = GetAuthTokenByUserRole(ctx, tx, v.UserID, *v.RoleID, v.AccountID);
    if (found) {
      r = std::move(*found);
      // Taking over the found text makes the insert below conflict with that row and update it, so
      // the same user and role do not gain a second token.
      v.AuthToken = r.AuthToken;
      v.IsAccountToken = r.IsAccountToken;
      if (v.Status.empty()) v.Status = r.Status;
    } else if (!found.error().Is(errors::ErrNotFound)) {
      return std::unexpected(std::move(found.error()));
    }
  }
  // Reached without a text only when none was given and no token was found to reuse.
  if (v.AuthToken.empty()) {
    v.AuthToken = toolkit::NewUUID();
  }
  // Role and salt fall back from the given record to the found one, then to 0 and an empty text.
  // Presence decides, so a salt given as empty text replaces the stored one.
  std::int32_t roleID = v.RoleID ? *v.RoleID : (r.RoleID ? *r.RoleID : 0);
  std::string salt = v.Salt ? *v.Salt : (r.Salt ? *r.Salt : std::string());

  auto q = detail::Built(db_.get(), tx,
                         "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, salt, "
                         "is_account_token) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (auth_token) DO UPDATE SET "
                         "account_id = EXCLUDED.account_id, role_id = EXCLUDED.role_id, status = EXCLUDED.status, "
                         "user_id = EXCLUDED.user_id, salt = EXCLUDED.salt, "
                         "is_account_token = EXCLUDED.is_account_token",
                         detail::Args(v.AuthToken, v.AccountID, roleID, v.Status, v.UserID, salt,
                                      AccountTokenColumnValue(v.IsAccountToken)),
                         sqldb::QueryInsert, kTokenWriteFields);
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrDatabase, "unable to scan insert auth_token result");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int32_t id = 0;
  if (auto st = (*row)->Scan(&id); !st) {
    return wrap(st.error(), errors::ErrDatabase, "unable to scan insert auth_token result");
  }
  if (cache_) {
    // Without this drop, the lookup at the end could answer from the cache with the record as it
    // was before the write.
    if (auto st = cache_->Delete(ctx, cache::KeyAuthToken(v.AuthToken)); !st) {
      logger::Data data{{"procedure", "CreateAuthToken"}, {"auth_token", loggable(r)}};
      log_->Writef(ctx, logger::LvlWarn, st.error(), &data, "unable to invalidate auth token cache");
    }
  }
  // The read applies the lookup's usual filters and user checks, so the row can be written and the
  // call still answer unauthorized, for example when the user is not confirmed.
  return GetAuthToken(ctx, tx, v.AuthToken, false);
}

}  // namespace dravik::account::db
