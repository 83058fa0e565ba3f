// The user store as the user service sees it: the operations of the store over the users table,
// their contact methods, external services and account roles. UserDB (user_db.h) is the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"
#include "user/db/contact_info.h"
#include "user/db/user_record.h"

namespace dravik::user {

// A user's roles by account, and the accounts it reaches through implicit access (values 1).
struct UserRoles {
  db::AccountRoles Roles{};
  db::AuthorizedAccounts Authorized{};
};

// One page of the user list and whether more rows follow it.
struct UserList {
  std::vector<db::User> Users{};
  bool More = false;
};

// Every operation runs in the transaction when one is given, else on the store's pool.
class DB {
 public:
  virtual ~DB() = default;
  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  virtual errors::Result<std::int64_t> DeactivateUser(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      std::int32_t id) = 0;
  virtual errors::Result<db::User> GetUserByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) = 0;
  virtual errors::Result<std::vector<db::UserContactInfo>> GetUserContactInfo(const request::Context& ctx,
                                                                              sqldb::SQLTX* tx,
                                                                              std::int32_t userID) = 0;
  // The contact information of each user of a page, outside a transaction, in the users' order.
  // This way asks for one user after another and stops after the first failure; a store may
  // send the statements together instead.
  virtual std::vector<errors::Result<std::vector<db::UserContactInfo>>> GetUsersContactInfo(
      const request::Context& ctx, std::span<const std::int32_t> userIDs);
  virtual errors::Result<UserRoles> GetUserRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::int32_t userID) = 0;
  virtual errors::Result<UserList> GetUsers(const request::Context& ctx, sqldb::SQLTX* tx,
                                            const std::optional<sqldb::QueryRequest>& req) = 0;
  virtual errors::Result<db::User> SaveUser(const request::Context& ctx, sqldb::SQLTX* tx, const db::User& user,
                                            const std::vector<db::UserContactInfo>& contacts) = 0;
};

}  // namespace dravik::user
