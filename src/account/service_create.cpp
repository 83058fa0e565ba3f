// An account creation by the super-user: the account, its own user, its limits, its access links
// and its API token, all in one transaction.
#include <nlohmann/json.hpp>

#include "account/detail/service_helpers.h"
#include "account/service.h"
#include "config/keys_account.h"
#include "config/keys_auth.h"
#include "config/keys_server_routes.h"
#include "config/keys_service.h"
#include "sqldb/tx_guard.h"

namespace dravik::account {
namespace {

// Creates an account in dependent steps that succeed or fail together. CreateAccount admits the
// caller, converts the request, opens the transaction and passes it to createInTransaction, which
// does the writing and records its progress in Created. That record serves both outcomes: on
// success it supplies the answer and the token, on failure it tells forgetCached which entries to
// drop. The steps must keep their order, because later rows carry the IDs of the stored account
// and its user.
constexpr std::int32_t kAccountTokenRoleID = 1;

// Used only to enrich an error log, so it must not fail itself: an encoding error gives a null
// value, and parsing runs with exceptions turned off.
json::Value storedForLog(const db::Account& account) {
  auto text = db::EncodeAccount(account);
  if (!text) return json::Value();
  return json::Value::parse(*text, nullptr, false);
}

}  // namespace

errors::Result<Account> Service::CreateAccount(const request::Context& ctx, const Account* v) {
  if (v == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid account: null"));
  auto userID = detail::CallerID(ctx);
  if (!userID) return std::unexpected(std::move(userID.error()));
  if (*userID != config::SuperUserID()) {
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to create account: invalid user"));
  }
  if (!request::ContextHasPermissions(ctx, request::PermSuper)) {
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to create account: invalid permissions"));
  }
  const logger::Data data{{"procedure", "CreateAccount"}, {"account", v->ToJSON()}};

  // The work sits in a lambda so that each of its exits, early or late, passes through the single
  // LogProcessed call below.
  auto result = [&]() -> errors::Result<Account> {
    auto mapped = accountToDB(*v);
    if (!mapped) return std::unexpected(std::move(mapped.error()));

    auto began = db_->BeginTx(ctx, {});
    if (!began) {
      log_->Write(ctx, logger::LvlError, began.error(), &data, "unable to begin database transaction");
      return std::unexpected(std::move(began.error()));
    }
    sqldb::TxGuard guard(std::move(*began));
    Created created;
    auto done = createInTransaction(ctx, guard.Tx(), *mapped, *v, data, created);
    if (!done) {
      // The transaction is closed before the cache entries go, so they are not dropped while it is
      // still open. A failure to close is only logged; the caller gets the error of the step that
      // failed.
      if (auto st = guard.Close(done); !st) {
        log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close database transaction");
      }
      forgetCached(ctx, created.Stored, created.UserID);
      return std::unexpected(std::move(done.error()));
    }
    // The null argument marks success. The close can still fail, and then the account must not be
    // reported as created, so this path cleans the cache and returns the error too.
    if (auto st = guard.Close(nullptr); !st) {
      log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
      forgetCached(ctx, created.Stored, created.UserID);
      return std::unexpected(std::move(st.error()));
    }
    Account out = accountFromDB(created.Stored);
    // The token is not part of the stored account, so it is added to the answer separately.
    out.AuthToken = std::move(created.Token);
    return out;
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Status Service::createInTransaction(const request::Context& ctx, sqldb::SQLTX* tx, const db::Account& mapped,
                                            const Account& v, const logger::Data& data, Created& created) {
  auto account = db_->CreateAccount(ctx, tx, &mapped);
  if (!account) {
    log_->Write(ctx, logger::LvlError, account.error(), &data, "unable to create account");
    return std::unexpected(std::move(account.error()));
  }
  // Recorded at once, not at the end, so that a failure in a later step still leaves CreateAccount
  // the ID and URL name whose cache entries must go. It is a copy because the steps below keep
  // using the account.
  created.Stored = *account;

  db::User wanted;
  wanted.Firstname = "Account";
  wanted.Lastname = "User";
  // Built from the stored URL name, which is why the account is written before its user: the name
  // "acme" gives the mailbox account-user at acme, a dot and the configured mail domain.
  wanted.Email = "account-user@" + account->AccountURL.value_or("") + "." + config::AccountUserMailDomain();
  wanted.Password = config::AccountUserPassword();
  wanted.Active = 1;
  wanted.IsAccountUser = 1;
  auto user = db_->CreateUser(ctx, tx, wanted);
  if (!user) {
    log_->Write(ctx, logger::LvlError, user.error(), &data, "unable to create account user");
    return std::unexpected(std::move(user.error()));
  }
  created.UserID = user->UserID;

  db::AccountLimits limits;
  limits.AccountID = account->AccountID;
  // The configured default applies only when the request has no limit; an explicit 0 is kept as 0.
  limits.MetricLimit = v.MetricLimit.value_or(config::ServiceDefaultMetricLimit());
  if (auto done = db_->CreateAccountLimits(ctx, tx, limits); !done) {
    log_->Write(ctx, logger::LvlError, done.error(), &data, "unable to create account limits");
    return std::unexpected(std::move(done.error()));
  }

  // One link is written per configured account. The first failure ends the whole creation, and its
  // log entry names the account that could not be linked.
  for (std::int32_t authorized : config::AccountDefaultAuthorizedAccountList()) {
    if (auto done = db_->CreateAccountsAuthorizedAccess(ctx, tx, account->AccountID, authorized); !done) {
      logger::Data fields = data;
      fields["account_id"] = account->AccountID;
      fields["authorized_account_id"] = authorized;
      log_->Write(ctx, logger::LvlError, done.error(), &fields, "unable to create account authorized access");
      return std::unexpected(std::move(done.error()));
    }
  }

  db::AuthToken token;
  token.AccountID = account->AccountID;
  token.Status = "active";
  token.UserID = user->UserID;
  token.IsAccountToken = db::RawJSON::Int(1);
  token.RoleID = kAccountTokenRoleID;
  auto issued = db_->CreateAuthToken(ctx, tx, &token);
  if (!issued) {
    log_->Write(ctx, logger::LvlError, issued.error(), &data, "unable to create account API token");
    return std::unexpected(std::move(issued.error()));
  }

  // The owner and the three contacts could not be set in the first write because the user did not
  // exist yet, so the account is saved a second time with the new user's ID in all four fields.
  db::Account updating = *account;
  updating.AccountOwner = user->UserID;
  updating.TechnicalContact = user->UserID;
  updating.AdministrativeContact = user->UserID;
  updating.BillingContact = user->UserID;
  auto saved = db_->SaveAccount(ctx, tx, &updating);
  if (!saved) {
    logger::Data fields = data;
    fields["updating account"] = storedForLog(updating);
    log_->Write(ctx, logger::LvlError, saved.error(), &fields, "unable to update new account users");
    return std::unexpected(std::move(saved.error()));
  }
  // Replaces the first version, so the answer shows the owner and contacts. The token is handed
  // over only here, after the last write has succeeded.
  created.Stored = std::move(*saved);
  created.Token = issued->AuthToken;
  return {};
}

}  // namespace dravik::account
