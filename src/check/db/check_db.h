// The check store: check bundles, checks, filter sets, the change log, check metrics and the
// placement queries over the agent estate. Every operation takes the request context and an
// optional transaction (none: the statement runs on the pool); account-scoped operations read the
// account from the context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check/db/bundle_record.h"
#include "check/db/check_record.h"
#include "check/db/metric_record.h"
#include "check/db/move_record.h"
#include "check/db/placement_record.h"
#include "check/store.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"

namespace dravik::check::db {

class CheckDB final : public check::DB {
 public:
  // Use NewCheckDB.
  explicit CheckDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}

  // The handle's own operations.
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx) { return BeginTx(ctx, {}); }
  errors::Status Close() { return sql_->Close(); }
  errors::Status PingContext(const request::Context& ctx) { return sql_->PingContext(ctx); }
  sqldb::PoolStats Stats() { return sql_->Stats(); }
  sqldb::SQLDB& SQL() const { return *sql_; }

  // Checks of the context's account, active or not.
  errors::Result<CheckList> GetChecks(const request::Context& ctx, sqldb::SQLTX* tx,
                                      const std::optional<sqldb::QueryRequest>& req) override;
  errors::Result<Check> GetCheckByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) override;
  errors::Result<Check> GetCheckByUUID(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view uuid) override;
  // The id of an active check of the context's account.
  errors::Result<std::int32_t> GetCheckID(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view uuid) override;
  // The check's tag set, whatever its account: seven naming tags, then the bundle's tags.
  errors::Result<std::vector<std::string>> GetCheckTags(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t id) override;
  // Active checks (or, with bundles, active bundles of active parent checks) per module.
  errors::Result<std::vector<CheckCount>> GetCheckCounts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         bool bundles) override;

  // Bundles of the context's account with their parent checks: only active ones unless the request
  // searches, filters or orders on the status.
  errors::Result<CheckBundleList> GetCheckBundles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  const std::optional<sqldb::QueryRequest>& req) override;
  errors::Result<CheckBundle> GetCheckBundleByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) override;
  // Every check, active or not, of the given bundles of the context's account, with its agent's address.
  errors::Result<std::vector<CheckBundleCheck>> GetCheckBundleChecks(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                     const std::vector<std::int32_t>& bundleIDs) override;
  errors::Result<CheckBundleCheck> GetCheckBundleCheckByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::int32_t checkID) override;
  // Inserts (drawing an id for id 0) or updates a bundle of the context's account; gives the record
  // with its stored id, not read back.
  errors::Result<CheckBundle> SaveCheckBundle(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const CheckBundle* bundle) override;
  // Inserts (drawing an id and a UUID when absent) or updates a check of the context's account, by
  // the context's user; gives the check read back.
  errors::Result<CheckBundleCheck> SaveCheckBundleCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        const CheckBundleCheck* check) override;
  // Stores the check inactive with the record's filter set, usage, definition and status.
  errors::Result<std::int64_t> DeactivateCheckBundleCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const CheckBundleCheck& check) override;

  // Filter sets, shared by content between checks of any account.
  errors::Result<CheckFilter> GetCheckFilterByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id);
  errors::Result<CheckFilter> GetCheckFilterByFilter(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::string_view filterRegex, std::string_view filterRulesJSON,
                                                     std::int32_t autoAddLimit) override;
  // Inserts or updates with a new version; gives the row read back.
  errors::Result<CheckFilter> SaveCheckFilter(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const CheckFilter* filter) override;
  errors::Result<std::int64_t> DeleteCheckFilter(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id);

  // Metrics of the given checks of the context's account; with getAvail inactive ones too.
  errors::Result<std::vector<CheckMetric>> GetCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           bool getAvail,
                                                           const std::vector<std::string>& checkUUIDs) override;
  errors::Result<CheckMetric> GetCheckMetricByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::string_view checkUUID, std::string_view metricName);
  errors::Result<CheckMetric> SaveCheckMetric(const request::Context& ctx, sqldb::SQLTX* tx, const CheckMetric* metric);
  // Brings the stored metrics of the named checks in line with vs: one insert, one update and (with
  // deleteExisting) one deactivation, each of any size. Records of stored metrics take the stored
  // type and histogram marker unless named in setMetricType. Gives the rows written.
  errors::Result<std::int64_t> SaveCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                std::vector<CheckMetric>& vs,
                                                const std::vector<std::string>& setMetricType,
                                                bool deleteExisting) override;
  errors::Result<std::int64_t> DeleteCheckMetric(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::string_view checkUUID, std::string_view metricName);
  errors::Result<std::int64_t> DeleteAllCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::string_view checkUUID) override;
  errors::Result<std::int64_t> PurgeCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::string_view checkUUID);
  errors::Result<ParentCheckInfo> GetParentCheckInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t bundleID) override;
  // Units known to every account and to the context's own, lower-cased.
  errors::Result<std::vector<MetricUnit>> GetMetricUnits(const request::Context& ctx, sqldb::SQLTX* tx);
  // Registers, lower-cased for the context's account, the given units not yet known.
  errors::Result<std::int64_t> SaveMetricUnits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const std::vector<MetricUnit>* units) override;

  // A group offering the module (exact name) with an agent not retired: one the account may use, or
  // with free any group of type "free"; the first the database gives.
  errors::Result<TavoGroup> GetTavoGroupWithModule(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::int32_t accountID, std::string_view module, bool free) override;
  // The active agent with an aggregator and the fewest metrics in a group the context's account may use.
  errors::Result<TavoInfo> GetLeastUsedTavo(const request::Context& ctx, sqldb::SQLTX* tx,
                                            std::int32_t groupID) override;
  // The agent and the other agents of its group (once per aggregator link); agents without a link
  // are left out, so such an agent is "tavo not found".
  errors::Result<TavoWithGroup> GetTavoInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                            std::int32_t tavoID) override;
  errors::Result<std::int32_t> GetTavoIDByCN(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view cn);
  // By account id when above 0, else by the account owning the check.
  errors::Result<CheckAccountInfo> GetAccountInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  std::int32_t accountID, std::int32_t checkID) override;
  // Active checks of the account with the module and target on any of the brokers ("/broker/<id>"
  // or "<id>"), one row per check.
  errors::Result<std::vector<DuplicateCheck>> GetDuplicateChecks(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t accountID, std::string_view module,
                                                                 std::string_view target,
                                                                 const std::vector<std::string>& brokers) override;

  // Sequences: new bundle ids, new check ids, definition sequence numbers (shared with filter-set
  // versions).
  errors::Result<std::int32_t> GetNextCheckBundleID(const request::Context& ctx, sqldb::SQLTX* tx) override;
  errors::Result<std::int32_t> GetNextCheckID(const request::Context& ctx, sqldb::SQLTX* tx) override;
  errors::Result<std::int32_t> GetNextCheckSeq(const request::Context& ctx, sqldb::SQLTX* tx) override;
  // Marks the bundle deleted (keyed by id alone); rows changed.
  errors::Result<std::int64_t> DeleteCheckBundle(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) override;
  errors::Result<std::int64_t> PurgeCheckBundles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::int32_t parentCheckID);
  // Marks a check of the context account inactive, by the context user.
  errors::Result<std::int64_t> DeleteCheckBundleCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      std::int32_t checkID);
  errors::Result<std::int64_t> PurgeCheckBundleCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t checkID);
  // The lowest check id of the bundle, active or not.
  errors::Result<std::int32_t> GetFilterCheckID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                std::int32_t bundleID) override;
  errors::Status SetConstraintsDeferred(const request::Context& ctx, sqldb::SQLTX* tx) override;
  errors::Result<std::int32_t> LogCheckChange(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const LogCheckChangeInfo& info) override;
  errors::Result<std::int64_t> PurgeCheckLogs(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t checkID);
  // Queues one check of an agent for a rebuild; an existing entry counts as done.
  errors::Result<std::string> ReconstituteTavoCheck(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view cn,
                                                    std::int32_t checkID) override;
  // Removes the check's alert rule sets, their contact groups and group memberships, closing the gap
  // each removed member leaves in its group's order.
  errors::Result<EventCriteriaRemoval> DeleteEventCriteria(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::string_view checkUUID) override;

  // Check moves (moves.cpp). Reads, saves and deletes reach only moves of the context's account's
  // checks; the claim and the bundle's brokers are the worker's, before it knows an account.
  errors::Result<CheckMoveList> GetCheckMoves(const request::Context& ctx, sqldb::SQLTX* tx,
                                              const std::optional<sqldb::QueryRequest>& req) override;
  errors::Result<CheckMove> GetCheckMoveByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                             std::int32_t checkID) override;
  // Inserts or updates the check's move (agents 0 and an absent error keep the stored ones; an
  // empty error clears it) and gives it read back.
  errors::Result<CheckMove> SaveCheckMove(const request::Context& ctx, sqldb::SQLTX* tx,
                                          const CheckMove* move) override;
  errors::Result<std::int64_t> DeleteCheckMove(const request::Context& ctx, sqldb::SQLTX* tx,
                                               std::int32_t checkID) override;
  // Marks one pending move "in progress" and gives it as it was before.
  errors::Result<CheckMove> GetPendingCheckMove(const request::Context& ctx, sqldb::SQLTX* tx) override;
  // The broker group of every check of the bundle, in any state, repeats kept.
  errors::Result<std::vector<std::int32_t>> GetBrokersInCheckBundle(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    std::int32_t bundleID) override;

 private:
  sqldb::SQLStatements& on(sqldb::SQLTX* tx) const {
    return tx ? static_cast<sqldb::SQLStatements&>(*tx) : static_cast<sqldb::SQLStatements&>(*sql_);
  }

  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<CheckDB> NewCheckDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::check::db
