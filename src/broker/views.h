// What the broker service needs beside its store: the time-series gateway for check tags, clients
// of the agents and aggregators, and a client of the alerting queue, each through the few
// operations it calls, so tests can stand in for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "vantrel/documents.h"

namespace dravik::mq {
struct Message;
}

namespace dravik::broker {

// The time-series gateway as the check-tag refresh uses it.
class Lumbra {
 public:
  virtual ~Lumbra() = default;
  virtual void Close() = 0;
  virtual errors::Result<std::int64_t> UpdateCheckTags(const request::Context& ctx, std::string_view checkUUID,
                                                       const std::vector<std::string>& tags) = 0;
};

// One agent or aggregator.
class Vantrel {
 public:
  virtual ~Vantrel() = default;
  virtual errors::Result<vantrel::Check> TavoSubmitCheck(const request::Context& ctx, std::string_view checkUUID,
                                                         std::string_view definition,
                                                         const std::vector<std::string>& extra) = 0;
  virtual errors::Result<vantrel::Reverses> BrimcastShowReverse(const request::Context& ctx) = 0;
};

// The alerting queue.
class MQClient {
 public:
  virtual ~MQClient() = default;
  virtual errors::Status Close() = 0;
  virtual errors::Status Pub(const request::Context& ctx, const mq::Message& msg) = 0;
};

// A client of the peer at the URL ("https://host:port") that accepts only a certificate naming the CN.
using VantrelFactory = std::function<std::shared_ptr<Vantrel>(const std::string& url, const std::string& cn)>;
// A connected queue client, or the request context's failure once it ends.
using MQFactory = std::function<errors::Result<std::shared_ptr<MQClient>>(const request::Context& ctx)>;

}  // namespace dravik::broker
