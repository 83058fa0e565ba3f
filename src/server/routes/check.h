// The check routes' view of their service, and the factory that builds one for each request; tests
// put another function in the factory's place. The factory gives none without an SQL handle or a
// time-series gateway.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check/bundle.h"
#include "check/bundle_metrics.h"
#include "check/bundle_results.h"
#include "check/check.h"
#include "check/move.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::check {
class Service;
}

namespace dravik::server {

class Server;

class CheckService {
 public:
  virtual ~CheckService() = default;
  virtual check::DeletedBundle DeleteCheckBundle(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<check::CheckBundle> GetCheckBundleByID(const request::Context& ctx, std::int32_t id,
                                                                bool queryBroker, bool fetchBrokerState) = 0;
  virtual errors::Result<check::CheckBundles> GetCheckBundles(const request::Context& ctx,
                                                              std::string_view rawQuery) = 0;
  virtual errors::Result<check::Check> GetCheckByID(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<check::Check> GetCheckByUUID(const request::Context& ctx, std::string_view uuid) = 0;
  virtual errors::Result<std::vector<check::CheckCount>> GetCheckCounts(const request::Context& ctx,
                                                                        bool bundles) = 0;
  virtual errors::Result<std::int32_t> GetCheckID(const request::Context& ctx, std::string_view uuid) = 0;
  virtual errors::Result<check::Checks> GetChecks(const request::Context& ctx, std::string_view rawQuery) = 0;
  virtual errors::Result<check::CheckBundle> SaveCheckBundle(const request::Context& ctx, check::CheckBundle cb,
                                                             bool duplicate, bool testMode, bool replaceMode,
                                                             const std::vector<std::string>& dedupeParams,
                                                             const std::vector<std::string>& setMetricType) = 0;

  // Bundle metrics (check_bundle_metrics_handler.cpp).
  virtual errors::Result<check::CheckBundleMetrics> GetCheckBundleMetrics(const request::Context& ctx, std::int32_t id,
                                                                          bool getAvailFromDB, bool queryBroker,
                                                                          bool noCache) = 0;
  virtual errors::Result<check::CheckBundleMetrics> SaveCheckBundleMetrics(const request::Context& ctx,
                                                                           check::CheckBundleMetrics req) = 0;

  // Check moves (check_move_handler.cpp), and the worker that performs them (started by Serve).
  virtual errors::Result<check::CheckMoves> GetCheckMoves(const request::Context& ctx, std::string_view rawQuery) = 0;
  virtual errors::Result<check::CheckMove> GetCheckMoveByID(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<check::CheckMove> SaveCheckMove(const request::Context& ctx, const check::CheckMove* move) = 0;
  virtual errors::Result<std::int64_t> DeleteCheckMove(const request::Context& ctx, std::int32_t id) = 0;
  // Starts the move worker; the result stops it.
  virtual request::CancelFunc LoadCheckMoves(const request::Context& ctx) = 0;
};
using CheckServiceFactory = std::function<std::shared_ptr<CheckService>(Server&)>;
extern CheckServiceFactory getCheckService;
// The routes' view of a check service; what getCheckService builds around the service it makes,
// and what a factory over a service of the caller's own building (other agent clients) gives.
std::shared_ptr<CheckService> AdaptCheckService(std::shared_ptr<check::Service> svc);

}  // namespace dravik::server
