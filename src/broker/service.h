// The broker service: the broker groups a caller may use with a reserve of five unprovisioned
// slots per account, one group by id, the agents an aggregator serves, the agents' condition
// reports and the provisioning record of an agent. A service is built for one request
// (NewService); every store call runs without a transaction. Each operation checks the caller's
// permission bits first and, past that check, logs "request processed" at debug level on every
// way out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "broker/broker.h"
#include "broker/db/broker_db.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::broker {

struct BrokerList {
  std::vector<Broker> List{};
  bool More = false;
};

struct ConditionBrokerList {
  std::vector<ConditionBroker> List{};
  bool More = false;
};

class Service {
 public:
  // Unix time in nanoseconds; slot names take their digits from it.
  using Clock = std::function<std::int64_t()>;

  // Use NewService; an absent logger becomes the null logger, an empty clock the system clock.
  Service(std::shared_ptr<db::BrokerDB> db, std::shared_ptr<logger::Logger> log, Clock clock = {});

  // The groups visible to the account; unless the query filters on status, the page is topped
  // up with new unprovisioned slots until it shows five.
  errors::Result<BrokerList> GetBrokers(const request::Context& ctx, std::string_view rawQuery, bool countChecks);
  errors::Result<Broker> GetBrokerByID(const request::Context& ctx, std::int32_t id, bool countChecks);
  // Needs every permission bit.
  errors::Result<std::vector<BrimcastTavos>> GetBrimcastTavos(const request::Context& ctx, std::string_view uuid);

  // The condition operations need every permission bit.
  errors::Result<ConditionBrokerList> GetConditionBrokers(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<ConditionBroker> GetConditionBrokerByID(const request::Context& ctx, std::int32_t id);
  // The stored report merged with the new one.
  errors::Result<ConditionUpdate> SaveConditionUpdate(const request::Context& ctx, const ConditionUpdate* update);

  // The record of the agent with the CN, when the caller's account may see it.
  errors::Result<ProvisionBroker> GetProvisionBroker(const request::Context& ctx, std::string_view cn);

 private:
  // The slot name for the account: "a<account>-n<nanoseconds mod 10^6>".
  std::string slotName(std::int32_t account) const;

  std::shared_ptr<db::BrokerDB> db_;
  std::shared_ptr<logger::Logger> log_;
  Clock clock_;
};

// None without an SQL handle.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    Service::Clock clock = {});

}  // namespace dravik::broker
