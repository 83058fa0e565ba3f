// The broker service: the broker groups a caller may use with a reserve of five unprovisioned
// slots per account, one group by id, the agents an aggregator serves, the agents' condition
// reports and the provisioning record of an agent. A service is built for one request
// (NewService); every store call runs without a transaction. Each operation checks the caller's
// permission bits first and, past that check, logs "request processed" at debug level on every
// way out. Provisioning changes reach outside the store: a new address goes to the agent (its
// selfcheck) and to the alerting queue, and a group's new name to its checks' tags in the
// time-series database, the latter on a task that outlives the request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker.h"
#include "broker/db/broker_db.h"
#include "broker/tasks.h"
#include "broker/views.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::broker {

struct BrokerList {
  std::vector<Broker> List{};
  bool More = false;
};

struct ConditionBrokerList {
  std::vector<ConditionBroker> List{};
  bool More = false;
};

// What a service works with beside its store and logger.
struct ServiceOptions {
  std::shared_ptr<Lumbra> idb{};  // none: group renames refresh no check tags
  std::shared_ptr<stats::Telemetry> tel{};
  VantrelFactory rec{};  // empty: clients from the agent-client pool
  MQFactory mq{};        // empty: clients of the broker queue's settings
  // Where tag refreshes run; none: a list of the service's own, whose end with the service
  // cancels and joins them.
  std::shared_ptr<TaskList> tasks{};
  // Unix time in nanoseconds, of which slot names take their digits; empty: the system clock.
  std::function<std::int64_t()> clock{};
};

class Service {
 public:
  using Clock = std::function<std::int64_t()>;

  using Options = ServiceOptions;

  // Use NewService; an absent logger becomes the null logger.
  Service(std::shared_ptr<db::BrokerDB> db, std::shared_ptr<logger::Logger> log, Options options = {});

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
  // Applies the request's changes to the agent with the CN, statement by statement (what a failed
  // step leaves written stays written), and answers with the record read back.
  errors::Result<ProvisionBroker> SaveProvisionBroker(const request::Context& ctx, std::string_view cn,
                                                      const ProvisionBroker& req);

  // The URL ("https://host:port") and CN under which the agent is reached: its address, else its
  // external host, unless its aggregator holds a reverse connection of it.
  struct TavoAddress {
    std::string URL{};
    std::string CN{};
  };
  errors::Result<TavoAddress> getTavoAddress(const request::Context& ctx, const db::ProvisionBroker& r);
  // Starts rewriting the check tags of the group's active checks and returns at once.
  void updateCheckTags(const request::Context& ctx, std::int32_t groupID);

 private:
  // After a save that changed the agent's address: the selfcheck goes to the agent at its new URL
  // and the alerting queue hears of the old and the new address. Only reaching the agent can fail.
  errors::Status addressChanged(const request::Context& ctx, const db::ProvisionBroker& r,
                                const std::string& oldAddress, const ProvisionBroker& req);

  // The slot name for the account: "a<account>-n<nanoseconds mod 10^6>".
  std::string slotName(std::int32_t account) const;

  std::shared_ptr<db::BrokerDB> db_;
  std::shared_ptr<Lumbra> idb_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<stats::Telemetry> tel_;
  VantrelFactory rec_;
  MQFactory mq_;
  std::shared_ptr<TaskList> tasks_;
  Clock clock_;
};

// None without an SQL handle.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<Lumbra> idb,
                                    std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<stats::Telemetry> tel,
                                    Service::Options options = {});

}  // namespace dravik::broker
