/*
 * Carries the account service's calls down to the SQL account store, and holds the fallback body
 * for reading an account's details. Each AccountStore method hands its arguments to the method of
 * the same name on store_ and returns the result untouched, so errors pass through with no logging
 * or wrapping added here. DB::GetAccountDetails is different: it builds its answer from four
 * virtual reads, so it serves an implementation that has no combined read. A unit of work starts
 * with BeginTx, whose handle the caller lends as tx to the calls that belong together; nothing in
 * this layer commits or rolls back.
 */
#include <nlohmann/json.hpp>

#include "account/store.h"

namespace dravik::account {

// The transaction comes back in a unique_ptr, so the caller owns it. AccountStore keeps no record
// of it: a later call joins the transaction only if its raw pointer is passed as tx.
errors::Result<std::unique_ptr<sqldb::SQLTX>> AccountStore::BeginTx(const request::Context& ctx,
                                                                    const sqldb::TxOptions& options) {
  return store_->BeginTx(ctx, options);
}
// With no tx to pass, a caller cannot ask for this count to be taken inside a transaction it has
// open.
errors::Result<std::int32_t> AccountStore::CountAccountHosts(const request::Context& ctx, std::int32_t accountID) {
  return store_->CountAccountHosts(ctx, accountID);
}
// v goes on as a bare pointer and is not tested here, so what a null account means is settled by
// the store.
errors::Result<db::Account> AccountStore::CreateAccount(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        const db::Account* v) {
  return store_->CreateAccount(ctx, tx, v);
}
errors::Result<db::AccountLimits> AccountStore::CreateAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    db::AccountLimits v) {
  // v is already this method's own object, so moving it on spares another copy. It must not be
  // read after this call.
  return store_->CreateAccountLimits(ctx, tx, std::move(v));
}
errors::Status AccountStore::CreateAccountsAuthorizedAccess(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::int32_t accountID, std::int32_t authorizedAccountID) {
  return store_->CreateAccountsAuthorizedAccess(ctx, tx, accountID, authorizedAccountID);
}
errors::Result<db::AuthToken> AccountStore::CreateAuthToken(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            const db::AuthToken* v) {
  return store_->CreateAuthToken(ctx, tx, v);
}
errors::Result<db::User> AccountStore::CreateUser(const request::Context& ctx, sqldb::SQLTX* tx, const db::User& v) {
  return store_->CreateUser(ctx, tx, v);
}
// The id and both optionals travel on together. Nothing is looked up or filled in here, so an
// absent UUID or URL reaches the store as absent, not as an empty text.
errors::Status AccountStore::DeleteAccount(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                           const std::optional<std::string>& accountUUID,
                                           const std::optional<std::string>& accountURL, bool noCache) {
  return store_->DeleteAccount(ctx, tx, id, accountUUID, accountURL, noCache);
}
errors::Result<std::int64_t> AccountStore::DeleteInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::span<const db::Invite> invites) {
  // A span is a pointer and a length, so passing it by value copies no invites. The caller's array
  // has to stay alive until the call returns.
  return store_->DeleteInvites(ctx, tx, invites);
}
errors::Result<std::int64_t> AccountStore::DeleteUserAccountRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::span<const db::UserAccountRole> links) {
  return store_->DeleteUserAccountRoles(ctx, tx, links);
}
// noCache is passed on unread. This layer holds no cache, so the flag can only matter further
// down.
errors::Result<db::Account> AccountStore::GetAccountByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t id,
                                                         const std::optional<std::string>& accountUUID,
                                                         const std::optional<std::string>& accountURL, bool noCache) {
  return store_->GetAccountByID(ctx, tx, id, accountUUID, accountURL, noCache);
}
errors::Result<db::AccountLimits> AccountStore::GetAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t accountID) {
  return store_->GetAccountLimits(ctx, tx, accountID);
}
errors::Result<std::vector<db::Application>> AccountStore::GetApplications(const request::Context& ctx,
                                                                           sqldb::SQLTX* tx, std::int32_t tokenID) {
  return store_->GetApplications(ctx, tx, tokenID);
}
errors::Result<db::AuthToken> AccountStore::GetAuthToken(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::string_view token, bool noCache) {
  return store_->GetAuthToken(ctx, tx, token, noCache);
}
errors::Result<std::vector<db::ContactGroup>> AccountStore::GetContactGroups(const request::Context& ctx,
                                                                             sqldb::SQLTX* tx,
                                                                             std::int32_t accountID) {
  return store_->GetContactGroups(ctx, tx, accountID);
}
errors::Result<std::vector<db::Invite>> AccountStore::GetInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t accountID) {
  return store_->GetInvites(ctx, tx, accountID);
}
errors::Result<std::vector<request::Permissions>> AccountStore::GetUserAccountRolePerms(const request::Context& ctx,
                                                                                        sqldb::SQLTX* tx,
                                                                                        std::int32_t accountID,
                                                                                        std::int32_t userID) {
  return store_->GetUserAccountRolePerms(ctx, tx, accountID, userID);
}
// Goes through the virtual getters, so a derived class's own versions answer. The return type is a
// plain struct with no error of its own: a failure shows only in the part that failed, and the
// caller has to test the parts.
db::AccountDetails DB::GetAccountDetails(const request::Context& ctx, std::int32_t accountID) {
  db::AccountDetails out;
  // With a null transaction in each call, the reads share no transaction, so a write that lands
  // between two of them may show in the later part alone.
  out.ContactGroups = GetContactGroups(ctx, nullptr, accountID);
  // The failed result is already stored in out, so returning now hands its error over. The other
  // three parts keep their starting values and say nothing about the account, which is why a
  // caller should test ContactGroups first.
  if (!out.ContactGroups) return out;
  out.Invites = GetInvites(ctx, nullptr, accountID);
  if (!out.Invites) return out;
  out.Limits = GetAccountLimits(ctx, nullptr, accountID);
  // Runs even when the limits read has just failed, so at this point either of the last two parts
  // can carry an error independently.
  out.Roles = GetUserAccountRoles(ctx, nullptr, accountID);
  return out;
}

// Calls the store's own combined read and not the fallback body above, which leaves the store free
// to choose how the parts are fetched.
db::AccountDetails AccountStore::GetAccountDetails(const request::Context& ctx, std::int32_t accountID) {
  return store_->GetAccountDetails(ctx, accountID);
}

errors::Result<std::vector<db::UserAccountRole>> AccountStore::GetUserAccountRoles(const request::Context& ctx,
                                                                                   sqldb::SQLTX* tx,
                                                                                   std::int32_t accountID) {
  return store_->GetUserAccountRoles(ctx, tx, accountID);
}
errors::Result<db::User> AccountStore::GetUserByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                                   const std::optional<std::string>& email, bool noCache) {
  return store_->GetUserByID(ctx, tx, id, email, noCache);
}
errors::Result<request::Permissions> AccountStore::GetUserExtPerms(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                   std::int32_t userID) {
  return store_->GetUserExtPerms(ctx, tx, userID);
}
errors::Result<db::UserRoles> AccountStore::GetUserRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t userID) {
  return store_->GetUserRoles(ctx, tx, userID);
}
errors::Result<bool> AccountStore::IsAccountHost(const request::Context& ctx, std::int32_t accountID,
                                                 std::string_view host) {
  return store_->IsAccountHost(ctx, accountID, host);
}
errors::Result<std::int64_t> AccountStore::RetireUserAuthTokens(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                std::span<const db::UserAccountRole> links) {
  return store_->RetireUserAuthTokens(ctx, tx, links);
}
errors::Result<db::Account> AccountStore::SaveAccount(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const db::Account* v) {
  return store_->SaveAccount(ctx, tx, v);
}
errors::Result<db::Invite> AccountStore::SaveInvite(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    const db::Invite& v) {
  return store_->SaveInvite(ctx, tx, v);
}
errors::Result<std::vector<db::Invite>> AccountStore::SaveInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::span<const db::Invite* const> invites) {
  return store_->SaveInvites(ctx, tx, invites);
}
errors::Result<db::UserAccountRole> AccountStore::SaveUserAccountRole(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                      const db::UserAccountRole& v) {
  return store_->SaveUserAccountRole(ctx, tx, v);
}
// The whole list goes down in one call, with no loop over SaveUserAccountRole here, so how the
// rows are written and what a failure midway leaves behind are decided by the store.
errors::Result<std::vector<db::UserAccountRole>> AccountStore::SaveUserAccountRoles(
    const request::Context& ctx, sqldb::SQLTX* tx, std::span<const db::UserAccountRole* const> links) {
  return store_->SaveUserAccountRoles(ctx, tx, links);
}

}  // namespace dravik::account
