// The check service: every operation on checks runs as a method of one Service, built fresh for
// each request over the shared SQL handle, the time-series view, the cache and the agent-client
// factory. Each operation checks the caller's permission first and logs "request processed" at
// debug level on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "check/activation.h"
#include "check/bundle.h"
#include "check/bundle_metrics.h"
#include "check/bundle_results.h"
#include "check/check.h"
#include "check/db/bundle_record.h"
#include "check/definition.h"
#include "check/db/placement_record.h"
#include "check/filterset.h"
#include "check/move.h"
#include "check/store.h"
#include "check/views.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::check {

namespace detail {
class BundleLock;
}

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Use NewService.
  Service(std::shared_ptr<DB> db, std::shared_ptr<Lumbra> idb, std::shared_ptr<logger::Logger> log,
          std::shared_ptr<cache::MemcacheClient> mc, VantrelFactory vantrel);

  // The account's checks for the raw URL query of a list request.
  errors::Result<Checks> GetChecks(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<Check> GetCheckByID(const request::Context& ctx, std::int32_t id);
  errors::Result<Check> GetCheckByUUID(const request::Context& ctx, std::string_view uuid);
  // The id of an active check of the account.
  errors::Result<std::int32_t> GetCheckID(const request::Context& ctx, std::string_view uuid);
  // Active checks per module, or with bundles active bundles per module.
  errors::Result<std::vector<CheckCount>> GetCheckCounts(const request::Context& ctx, bool bundles);

  // Finds or stores the bundle's filter set for the check being activated, with the caller's
  // auto-add limit, and renders its document. Changed when the row was created or its limit
  // rewritten: the agent must then be sent the filter set again. The row is written outside any
  // transaction.
  errors::Result<FiltersetResult> createFilterset(const request::Context& ctx, const CheckBundle& bundle,
                                                         std::int32_t checkID, std::int32_t autoAddLimit);

  // Completes the bundle's configuration against the module catalogue (the bundle keeps the completed
  // one, so later checks of the bundle share its reverse secret key) and renders the definition.
  // Without a check it is the test definition, always changed. A sequence number is drawn whenever
  // the definition is new or changed, or replaceMode asks for it.
  errors::Result<CheckXML> createCheckXML(const request::Context& ctx, CheckBundle& bundle,
                                          const db::CheckBundleCheck* check, bool replaceMode);
  // Check bundles (bundle_reads.cpp, bundle_duplicates.cpp, bundle_limits.cpp, bundle_delete.cpp,
  // bundle_save.cpp).
  // The account's bundles for the raw URL query of a list request, with their checks and stored
  // metrics; agents are never asked.
  errors::Result<CheckBundles> GetCheckBundles(const request::Context& ctx, std::string_view rawQuery);
  // One bundle of the account whatever its status; with either flag the agents are asked for
  // their live state (queryBroker adds the metrics they see that the bundle does not store).
  errors::Result<CheckBundle> GetCheckBundleByID(const request::Context& ctx, std::int32_t id, bool queryBroker,
                                                 bool fetchBrokerState);
  // The stored row for the bundle: an update's stored row with the bundle's values laid over it.
  errors::Result<db::CheckBundle> checkBundleToDB(const request::Context& ctx, const CheckBundle& cb);
  // Completes the bundle from its check rows: per-check lists, the parent definition's period,
  // timeout, type and configuration, module defaults and derived submission addresses.
  void updateChecksInfo(const request::Context& ctx, CheckBundle& cb, const std::vector<db::CheckBundleCheck>& checks);
  // The agents' live state of each check, from the 60-second cache entry or from the agent.
  errors::Result<BrokerState> fetchBrokerState(const request::Context& ctx, const CheckBundle& cb,
                                               const std::vector<db::CheckBundleCheck>& checks);

  // An active bundle of the account repeating this one (module, target, brokers and the compared
  // parameters). The bundle's configuration gains the module defaults.
  errors::Result<DuplicateBundle> checkDuplicates(const request::Context& ctx, CheckBundle& cb, std::int32_t accountID,
                                                  const std::vector<std::string>& dedupeParams);
  // Rewrites the configuration's "url" and "port" into the form the bundle's module expects.
  errors::Status normalizeURLPort(const request::Context& ctx, CheckBundle& cb);
  static errors::Result<URLPort> upgradeURLAndPort(std::string_view oldURL, std::string_view oldPort,
                                                   std::string_view moduleType);

  // Module, period, timeout and metric-limit rules; gives the metrics the save will use.
  errors::Result<std::int32_t> checkErrorsUsageLimits(const request::Context& ctx, const CheckBundle& cb,
                                                      const db::CheckBundleCheck* parent,
                                                      const db::CheckAccountInfo& account, std::int32_t groupCount,
                                                      std::int32_t metricCount, std::int32_t targetCount);
  errors::Status verifySelectorFilterAccess(const CheckBundle& cb, const db::CheckAccountInfo& account);
  // Runs the definition once on the group's least-used agent; the bundle's metrics become what
  // the agent reports.
  errors::Status loadTestMetrics(const request::Context& ctx, std::int32_t groupID, std::string_view definition,
                                 CheckBundle& cb);
  errors::Result<std::vector<Metric>> getTestMetrics(const request::Context& ctx, std::string_view definition,
                                                     std::string addr,
                                                     std::shared_ptr<const vantrel::ClusterCNs> cns);

  // Withdraws every check of the bundle from its agent and marks the bundle deleted.
  DeletedBundle DeleteCheckBundle(const request::Context& ctx, std::int32_t id);
  // Creates, updates or test-runs a bundle.
  errors::Result<CheckBundle> SaveCheckBundle(const request::Context& ctx, CheckBundle cb, bool duplicate,
                                              bool testMode, bool replaceMode,
                                              const std::vector<std::string>& dedupeParams,
                                              const std::vector<std::string>& setMetricType);

  // Bundle metrics (bundle_metrics_service.cpp). The read lists the parent check's stored metrics
  // (all with getAvailFromDB, else the active ones) and with queryBroker those its agent reports
  // beside them, from the agent's cached document unless noCache. The update merges the request's
  // metrics into the bundle, saves it when one of them changed, and gives each "success", "noop"
  // or "failure".
  errors::Result<CheckBundleMetrics> GetCheckBundleMetrics(const request::Context& ctx, std::int32_t id,
                                                           bool getAvailFromDB, bool queryBroker, bool noCache);
  errors::Result<CheckBundleMetrics> SaveCheckBundleMetrics(const request::Context& ctx, CheckBundleMetrics req);

  // Chooses the agent of the broker group a new check goes to (a "broker" check: the agent of that
  // id) and gives its certificate name; the check takes the agent's id and address fields.
  errors::Result<std::string> getCheckTavo(const request::Context& ctx, db::CheckBundleCheck& check,
                                           std::int32_t tavoGroupID);
  // The metrics the bundle's checks collect: the parent check's active ones (unless testing), then
  // the bundle's own, where "active" adds and any other status removes.
  errors::Result<BundleMetrics> getCheckBundleMetrics(const request::Context& ctx, const CheckBundle& bundle,
                                                      bool testMode);
  errors::Result<TavoAddress> getTavoAddress(const request::Context& ctx, std::int32_t tavoID);
  static std::vector<std::string> getCheckTags(const CheckBundle& bundle, const db::CheckBundleCheck& check,
                                               std::string_view tavoGroupName);
  // Stores the check (and, when it is the stored bundle's parent, the bundle as "pending") and its
  // metrics, then sends what changed to the agent. The three records are left as they are after
  // the call, also on failure. An agent's refusal is logged, queued for rebuild and written to the
  // change log, not returned.
  errors::Status activateCheck(const request::Context& ctx, CheckBundle& bundle, db::CheckBundleCheck& check,
                               db::CheckBundle* stored, std::int32_t autoAddLimit, const MetricMap* metrics,
                               std::string_view changeType, const std::vector<std::string>& setMetricType,
                               bool replaceMode, bool updateTags);
  errors::Status updateMetrics(const request::Context& ctx, const db::CheckBundleCheck& check,
                               std::vector<db::CheckMetric>& metrics, const std::vector<std::string>& setMetricType);
  // Stores the check inactive without its rule sets and metrics, then deletes it on its agent; an
  // agent that is gone or inactive is not asked. groupsAffected gets the rule-set groups that lost
  // a member, also on failure.
  errors::Status deactivateCheck(const request::Context& ctx, db::CheckBundleCheck& check,
                                 std::vector<std::int32_t>& groupsAffected);

  // Check moves (move_service.cpp, move_worker.cpp). A move is filed for a check and performed by
  // the worker LoadCheckMoves starts; ProcessCheckMove is the worker's, recording a failure on the
  // move's row through processError.
  errors::Result<CheckMoves> GetCheckMoves(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<CheckMove> GetCheckMoveByID(const request::Context& ctx, std::int32_t id);
  // None: a body that held no record.
  errors::Result<CheckMove> SaveCheckMove(const request::Context& ctx, const CheckMove* move);
  errors::Result<std::int64_t> DeleteCheckMove(const request::Context& ctx, std::int32_t id);
  // Starts the worker unless moves are not to be processed here; the result stops it and waits
  // for it, and does nothing when called again.
  request::CancelFunc LoadCheckMoves(const request::Context& ctx);
  errors::Status ProcessCheckMove(const request::Context& ctx, CheckMove move);
  // Logs the failure, stores the short text on the move's row and gives the failure back.
  errors::Error processError(const request::Context& ctx, CheckMove& move, const errors::Error& err,
                             std::string_view text);
  // Claims and performs pending moves until none is left or the context ends.
  void processCheckMoveBatch(const request::Context& ctx);

  // The collaborators, for the operations that follow in other files.
  const std::shared_ptr<DB>& Store() const { return db_; }
  const std::shared_ptr<Lumbra>& TimeSeries() const { return idb_; }
  const std::shared_ptr<logger::Logger>& Log() const { return log_; }
  const std::shared_ptr<cache::MemcacheClient>& Cache() const { return mc_; }
  std::shared_ptr<VantrelClient> Vantrel(std::string addr, std::shared_ptr<const vantrel::ClusterCNs> cns) const {
    return vantrel_(std::move(addr), std::move(cns));
  }

 private:
  // The save, under the bundle's lock when the caller took it already (a bundle metrics save,
  // which reads the bundle it merges into); the save's last write ends the lock.
  errors::Result<CheckBundle> saveCheckBundle(const request::Context& ctx, CheckBundle cb, bool duplicate,
                                              bool testMode, bool replaceMode,
                                              const std::vector<std::string>& dedupeParams,
                                              const std::vector<std::string>& setMetricType,
                                              detail::BundleLock* held);

  std::shared_ptr<DB> db_;
  std::shared_ptr<Lumbra> idb_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<cache::MemcacheClient> mc_;
  VantrelFactory vantrel_;
};

// None without an SQL handle or a time-series view; an absent logger becomes the null logger. The
// agent-client factory builds clients with this logger and telemetry.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<Lumbra> idb, std::shared_ptr<cache::MemcacheClient> mc,
                                    std::shared_ptr<stats::Telemetry> tel);

// An agent client as the check service uses it.
std::shared_ptr<VantrelClient> AdaptVantrelClient(std::shared_ptr<vantrel::Client> client);

}  // namespace dravik::check
