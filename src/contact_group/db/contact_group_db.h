// The store of contact groups (contact_groups) and of the contacts and escalations beneath each
// group (contact_group_custom_contacts, contact_group_users, contact_group_escalations). It keeps
// nothing but its SQL handle.
#pragma once

#include <memory>
#include <span>

#include "contact_group/store.h"
#include "sqldb/field.h"
#include "sqldb/sqldb.h"

namespace dravik::contact_group::db {

// The fields a group list may search, filter and order on.
std::span<const sqldb::Field> contactGroupSearchFields();

// Database side of the contact group store. Methods take the caller's transaction and report
// failures in their result; the single-row saves return the row as the database wrote it, so
// callers see the stored values and not merely their own input.
class ContactGroupDB final : public contact_group::DB {
 public:
  // Use NewContactGroupDB.
  explicit ContactGroupDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}

  // The caller owns the returned transaction and passes its raw pointer to the other methods.
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  errors::Result<std::int64_t> DeactivateContactGroup(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      std::int32_t id) override;
  // The three methods that deactivate the rows beneath a group share deactivateRows. They keep the
  // rows and only clear the active flag, so a later save can revive them. A group of another
  // account matches nothing.
  errors::Result<std::int64_t> DeactivateEscalations(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t groupID) override;
  errors::Result<std::int64_t> DeactivateExternalContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          std::int32_t groupID) override;
  errors::Result<std::int64_t> DeactivateUserContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      std::int32_t groupID) override;
  errors::Result<bool> LockContactGroup(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) override;
  errors::Result<ContactGroup> GetContactGroupByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::int32_t id) override;
  errors::Result<GroupPage> GetContactGroups(const request::Context& ctx, sqldb::SQLTX* tx,
                                             const std::optional<sqldb::QueryRequest>& req) override;
  // Lists active rows only, in no promised order; callers place an escalation by its Priority, not
  // by its position.
  errors::Result<std::vector<Escalation>> GetEscalations(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t groupID) override;
  // Active rows only. The row id comes with each contact and is what SaveExternalContact uses to
  // tell a stored row from a new one.
  errors::Result<std::vector<ExternalContact>> GetExternalContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                   std::int32_t groupID) override;
  // The contact information is joined in from the user's own data, since the membership row holds
  // just the user and the method.
  errors::Result<std::vector<UserContact>> GetUserContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::int32_t groupID) override;
  errors::Result<ContactGroup> SaveContactGroup(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const ContactGroup* group) override;
  // Group and priority identify the row, so saving priority 2 again rewrites the stored escalation
  // for that severity. A null pointer gives a validation error; so does a null in the two saves
  // below.
  errors::Result<Escalation> SaveEscalation(const request::Context& ctx, sqldb::SQLTX* tx,
                                            const Escalation* escalation) override;
  // Group, method and information together identify the row. A changed information is therefore a
  // different contact and does not rewrite the old one.
  errors::Result<ExternalContact> SaveExternalContact(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const ExternalContact* contact) override;
  // Group, method and user identify the row. The returned row has no contact information filled
  // in, because the statement does not return it; GetUserContacts does.
  errors::Result<UserContact> SaveUserContact(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const UserContact* contact) override;
  errors::Status VerifyContactGroup(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) override;
  // False when the user has no role in the account of the request; an error only when the account
  // is missing from the context or the query fails.
  errors::Result<bool> UserInAccount(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t userID) override;
  // One statement per kind, whatever the number of rows.
  errors::Status SaveExternalContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                      std::vector<ExternalContact> rows) override;
  errors::Status SaveUserContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                  std::vector<UserContact> rows) override;
  errors::Status SaveEscalations(const request::Context& ctx, sqldb::SQLTX* tx, std::vector<Escalation> rows) override;

  // The reference stays good only while this store or another owner keeps the handle. It
  // dereferences without a test, which is why NewContactGroupDB makes no store from a null handle.
  sqldb::SQLDB& SQL() const { return *sql_; }

 private:
  // Marks the rows of one table beneath the group inactive, when the group is the account's.
  errors::Result<std::int64_t> deactivateRows(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t groupID,
                                              std::string_view table, std::string_view runMessage,
                                              std::string_view countMessage);

  // Shared with whoever else uses the database, and kept alive by this store for as long as it
  // exists.
  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<ContactGroupDB> NewContactGroupDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::contact_group::db
