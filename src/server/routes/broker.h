// The broker routes' view of their service, and the factory that builds one for each request;
// tests put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "broker/broker.h"
#include "broker/service.h"
#include "broker/tasks.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class BrokerService {
 public:
  virtual ~BrokerService() = default;
  virtual errors::Result<broker::Broker> GetBrokerByID(const request::Context& ctx, std::int32_t id,
                                                       bool countChecks) = 0;
  virtual errors::Result<broker::BrokerList> GetBrokers(const request::Context& ctx, std::string_view rawQuery,
                                                        bool countChecks) = 0;
  virtual errors::Result<broker::ConditionBrokerList> GetConditionBrokers(const request::Context& ctx,
                                                                          std::string_view rawQuery) = 0;
  virtual errors::Result<broker::ProvisionBroker> GetProvisionBroker(const request::Context& ctx,
                                                                     std::string_view cn) = 0;
  virtual errors::Result<std::vector<broker::BrimcastTavos>> GetBrimcastTavos(const request::Context& ctx,
                                                                              std::string_view uuid) = 0;
  virtual errors::Result<broker::ConditionUpdate> SaveConditionUpdate(const request::Context& ctx,
                                                                      const broker::ConditionUpdate* update) = 0;
  virtual errors::Result<broker::ProvisionBroker> SaveProvisionBroker(const request::Context& ctx,
                                                                      std::string_view cn,
                                                                      const broker::ProvisionBroker& req) = 0;
};
using BrokerServiceFactory = std::function<std::shared_ptr<BrokerService>(Server&)>;
extern BrokerServiceFactory getBrokerService;

// The list of the server's running check-tag refreshes, made on first use; the server's Close and
// Shutdown cancel and join them. None for a server that no shared pointer holds.
std::shared_ptr<broker::TaskList> brokerTasks(Server& s);

}  // namespace dravik::server
