// The contact group service: a group assembled from its four tables, saved with its contacts and
// escalations in one transaction after absent fields were taken from the stored group, and deleted
// by deactivating it with all its rows. A service is built for one request (NewService). Each
// operation checks the caller's permission bits first (read for reads, write for saves and
// deletes) and returns a refusal at once; past that it logs "request processed" at debug level on
// every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "contact_group/contact_group.h"
#include "contact_group/store.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::contact_group {

struct ContactGroupList {
  std::vector<ContactGroup> List{};
  bool More = false;
};

class Service {
 public:
  // Use NewService; an absent logger becomes the null logger.
  Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log);

  // The number of group rows deactivated: 0 when the account has no group with the id.
  errors::Result<std::int64_t> DeleteContactGroup(const request::Context& ctx, std::int32_t id);
  // A deactivated group is found too.
  errors::Result<ContactGroup> GetContactGroupByID(const request::Context& ctx, std::int32_t id);
  // A page of the account's active groups for the raw URL query of a list request.
  errors::Result<ContactGroupList> GetContactGroups(const request::Context& ctx, std::string_view rawQuery);
  // Inserts (no "_cid", or one the account does not have) or merges into the stored group; the
  // record is changed in place. Gives the group read back after the commit.
  errors::Result<ContactGroup> SaveContactGroup(const request::Context& ctx, ContactGroup& group);

 private:
  errors::Result<ContactGroup> assemble(const request::Context& ctx, const db::ContactGroup& row,
                                        const logger::Data& data, sqldb::SQLTX* tx = nullptr);
  // Escalation targets and users that the request names must belong to the request's account.
  errors::Status checkForeignReferences(const request::Context& ctx, const ContactGroup& requested);
  // The stored group merged into the caller's, read with the group's row held by tx (when there is one).
  errors::Status mergeStored(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id, ContactGroup& g,
                             const logger::Data& data);
  // The merged group written in tx, and read back in it as the answer shows it.
  errors::Result<ContactGroup> saveInTransaction(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::optional<std::int32_t> id, ContactGroup& g,
                                                 const logger::Data& data);
  errors::Status saveParts(const request::Context& ctx, sqldb::SQLTX* tx, const ContactGroup& group,
                           std::int32_t groupID, const logger::Data& data);

  std::shared_ptr<DB> db_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql);

// The conversions between the record and the store's rows.
errors::Result<db::ContactGroup> contactGroupToDB(const ContactGroup* group);
ContactGroup contactGroupFromDB(const db::ContactGroup& row);
errors::Result<db::UserContact> userContactToDB(const UserContact* contact);
UserContact userContactFromDB(const db::UserContact& row);
errors::Result<db::Escalation> escalationToDB(const Escalation* escalation);
Escalation escalationFromDB(const db::Escalation& row);

}  // namespace dravik::contact_group
