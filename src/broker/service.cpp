/*
 * Answers requests about agents, their groups, their conditions and the agents of an aggregator,
 * and stores condition updates. A request method first checks the caller's permission, then its
 * input, then makes its store call, and turns the rows into answer records with the converters of
 * the records. A failing store call is logged with the request's data and its error passed on
 * unchanged. Listing the groups is the one read that also writes, since it tops up a reserve of
 * unprovisioned slots. The constructor fills in whatever collaborators the options leave out, so
 * the methods use them without testing.
 */
#include "broker/service.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "broker/factories.h"
#include "config/keys_lumbra.h"
#include "config/keys_service.h"
#include "logger/log.h"
#include "logger/request_processed.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/query_request.h"
#include "toolkit/uuid.h"

namespace dravik::broker {
namespace {

// An unfiltered listing is topped up until it shows this many groups with an unprovisioned agent.
constexpr int kSlotReserve = 5;
constexpr std::int32_t kSlotPort = 43191;

// One such agent is enough, and a group counts once however many it has.
bool unprovisioned(const db::TavoGroup& group) {
  for (const auto& d : group.Details)
    if (d.Status == "unprovisioned") return true;
  return false;
}

errors::Error invalidID(std::int32_t id) {
  return errors::New(errors::ErrInvalidValue, "invalid id: " + std::to_string(id));
}

}  // namespace

// A missing logger is replaced by the null logger, which is why the rest of the class dereferences
// log_ untested.
Service::Service(std::shared_ptr<db::BrokerDB> db, std::shared_ptr<logger::Logger> log, Options options)
    : db_(std::move(db)),
      idb_(std::move(options.idb)),
      log_(log ? std::move(log) : logger::NullLog()),
      tel_(std::move(options.tel)),
      rec_(std::move(options.rec)),
      mq_(std::move(options.mq)),
      tasks_(std::move(options.tasks)),
      clock_(std::move(options.clock)) {
  // The defaults are built from the members log_ and tel_, since the parameters have been moved
  // from by now.
  if (!rec_) rec_ = NewVantrelFactory(log_, tel_);
  if (!mq_) mq_ = NewMQFactory(log_, tel_);
  if (!tasks_) tasks_ = std::make_shared<TaskList>();
  if (!clock_) {
    // Nanoseconds since the epoch. slotName uses the last six digits, so a replacement clock
    // should count in units as fine.
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<Lumbra> idb,
                                    std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<stats::Telemetry> tel,
                                    Service::Options options) {
  // Without a store there is no service: the caller gets a null pointer and has to test for it.
  auto store = db::NewBrokerDB(std::move(sql));
  if (!store) return nullptr;
  // The arguments win over anything the options already held in idb and tel.
  options.idb = std::move(idb);
  options.tel = std::move(tel);
  return std::make_shared<Service>(std::move(store), std::move(log), std::move(options));
}

std::string Service::slotName(std::int32_t account) const {
  // Account 7 at clock 1700000000123456789 gives "a7-n456789". The suffix starts over every
  // millisecond, so a name can come up twice; GetBrokers copes with that when it adds the slot.
  return "a" + std::to_string(account) + "-n" + std::to_string(clock_() % 1000000);
}

// Not a pure read: unless the query filters by status, it adds slots to the store and puts them at
// the end of the answer. One that cannot be added fails the whole call, though slots added before
// it remain.
errors::Result<BrokerList> Service::GetBrokers(const request::Context& ctx, std::string_view rawQuery,
                                               bool countChecks) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetBrokers"}, {"query", std::string(rawQuery)}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  auto req = sqldb::ParseQueryRequest(rawQuery);
  if (!req) return std::unexpected(req.error());
  auto groups = db_->GetTavoGroups(ctx, nullptr, *req, countChecks);
  if (!groups) {
    log_->Write(ctx, logger::LvlError, groups.error(), &data, "unable to get brokers");
    return std::unexpected(groups.error());
  }
  BrokerList out;
  out.More = groups->More;
  int slots = 0;
  out.List.reserve(groups->Groups.size());
  for (auto& g : groups->Groups) {
    // Has to come before the next line, which moves the group's contents away.
    if (unprovisioned(g)) ++slots;
    out.List.push_back(brokerFromDB(std::move(g), countChecks));
  }
  // A caller asking about statuses wants to see what exists, not a topped-up reserve.
  const bool filtered = rawQuery.find("status:") != std::string_view::npos ||
                        rawQuery.find("f_status") != std::string_view::npos;
  // With a target of 0 the loop below does not run at all. Otherwise, with two unprovisioned
  // groups found, three slots are added.
  const int target = filtered ? 0 : kSlotReserve;
  const bool hosted = config::ServiceInstallType() == "saas";
  while (slots < target) {
    const std::string name = slotName(*account);
    // Hosted agents get a CN under the hosting domain, while the slot's name stays the short one
    // in both cases.
    const std::string cn = hosted ? name + "." + config::VantrelHostedCNDomain() : name;
    db::TavoGroup slot{.Name = name, .AccountID = *account, .Longitude = 0.0, .Latitude = 0.0,
                       .Details = {db::TavoGroupDetails{.Port = kSlotPort, .CN = cn, .Name = name}}};
    auto added = db_->AddBrokerSlot(ctx, nullptr, slot);
    if (!added) {
      // The name is already taken. The slot is not counted, and the next round reads the clock
      // again and so tries another name.
      if (errors::ErrorHas(&added.error(), "duplicate key value violates unique constraint")) continue;
      log_->Write(ctx, logger::LvlError, added.error(), &data, "unable to add unprovisioned broker slot");
      return std::unexpected(added.error());
    }
    // The answer shows the slot as the store returned it, not as it was sent.
    out.List.push_back(brokerFromDB(std::move(*added), countChecks));
    ++slots;
  }
  return out;
}

errors::Result<Broker> Service::GetBrokerByID(const request::Context& ctx, std::int32_t id, bool countChecks) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetBrokerByID"}, {"id", id}};
  logger::RequestProcessed processed(*log_, ctx, data);
  // Ids start at 1, so zero and negative ones are refused without asking the store.
  if (id < 1) return std::unexpected(invalidID(id));
  auto group = db_->GetTavoGroupByID(ctx, nullptr, id, countChecks);
  if (!group) {
    log_->Write(ctx, logger::LvlError, group.error(), &data, "unable to get broker");
    return std::unexpected(group.error());
  }
  return brokerFromDB(std::move(*group), countChecks);
}

errors::Result<std::vector<BrimcastTavos>> Service::GetBrimcastTavos(const request::Context& ctx,
                                                                     std::string_view uuid) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermSuper); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetBrimcastTavos"}, {"brimcast_uuid", std::string(uuid)}};
  logger::RequestProcessed processed(*log_, ctx, data);
  // Parsed only as a check; the store is given the text as the caller wrote it.
  if (!toolkit::ParseUUID(uuid)) {
    return std::unexpected(errors::Validation("GetBrimcastTavos", "brimcast_uuid", uuid));
  }
  auto rows = db_->GetBrimcastTavos(ctx, nullptr, uuid);
  if (!rows) {
    log_->Write(ctx, logger::LvlError, rows.error(), &data, "unable to get brimcast brokers");
    return std::unexpected(rows.error());
  }
  // No matching rows give an empty list and not an error.
  std::vector<BrimcastTavos> out;
  for (const auto& r : *rows) out.push_back(brimcastTavosFromDB(r));
  return out;
}

// A query that does not parse is returned as an error before the store is asked. Whether there are
// more rows is taken over from the store.
errors::Result<ConditionBrokerList> Service::GetConditionBrokers(const request::Context& ctx,
                                                                 std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermSuper); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetConditionBrokers"}, {"query", std::string(rawQuery)}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto req = sqldb::ParseQueryRequest(rawQuery);
  if (!req) return std::unexpected(req.error());
  auto rows = db_->GetConditionBrokers(ctx, nullptr, *req);
  if (!rows) {
    log_->Write(ctx, logger::LvlError, rows.error(), &data, "unable to get broker conditions");
    return std::unexpected(rows.error());
  }
  ConditionBrokerList out;
  out.More = rows->More;
  for (const auto& r : rows->Brokers) out.List.push_back(conditionBrokerFromDB(r));
  return out;
}

errors::Result<ConditionBroker> Service::GetConditionBrokerByID(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermSuper); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetConditionBrokerByID"}, {"id", id}};
  logger::RequestProcessed processed(*log_, ctx, data);
  if (id < 1) return std::unexpected(invalidID(id));
  auto row = db_->GetConditionBrokerByID(ctx, nullptr, id);
  if (!row) {
    log_->Write(ctx, logger::LvlError, row.error(), &data, "unable to get broker condition");
    return std::unexpected(row.error());
  }
  return conditionBrokerFromDB(*row);
}

errors::Result<ConditionUpdate> Service::SaveConditionUpdate(const request::Context& ctx,
                                                             const ConditionUpdate* update) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermSuper); !st) return std::unexpected(st.error());
  // Built before the null check below, so it has to cope with a missing update itself: that is
  // logged as null and then refused.
  const logger::Data data{{"procedure", "SaveConditionUpdate"},
                          {"update", update ? update->ToJSON() : json::Value()}};
  logger::RequestProcessed processed(*log_, ctx, data);
  if (update == nullptr) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid broker condition update request"));
  }
  auto saved = db_->SaveConditionUpdate(ctx, nullptr, conditionUpdateToDB(*update));
  if (!saved) {
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save broker condition update");
    return std::unexpected(saved.error());
  }
  // The answer is made from the saved row, so it shows what the store holds now and not a copy of
  // the request.
  return conditionUpdateFromDB(*saved);
}

errors::Result<ProvisionBroker> Service::GetProvisionBroker(const request::Context& ctx, std::string_view cn) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetProvisionBroker"}, {"cn", std::string(cn)}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  auto row = db_->GetProvisionBroker(ctx, nullptr, cn);
  if (!row) {
    log_->Write(ctx, logger::LvlError, row.error(), &data, "unable to get provision broker");
    return std::unexpected(row.error());
  }
  // An owned agent is visible to its own account alone, not even to the super-admin's. A public
  // one is visible to the super-admin's account or, on an "inside" installation, to any account
  // with the read permission.
  const bool visible = row->AccountID ? *row->AccountID == *account
                                      : (*account == config::SuperadminAccountID() ||
                                         config::ServiceInstallType() == "inside");
  // A hidden agent is answered as not found and not as forbidden, and no error line is written for
  // it here.
  if (!visible) return std::unexpected(errors::New(errors::ErrNotFound, "provision broker data could not be found"));
  return provisionBrokerFromDB(*row);
}

}  // namespace dravik::broker
