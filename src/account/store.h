// The account store as the account service sees it, and the store over the SQL handle behind that
// view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/db/account_db.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::account {

// Every operation that takes a transaction runs in it when one is given, else on the store's own
// connection.
class DB {
 public:
  // Virtual so that deleting an implementation through a DB pointer also runs the derived
  // destructor, which in AccountStore releases its share of the store.
  virtual ~DB() = default;
  // The caller keeps the returned unique_ptr and passes its get() as tx to the other operations.
  // Those take a plain pointer and so do not take ownership; the unique_ptr must outlive every
  // call that uses it.
  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  // The count arrives inside a Result, so zero hosts and a failed read are different outcomes:
  // test the Result before using the number.
  virtual errors::Result<std::int32_t> CountAccountHosts(const request::Context& ctx, std::int32_t accountID) = 0;
  // The input is const, so anything the store adds to the account can be seen only in the returned
  // Account. Carry on with that one after a successful call, not with v.
  virtual errors::Result<db::Account> CreateAccount(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    const db::Account* v) = 0;
  // Taken by value, unlike the other create operations: a caller that has finished with its limits
  // can move them in, and one that still needs them passes a copy.
  virtual errors::Result<db::AccountLimits> CreateAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                db::AccountLimits v) = 0;
  // Both ids are plain 32-bit integers, so swapping them still compiles. The account comes first
  // and the authorized account second.
  virtual errors::Status CreateAccountsAuthorizedAccess(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t accountID, std::int32_t authorizedAccountID) = 0;
  virtual errors::Result<db::AuthToken> CreateAuthToken(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        const db::AuthToken* v) = 0;
  // Takes a reference where CreateAccount and CreateAuthToken take a pointer, so there is always a
  // user to create and no null case for an implementation to handle.
  virtual errors::Result<db::User> CreateUser(const request::Context& ctx, sqldb::SQLTX* tx, const db::User& v) = 0;
  // The two optionals have no default arguments, so a caller that knows only the id passes
  // std::nullopt for both. An empty string is a present value and not the same as std::nullopt.
  virtual errors::Status DeleteAccount(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                       const std::optional<std::string>& accountUUID,
                                       const std::optional<std::string>& accountURL, bool noCache) = 0;
  // Takes the invites themselves in one contiguous run, so the vector held by a successful
  // GetInvites can be passed as it is. SaveInvites differs: it wants pointers.
  virtual errors::Result<std::int64_t> DeleteInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::span<const db::Invite> invites) = 0;
  // Accepts the same element type that GetUserAccountRoles returns, so links that were read can be
  // handed straight back for removal.
  virtual errors::Result<std::int64_t> DeleteUserAccountRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::span<const db::UserAccountRole> links) = 0;
  // The parameters match DeleteAccount one for one. Keep the UUID before the URL: both are
  // optional strings, and the compiler will not notice an exchange.
  virtual errors::Result<db::Account> GetAccountByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                                     const std::optional<std::string>& accountUUID,
                                                     const std::optional<std::string>& accountURL, bool noCache) = 0;
  virtual errors::Result<db::AccountLimits> GetAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::int32_t accountID) = 0;
  // Keyed by a token's id and not by an account's. Both are std::int32_t, so passing an account id
  // by mistake compiles and asks about the wrong thing.
  virtual errors::Result<std::vector<db::Application>> GetApplications(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                       std::int32_t tokenID) = 0;
  // The token is a view, so its text must outlive the call. An implementation that wants to keep
  // it afterwards has to make its own copy.
  virtual errors::Result<db::AuthToken> GetAuthToken(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::string_view token, bool noCache) = 0;
  virtual errors::Result<std::vector<db::ContactGroup>> GetContactGroups(const request::Context& ctx,
                                                                         sqldb::SQLTX* tx, std::int32_t accountID) = 0;
  virtual errors::Result<std::vector<db::Invite>> GetInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::int32_t accountID) = 0;
  // Gives a list of permission sets for one user within one account, with the account id first.
  // GetUserExtPerms, by contrast, takes the user alone and gives a single set.
  virtual errors::Result<std::vector<request::Permissions>> GetUserAccountRolePerms(const request::Context& ctx,
                                                                                    sqldb::SQLTX* tx,
                                                                                    std::int32_t accountID,
                                                                                    std::int32_t userID) = 0;
  // A successful Result can hold an empty vector, so finding no links and failing to read them
  // must be told apart by testing the Result first.
  virtual errors::Result<std::vector<db::UserAccountRole>> GetUserAccountRoles(const request::Context& ctx,
                                                                               sqldb::SQLTX* tx,
                                                                               std::int32_t accountID) = 0;
  // The four parts of an account read outside a transaction. This way asks them one by one and
  // stops at a failed contact group or invite read; a store may send them together instead.
  virtual db::AccountDetails GetAccountDetails(const request::Context& ctx, std::int32_t accountID);
  // The email sits beside the id as an optional, so a caller without one passes std::nullopt. The
  // flag at the end has no default and must be chosen at each call.
  virtual errors::Result<db::User> GetUserByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                               const std::optional<std::string>& email, bool noCache) = 0;
  virtual errors::Result<request::Permissions> GetUserExtPerms(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               std::int32_t userID) = 0;
  virtual errors::Result<db::UserRoles> GetUserRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t userID) = 0;
  // There are two layers of truth here. When the read succeeds and the answer is no, the Result
  // holds false, yet testing the Result itself gives true. Check the Result for an error first,
  // then dereference it for the answer.
  virtual errors::Result<bool> IsAccountHost(const request::Context& ctx, std::int32_t accountID,
                                             std::string_view host) = 0;
  // Takes user and account links, not token values, in the same form as DeleteUserAccountRoles, so
  // one list can serve both calls. Pass both the same tx if they must take effect together.
  virtual errors::Result<std::int64_t> RetireUserAuthTokens(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::span<const db::UserAccountRole> links) = 0;
  virtual errors::Result<db::Account> SaveAccount(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  const db::Account* v) = 0;
  // The reference is const, so the invite passed in stays as it was and the stored form comes back
  // in the Result.
  virtual errors::Result<db::Invite> SaveInvite(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const db::Invite& v) = 0;
  // The span holds pointers, so a vector of invites does not convert to it: build an array of
  // addresses first. That array and the invites it points to must both stay alive for the whole
  // call.
  virtual errors::Result<std::vector<db::Invite>> SaveInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::span<const db::Invite* const> invites) = 0;
  virtual errors::Result<db::UserAccountRole> SaveUserAccountRole(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  const db::UserAccountRole& v) = 0;
  // As with SaveInvites, the elements are pointers, which lets a caller save links scattered over
  // several containers without copying them into one.
  virtual errors::Result<std::vector<db::UserAccountRole>> SaveUserAccountRoles(
      const request::Context& ctx, sqldb::SQLTX* tx, std::span<const db::UserAccountRole* const> links) = 0;
};

// The account store behind the service's view: each operation passes straight on.
class AccountStore : public DB {
 public:
  // Taking the pointer by value and moving it means a caller's copy costs one reference count
  // change and a moved-in pointer costs none. The store must not be null, since the methods
  // dereference it without a test.
  explicit AccountStore(std::shared_ptr<db::AccountDB> store) : store_(std::move(store)) {}

  // These overrides repeat the interface's signatures. A change to one has to be made in DB, here
  // and in the definition; override turns a mismatch into a compile error instead of a separate,
  // unused method.
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  errors::Result<std::int32_t> CountAccountHosts(const request::Context& ctx, std::int32_t accountID) override;
  errors::Result<db::Account> CreateAccount(const request::Context& ctx, sqldb::SQLTX* tx,
                                            const db::Account* v) override;
  errors::Result<db::AccountLimits> CreateAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        db::AccountLimits v) override;
  errors::Status CreateAccountsAuthorizedAccess(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t accountID,
                                                std::int32_t authorizedAccountID) override;
  errors::Result<db::AuthToken> CreateAuthToken(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const db::AuthToken* v) override;
  errors::Result<db::User> CreateUser(const request::Context& ctx, sqldb::SQLTX* tx, const db::User& v) override;
  errors::Status DeleteAccount(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                               const std::optional<std::string>& accountUUID,
                               const std::optional<std::string>& accountURL, bool noCache) override;
  errors::Result<std::int64_t> DeleteInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                             std::span<const db::Invite> invites) override;
  errors::Result<std::int64_t> DeleteUserAccountRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      std::span<const db::UserAccountRole> links) override;
  errors::Result<db::Account> GetAccountByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                             const std::optional<std::string>& accountUUID,
                                             const std::optional<std::string>& accountURL, bool noCache) override;
  errors::Result<db::AccountLimits> GetAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t accountID) override;
  errors::Result<std::vector<db::Application>> GetApplications(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               std::int32_t tokenID) override;
  errors::Result<db::AuthToken> GetAuthToken(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view token,
                                             bool noCache) override;
  errors::Result<std::vector<db::ContactGroup>> GetContactGroups(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t accountID) override;
  errors::Result<std::vector<db::Invite>> GetInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t accountID) override;
  errors::Result<std::vector<request::Permissions>> GetUserAccountRolePerms(const request::Context& ctx,
                                                                            sqldb::SQLTX* tx, std::int32_t accountID,
                                                                            std::int32_t userID) override;
  errors::Result<std::vector<db::UserAccountRole>> GetUserAccountRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                       std::int32_t accountID) override;
  // The one override that the compiler would not demand, because DB supplies a body. Without it
  // AccountStore would still build, but would make the separate reads instead of using the store's
  // combined one.
  db::AccountDetails GetAccountDetails(const request::Context& ctx, std::int32_t accountID) override;
  errors::Result<db::User> GetUserByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                       const std::optional<std::string>& email, bool noCache) override;
  errors::Result<request::Permissions> GetUserExtPerms(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       std::int32_t userID) override;
  errors::Result<db::UserRoles> GetUserRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                             std::int32_t userID) override;
  errors::Result<bool> IsAccountHost(const request::Context& ctx, std::int32_t accountID,
                                     std::string_view host) override;
  errors::Result<std::int64_t> RetireUserAuthTokens(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    std::span<const db::UserAccountRole> links) override;
  errors::Result<db::Account> SaveAccount(const request::Context& ctx, sqldb::SQLTX* tx, const db::Account* v) override;
  errors::Result<db::Invite> SaveInvite(const request::Context& ctx, sqldb::SQLTX* tx, const db::Invite& v) override;
  errors::Result<std::vector<db::Invite>> SaveInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      std::span<const db::Invite* const> invites) override;
  errors::Result<db::UserAccountRole> SaveUserAccountRole(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const db::UserAccountRole& v) override;
  errors::Result<std::vector<db::UserAccountRole>> SaveUserAccountRoles(
      const request::Context& ctx, sqldb::SQLTX* tx, std::span<const db::UserAccountRole* const> links) override;

 private:
  // Shared ownership keeps the store alive as long as this object exists, even if its creator lets
  // go. It is set once in the constructor and no method here replaces it.
  std::shared_ptr<db::AccountDB> store_;
};

}  // namespace dravik::account
