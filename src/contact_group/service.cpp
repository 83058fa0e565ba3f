#include "contact_group/service.h"

#include <nlohmann/json.hpp>

#include "contact_group/db/contact_group_db.h"
#include "logger/log.h"
#include "logger/request_processed.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "sqldb/tx_guard.h"
#include "toolkit/parse_number.h"

namespace dravik::contact_group {
namespace {

constexpr std::string_view kGroupPrefix = "/contact_group/";

std::optional<std::int32_t> groupIDOf(std::string_view cid) {
  std::string text(cid);
  if (auto at = text.find(kGroupPrefix); at != std::string::npos) text.erase(at, kGroupPrefix.size());
  return toolkit::ParseDecimalInt32(text);
}

}  // namespace

Service::Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::NullLog()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql) {
  auto store = db::NewContactGroupDB(std::move(sql));
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(log));
}

errors::Result<ContactGroup> Service::assemble(const request::Context& ctx, const db::ContactGroup& row,
                                               const logger::Data& data, sqldb::SQLTX* tx) {
  ContactGroup g = contactGroupFromDB(row);
  g.Contacts.emplace(Contacts{.External = std::vector<ExternalContact>{}, .Users = std::vector<UserContact>{}});
  auto external = db_->GetExternalContacts(ctx, tx, row.ContactGroupID);
  if (!external) {
    log_->Write(ctx, logger::LvlError, external.error(), &data, "unable to get contact group external contacts");
    return std::unexpected(external.error());
  }
  for (const auto& c : *external) g.Contacts->External->push_back(ExternalContact{c.ContactInfo, c.ContactMethod});
  auto users = db_->GetUserContacts(ctx, tx, row.ContactGroupID);
  if (!users) {
    log_->Write(ctx, logger::LvlError, users.error(), &data, "unable to get contact group user contacts");
    return std::unexpected(users.error());
  }
  for (const auto& c : *users) g.Contacts->Users->push_back(userContactFromDB(c));
  auto escalations = db_->GetEscalations(ctx, tx, row.ContactGroupID);
  if (!escalations) {
    log_->Write(ctx, logger::LvlError, escalations.error(), &data, "unable to get contact group escalations");
    return std::unexpected(escalations.error());
  }
  for (const auto& e : *escalations) {
    if (e.Priority < 1 || e.Priority > 5) continue;
    (*g.Escalations)[e.Priority - 1] = escalationFromDB(e);
  }
  return g;
}

errors::Result<ContactGroupList> Service::GetContactGroups(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetContactGroups"}, {"query", std::string(rawQuery)}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto req = sqldb::ParseQueryRequest(rawQuery);
  if (!req) return std::unexpected(req.error());
  auto page = db_->GetContactGroups(ctx, nullptr, *req);
  if (!page) {
    log_->Write(ctx, logger::LvlError, page.error(), &data, "unable to get contact groups");
    return std::unexpected(page.error());
  }
  ContactGroupList out;
  out.More = page->More;
  for (const auto& row : page->Items) {
    auto g = assemble(ctx, row, data);
    if (!g) return std::unexpected(g.error());
    out.List.push_back(std::move(*g));
  }
  return out;
}

errors::Result<ContactGroup> Service::GetContactGroupByID(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetContactGroupByID"}, {"id", id}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto row = db_->GetContactGroupByID(ctx, nullptr, id);
  if (!row) {
    if (!errors::ErrorHas(&row.error(), "contact group not found")) {
      log_->Write(ctx, logger::LvlError, row.error(), &data, "unable to get contact group by ID");
    }
    return std::unexpected(row.error());
  }
  return assemble(ctx, *row, data);
}

errors::Status Service::checkForeignReferences(const request::Context& ctx, const ContactGroup& requested) {
  if (requested.Escalations) {
    for (const auto& slot : *requested.Escalations) {
      if (!slot || slot->ContactGroupCID.empty()) continue;
      auto target = groupIDOf(slot->ContactGroupCID);
      if (!target || *target <= 0) continue;  // refused by the row's own checks
      auto found = db_->GetContactGroupByID(ctx, nullptr, *target);
      if (found) continue;
      if (!errors::ErrorHas(&found.error(), "contact group not found")) return std::unexpected(found.error());
      return std::unexpected(errors::Validation("contact_group escalation", "contact_group", slot->ContactGroupCID));
    }
  }
  if (requested.Contacts && requested.Contacts->Users) {
    for (const auto& c : *requested.Contacts->Users) {
      auto row = userContactToDB(&c);
      if (!row || row->UserID <= 0) continue;  // refused by the conversion or the row's own checks
      auto member = db_->UserInAccount(ctx, nullptr, row->UserID);
      if (!member) return std::unexpected(member.error());
      if (!*member) return std::unexpected(errors::Validation("contact_group user_contact", "user", c.UserCID));
    }
  }
  return {};
}

errors::Status Service::saveParts(const request::Context& ctx, sqldb::SQLTX* tx, const ContactGroup& g,
                                  std::int32_t groupID, const logger::Data& data) {
  auto fail = [&](const errors::Error& err, unsigned level, std::string_view message) -> errors::Status {
    log_->Write(ctx, level, err, &data, message);
    return std::unexpected(err);
  };
  if (g.Contacts && g.Contacts->External) {
    if (auto n = db_->DeactivateExternalContacts(ctx, tx, groupID); !n) {
      return fail(n.error(), logger::LvlError, "unable to deactivate contact group external contacts");
    }
    std::vector<db::ExternalContact> rows;
    rows.reserve(g.Contacts->External->size());
    for (const auto& c : *g.Contacts->External) {
      rows.push_back({.ContactGroupID = groupID, .ContactMethod = c.Method, .ContactInfo = c.Info});
    }
    if (auto saved = db_->SaveExternalContacts(ctx, tx, std::move(rows)); !saved) {
      return fail(saved.error(), logger::LvlError, "unable to save contact group external contact");
    }
  }
  if (g.Contacts && g.Contacts->Users) {
    if (auto n = db_->DeactivateUserContacts(ctx, tx, groupID); !n) {
      return fail(n.error(), logger::LvlError, "unable to deactivate contact group user contacts");
    }
    std::vector<db::UserContact> rows;
    rows.reserve(g.Contacts->Users->size());
    std::optional<errors::Error> invalid;
    for (const auto& c : *g.Contacts->Users) {
      auto row = userContactToDB(&c);
      if (!row) {
        invalid = std::move(row.error());
        break;
      }
      row->ContactGroupID = groupID;
      rows.push_back(std::move(*row));
    }
    // The contacts before one that does not convert are saved first, as they would be one by one.
    if (auto saved = db_->SaveUserContacts(ctx, tx, std::move(rows)); !saved) {
      return fail(saved.error(), logger::LvlError, "unable to save contact group user contact");
    }
    if (invalid) return fail(*invalid, logger::LvlWarn, "invalid contact group user contact value");
  }
  if (g.Escalations) {
    if (auto n = db_->DeactivateEscalations(ctx, tx, groupID); !n) {
      return fail(n.error(), logger::LvlError, "unable to save contact group escalation");
    }
    std::vector<db::Escalation> rows;
    std::optional<errors::Error> invalid;
    for (const auto& slot : *g.Escalations) {
      if (!slot) continue;
      auto row = escalationToDB(&*slot);
      if (!row) {
        invalid = std::move(row.error());
        break;
      }
      row->ContactGroupID = groupID;
      rows.push_back(std::move(*row));
    }
    if (auto saved = db_->SaveEscalations(ctx, tx, std::move(rows)); !saved) {
      return fail(saved.error(), logger::LvlError, "unable to save contact group escalation");
    }
    if (invalid) return fail(*invalid, logger::LvlWarn, "invalid contact group escalation value");
  }
  return {};
}

namespace {

// What the log lines of a save carry. Built in place: a list of initial members would copy the
// group's document, which for a large group is several times its body.
logger::Data saveLogData(const ContactGroup& g) {
  logger::Data data;
  data.emplace("procedure", "SaveContactGroup");
  data.emplace("contact_group", g.ToLogJSON());
  return data;
}

}  // namespace

errors::Status Service::mergeStored(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id, ContactGroup& g,
                                    const logger::Data& data) {
  // In a transaction, another save or a delete of the group under way commits before the read
  // below, so the merge starts from what it left.
  auto stored = [&]() -> errors::Result<ContactGroup> {
    if (tx != nullptr) {
      auto locked = db_->LockContactGroup(ctx, tx, id);
      if (!locked) return std::unexpected(locked.error());
    }
    auto row = db_->GetContactGroupByID(ctx, tx, id);
    if (!row) return std::unexpected(row.error());
    return assemble(ctx, *row, data, tx);
  }();
  if (!stored && !errors::ErrorHas(&stored.error(), "contact group not found")) {
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to retrieve existing contact group");
    return std::unexpected(errors::Wrap(stored.error(), errors::ErrDatabase, "unable to retrieve existing contact group"));
  }
  if (stored) {
    if (!g.AggregationWindow) g.AggregationWindow = stored->AggregationWindow;
    if (!g.AlertFormats) g.AlertFormats = stored->AlertFormats;
    if (!g.Contacts) g.Contacts = stored->Contacts;
    if (!g.Escalations) g.Escalations = stored->Escalations;
    if (!g.Name) g.Name = stored->Name;
    if (!g.Reminders) g.Reminders = stored->Reminders;
    if (!g.GroupType) g.GroupType = stored->GroupType;
    if (!g.AlwaysSendClear) g.AlwaysSendClear = stored->AlwaysSendClear;
  }
  return {};
}

errors::Result<ContactGroup> Service::saveInTransaction(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::optional<std::int32_t> id, ContactGroup& g,
                                                            const logger::Data& data) {
  // What the checks before the transaction read stays; the merge may have met another save's
  // fields since, so the checks of the fields themselves run again. A new group merges nothing:
  // it was checked as it is written.
  if (id) {
    if (auto st = mergeStored(ctx, tx, *id, g, data); !st) return std::unexpected(st.error());
    if (auto st = g.Validate(ctx, nullptr); !st) return std::unexpected(st.error());
  }
  auto row = contactGroupToDB(&g);
  if (!row) {
    log_->Write(ctx, logger::LvlWarn, row.error(), &data, "invalid contact group value");
    return std::unexpected(row.error());
  }
  auto saved = db_->SaveContactGroup(ctx, tx, &*row);
  if (!saved) {
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save contact group");
    return std::unexpected(saved.error());
  }
  if (auto st = saveParts(ctx, tx, g, saved->ContactGroupID, data); !st) return std::unexpected(st.error());
  // The group as the answer shows it, read before the commit: a delete that came after the commit
  // would make a read then answer a group with none of its contacts.
  auto stored = db_->GetContactGroupByID(ctx, tx, saved->ContactGroupID);
  if (!stored) {
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get contact group by ID");
    return std::unexpected(stored.error());
  }
  return assemble(ctx, *stored, data, tx);
}

errors::Result<ContactGroup> Service::SaveContactGroup(const request::Context& ctx, ContactGroup& g) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  // The record as logged has the secrets of its contacts masked.
  const logger::Data data = saveLogData(g);
  logger::RequestProcessed processed(*log_, ctx, data);

  std::optional<std::int32_t> id;
  if (!g.CID.empty()) {
    id = groupIDOf(g.CID);
    if (!id) return std::unexpected(errors::Validation("contact_group", "_cid", g.CID));
  }

  // The checks that read other rows (failover groups, escalation targets, users) run before the
  // transaction, on the group merged as it stands now: a save holding its transaction's connection
  // never waits for another connection of the pool.
  {
    // What the caller sent of the records it names (its escalations' groups, its users), before
    // the merge; a copy of the whole group would hold its external contacts once more.
    ContactGroup requested;
    requested.Escalations = g.Escalations;
    if (g.Contacts) requested.Contacts = Contacts{.External = std::nullopt, .Users = g.Contacts->Users};
    // A new group has nothing to merge: the record itself is checked, as the save checks it again,
    // rather than a copy that a large group would hold twice.
    std::optional<ContactGroup> merged;
    if (id) {
      merged = g;
      if (auto st = mergeStored(ctx, nullptr, *id, *merged, data); !st) return std::unexpected(st.error());
    }
    if (auto st = (merged ? *merged : g).Validate(ctx, db_.get()); !st) return std::unexpected(st.error());
    if (auto st = checkForeignReferences(ctx, requested); !st) return std::unexpected(st.error());
  }

  auto tx = db_->BeginTx(ctx, sqldb::TxOptions{});
  if (!tx) {
    log_->Write(ctx, logger::LvlError, tx.error(), &data, "unable to begin transaction");
    return std::unexpected(errors::Wrap(tx.error(), errors::ErrDatabase, "unable to begin transaction"));
  }
  sqldb::TxGuard guard(std::move(*tx));
  auto saved = saveInTransaction(ctx, guard.Tx(), id, g, data);
  if (!saved) {
    if (auto st = guard.Close(&saved.error()); !st) {
      log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
    }
    return std::unexpected(saved.error());
  }
  // A commit that fails has stored nothing: reading back would answer the old group.
  if (auto st = guard.Close(nullptr); !st) {
    log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to close transaction"));
  }
  return saved;
}

errors::Result<std::int64_t> Service::DeleteContactGroup(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteContactGroup"}, {"id", id}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto tx = db_->BeginTx(ctx, sqldb::TxOptions{});
  if (!tx) {
    log_->Write(ctx, logger::LvlError, tx.error(), &data, "unable to begin transaction");
    return std::unexpected(errors::Wrap(tx.error(), errors::ErrDatabase, "unable to begin transaction"));
  }
  sqldb::TxGuard guard(std::move(*tx));
  auto deactivated = [&]() -> errors::Result<std::int64_t> {
    // The group's row first, as a save takes it, so that the two never hold each other's rows.
    if (auto locked = db_->LockContactGroup(ctx, guard.Tx(), id); !locked) {
      log_->Write(ctx, logger::LvlError, locked.error(), &data, "unable to delete contact group");
      return std::unexpected(locked.error());
    }
    const std::pair<errors::Result<std::int64_t> (DB::*)(const request::Context&, sqldb::SQLTX*, std::int32_t),
                    std::string_view>
        steps[] = {
            {&DB::DeactivateExternalContacts, "unable to delete contact group external contacts"},
            {&DB::DeactivateUserContacts, "unable to delete contact group user contacts"},
            {&DB::DeactivateEscalations, "unable to delete contact group escalations"},
            {&DB::DeactivateContactGroup, "unable to delete contact group"},
        };
    std::int64_t groups = 0;
    for (const auto& [step, message] : steps) {
      auto n = ((*db_).*step)(ctx, guard.Tx(), id);
      if (!n) {
        log_->Write(ctx, logger::LvlError, n.error(), &data, message);
        return std::unexpected(n.error());
      }
      groups = *n;
    }
    return groups;
  }();
  if (!deactivated) {
    if (auto st = guard.Close(&deactivated.error()); !st) {
      log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
    }
    return deactivated;
  }
  if (auto st = guard.Close(nullptr); !st) {
    log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to close transaction"));
  }
  return deactivated;
}

}  // namespace dravik::contact_group
