// The data service: an account's metric data through the time-series gateway, built anew for
// every request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "data/df4_result.h"
#include "data/lumbra.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::cache {
class MemcacheClient;
}
namespace dravik::logger {
class Logger;
}
namespace dravik::stats {
class Telemetry;
}

namespace dravik::data {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Service {
 public:
  Service(std::shared_ptr<logger::Logger> log, std::shared_ptr<Lumbra> gateway,
          std::shared_ptr<cache::MemcacheClient> cache);

  // The result, none when the gateway had none. cached tells whether the gateway took its answer
  // (a failure too) from its result cache.
  errors::Result<std::optional<DF4Result>> GetZELK(const request::Context& ctx, std::string_view rawQuery, bool& cached);

  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  std::chrono::system_clock::time_point now() const;

  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<Lumbra> lumbra_;
  std::shared_ptr<cache::MemcacheClient> cache_;
  Clock clock_{};
};

// No service without a gateway view; the telemetry bundle is not kept.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<Lumbra> gateway,
                                    std::shared_ptr<cache::MemcacheClient> cache,
                                    std::shared_ptr<stats::Telemetry> tel = nullptr);

}  // namespace dravik::data
