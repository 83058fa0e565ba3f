// The contact group store as the service sees it. ContactGroupDB (db/contact_group_db.h) is the
// store. Every operation takes the request context and, all but BeginTx, an optional transaction
// (the statement runs on the pool without one); statements on an account's rows are limited to the
// account of the request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "contact_group/db/records.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"
#include "sqldb/store_reads.h"

namespace dravik::contact_group {

using GroupPage = sqldb::ListPage<db::ContactGroup>;

class DB {
 public:
  virtual ~DB() = default;

  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  virtual errors::Result<std::int64_t> DeactivateContactGroup(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::int32_t id) = 0;
  virtual errors::Result<std::int64_t> DeactivateEscalations(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::int32_t groupID) = 0;
  virtual errors::Result<std::int64_t> DeactivateExternalContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::int32_t groupID) = 0;
  virtual errors::Result<std::int64_t> DeactivateUserContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::int32_t groupID) = 0;
  // Holds the group's row of the request's account until the transaction ends, before a save or a
  // delete touches any row of the group; gives whether there is one. A store that shares its rows
  // with no one (a fake) holds nothing.
  virtual errors::Result<bool> LockContactGroup(const request::Context&, sqldb::SQLTX*, std::int32_t) { return true; }
  // Found whatever its active flag; "NotFound" "contact group not found" otherwise.
  virtual errors::Result<db::ContactGroup> GetContactGroupByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               std::int32_t id) = 0;
  // The account's active groups only.
  virtual errors::Result<GroupPage> GetContactGroups(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const std::optional<sqldb::QueryRequest>& req) = 0;
  virtual errors::Result<std::vector<db::Escalation>> GetEscalations(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                     std::int32_t groupID) = 0;
  virtual errors::Result<std::vector<db::ExternalContact>> GetExternalContacts(const request::Context& ctx,
                                                                               sqldb::SQLTX* tx,
                                                                               std::int32_t groupID) = 0;
  virtual errors::Result<std::vector<db::UserContact>> GetUserContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                       std::int32_t groupID) = 0;
  virtual errors::Result<db::ContactGroup> SaveContactGroup(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            const db::ContactGroup* group) = 0;
  virtual errors::Result<db::Escalation> SaveEscalation(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        const db::Escalation* escalation) = 0;
  virtual errors::Result<db::ExternalContact> SaveExternalContact(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  const db::ExternalContact* contact) = 0;
  virtual errors::Result<db::UserContact> SaveUserContact(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const db::UserContact* contact) = 0;
  // Succeeds for an active group of the request's account only.
  virtual errors::Status VerifyContactGroup(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) = 0;
  // Whether the user holds a role in the request's account: a group may name only its own
  // account's users as contacts.
  virtual errors::Result<bool> UserInAccount(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t userID) = 0;

  // The rows of one kind beneath a group, stored as the single-row saves above would store them
  // one after another, stopping at the first failure: a row whose identity is stored is made
  // active again, else it is added. A store may write them all at once; these defaults save them
  // row by row. Each row's ContactGroupID is the group's.
  virtual errors::Status SaveExternalContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                              std::vector<db::ExternalContact> rows);
  virtual errors::Status SaveUserContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                          std::vector<db::UserContact> rows);
  virtual errors::Status SaveEscalations(const request::Context& ctx, sqldb::SQLTX* tx,
                                         std::vector<db::Escalation> rows);
};

}  // namespace dravik::contact_group
