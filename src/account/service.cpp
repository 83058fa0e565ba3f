// The account service's construction, its permission rule, cancellation and the host test.
#include <nlohmann/json.hpp>

#include "account/service.h"

#include "account/db/account_db.h"
#include "account/detail/service_helpers.h"
#include "cache/keys.h"
#include "config/keys_server_routes.h"
#include "logger/log.h"
#include "request/accessors.h"

namespace dravik::account {

// Builds the service and decides who may use an account. CheckPermissions is the shared rule:
// IsAccountHost runs it before asking the store, while cancellation skips it and demands the
// super-user together with the full super permission in the request context. Store calls go
// through db_, and their outcomes are logged through log_, which is never left null because the
// constructor puts the null logger in its place. forgetCached does nothing when the service has no
// cache client.
Service::Service(std::shared_ptr<logger::Logger> log, std::shared_ptr<DB> db, std::shared_ptr<Lumbra> idb,
                 std::shared_ptr<cache::MemcacheClient> cache)
    : log_(log ? std::move(log) : logger::NullLog()),
      db_(std::move(db)),
      idb_(std::move(idb)),
      cache_(std::move(cache)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<Lumbra> idb, std::shared_ptr<cache::MemcacheClient> cache) {
  if (!sql) return nullptr;
  if (!log) log = logger::NullLog();
  // The cache and the logger are passed as copies because the service takes the same two objects
  // below; moving them here would leave it without them. The logger is defaulted beforehand so
  // that the store gets a usable one as well.
  auto store = db::NewAccountDB(std::move(sql), cache, log);
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(log), std::make_shared<AccountStore>(std::move(store)), std::move(idb),
                                   std::move(cache));
}

// Tries the token's own bits, then the user's extended permissions, then the user's roles on this
// account, and stops at the first that decides. A store failure is returned as it is, so callers
// can receive something other than a refusal.
errors::Status Service::CheckPermissions(const request::Context& ctx, request::Permissions perm,
                                         std::int32_t accountID, std::int32_t userID) {
  // A token of the account itself is judged by its own bits; a token of another account by the
  // rights of its user.
  if (auto token = request::ContextAuthTokenID(ctx); token && *token != 0) {
    if (auto account = request::ContextAccountID(ctx); account && *account == accountID) {
      // This answer is final: a token of the account that lacks the permission is refused even if
      // its user holds super rights. A token ID of zero counts as no token.
      return request::ContextHasPermissions(ctx, perm);
    }
  }

  auto extended = db_->GetUserExtPerms(ctx, nullptr, userID);
  if (!extended) return std::unexpected(std::move(extended.error()));
  // Every bit of the super mask must be present; sharing some of them is not enough.
  if ((*extended & request::PermSuper) == request::PermSuper) return {};

  auto roles = db_->GetUserAccountRolePerms(ctx, nullptr, accountID, userID);
  if (!roles) return std::unexpected(std::move(roles.error()));
  for (request::Permissions bitmask : *roles) {
    // Holding a role on the account is enough to read, whatever its bits. Without roles the loop
    // does not run and the refusal below follows.
    if (perm == request::PermRead) return {};
    // One role must hold all the requested bits. For a request of 3, roles of 1 and 2 do not add
    // up, while a role of 7 passes.
    if ((bitmask & perm) == perm) return {};
  }

  // Access is already refused here; the switch only picks the message. A combination of bits that
  // equals none of the cases gets the default one.
  switch (perm) {
    case request::PermAdmin:
    case request::PermSuper:
      return std::unexpected(errors::New(errors::ErrForbidden, "unable to complete request without admin permission"));
    case request::PermWrite:
      return std::unexpected(errors::New(errors::ErrForbidden, "unable to complete request without write permission"));
    case request::PermRead:
      return std::unexpected(errors::New(errors::ErrForbidden, "unable to complete request without read permission"));
    default:
      return std::unexpected(errors::New(errors::ErrForbidden, "unknown permission required"));
  }
}

errors::Status Service::DeleteAccount(const request::Context& ctx, std::int32_t accountID) {
  auto userID = detail::CallerID(ctx);
  if (!userID) return std::unexpected(std::move(userID.error()));
  if (*userID != config::SuperUserID()) {
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to delete account: invalid user"));
  }
  // Being the super-user is not enough by itself, since the context of this request must also
  // carry the full permission.
  if (!request::ContextHasPermissions(ctx, request::PermSuper)) {
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to delete account: invalid permissions"));
  }
  const logger::Data data{{"procedure", "DeleteAccount"}, {"account_id", accountID}};
  auto done = db_->DeleteAccount(ctx, nullptr, accountID, std::nullopt, std::nullopt, false);
  if (!done) log_->Write(ctx, logger::LvlError, done.error(), &data, "error deleting account");
  detail::LogProcessed(*log_, ctx, done, data);
  return done;
}

errors::Result<bool> Service::IsAccountHost(const request::Context& ctx, std::int32_t accountID,
                                            std::string_view host) {
  auto userID = detail::CallerID(ctx);
  if (!userID) return std::unexpected(std::move(userID.error()));
  const logger::Data data{{"procedure", "IsAccountHost"}, {"account_id", accountID}, {"host", std::string(host)}};
  if (auto st = CheckPermissions(ctx, request::PermRead, accountID, *userID); !st) {
    log_->Write(ctx, logger::LvlWarn, st.error(), &data, "unable to verify account permissions");
    // Any failure of the check, including one from the store, reaches the caller as this refusal;
    // the real cause is only in the log.
    return std::unexpected(errors::New(errors::ErrForbidden, "account not found"));
  }
  auto found = db_->IsAccountHost(ctx, accountID, host);
  detail::LogProcessed(*log_, ctx, found, data);
  return found;
}

void Service::forgetCached(const request::Context& ctx, const db::Account& account, std::int32_t userID) {
  if (!cache_) return;
  std::vector<std::string> keys;
  // Zero IDs and an absent or empty URL name mean that part was not written, so no key is built
  // for it. The account can be cached under its ID and under its URL name, hence two keys.
  if (account.AccountID != 0) keys.push_back(cache::KeyAccount(account.AccountID));
  if (account.AccountURL && !account.AccountURL->empty()) keys.push_back(cache::KeyAccountURL(*account.AccountURL));
  if (userID != 0) keys.push_back(cache::KeyUser(userID));
  for (const auto& key : keys) {
    // A failed delete is logged and the loop goes on, so one bad key does not keep the others in
    // the cache.
    if (auto st = cache_->Delete(ctx, key); !st) {
      const logger::Data data{{"key", key}};
      log_->Write(ctx, logger::LvlWarn, st.error(), &data, "unable to delete cache entry of rolled back transaction");
    }
  }
}

}  // namespace dravik::account
