// The check store as the check service sees it. CheckDB (check/db/check_db.h) is the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/db/bundle_record.h"
#include "check/db/check_record.h"
#include "check/db/metric_record.h"
#include "check/db/move_record.h"
#include "check/db/placement_record.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"

namespace dravik::check {

// The account is always the request context's. Operations run in the transaction when one is
// given, else on the store's pool.
class DB {
 public:
  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~DB() = default;
  // The caller owns the transaction and lends it to the other methods as a plain pointer, so it
  // must outlive those calls. Writes that have to stand or fall together need the same pointer; a
  // null one sends each to the pool separately.
  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  // Takes a request that is already parsed, whereas the service's method of the same name receives
  // the raw URL query.
  virtual errors::Result<db::CheckList> GetChecks(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  const std::optional<sqldb::QueryRequest>& req) = 0;
  virtual errors::Result<db::Check> GetCheckByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) = 0;
  virtual errors::Result<db::Check> GetCheckByUUID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::string_view uuid) = 0;
  virtual errors::Result<std::int32_t> GetCheckID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  std::string_view uuid) = 0;
  virtual errors::Result<std::vector<std::string>> GetCheckTags(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                std::int32_t id) = 0;
  // The flag changes what is counted: one active bundle with three active checks adds three to its
  // module without it and one with it.
  virtual errors::Result<std::vector<db::CheckCount>> GetCheckCounts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                     bool bundles) = 0;
  virtual errors::Result<std::int32_t> GetFilterCheckID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t bundleID) = 0;
  // The lookup half of the service's createFilterset, with SaveCheckFilter as the storing half.
  // That write is made outside any transaction, so rolling back an activation does not undo it.
  virtual errors::Result<db::CheckFilter> GetCheckFilterByFilter(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::string_view filterRegex,
                                                                 std::string_view filterRulesJSON,
                                                                 std::int32_t autoAddLimit) = 0;
  virtual errors::Result<db::CheckFilter> SaveCheckFilter(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const db::CheckFilter* filter) = 0;

  // What activation and deactivation of a check use.
  virtual errors::Result<std::int32_t> GetNextCheckSeq(const request::Context& ctx, sqldb::SQLTX* tx) = 0;
  virtual errors::Result<std::int32_t> GetNextCheckBundleID(const request::Context& ctx, sqldb::SQLTX* tx) = 0;

  // What reading, saving and deleting bundles use.
  virtual errors::Result<db::CheckBundleList> GetCheckBundles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              const std::optional<sqldb::QueryRequest>& req) = 0;
  // The service returns a bundle whatever its status, so callers that need an active one must look
  // at the status themselves.
  virtual errors::Result<db::CheckBundle> GetCheckBundleByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::int32_t id) = 0;
  // Takes many bundle ids so that a list of bundles needs one call, not one per bundle. The rows
  // come back in one flat list, and each names its bundle in CheckBundleID.
  virtual errors::Result<std::vector<db::CheckBundleCheck>> GetCheckBundleChecks(
      const request::Context& ctx, sqldb::SQLTX* tx, const std::vector<std::int32_t>& bundleIDs) = 0;
  // Concerns the stored bundle only. Withdrawing its checks from their agents is separate work
  // that the service does through the agent client.
  virtual errors::Result<std::int64_t> DeleteCheckBundle(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t id) = 0;
  // Matches on module, target and brokers only. The configuration parameters to compare are not
  // passed in, so the rows are candidates and checkDuplicates still has to compare those.
  virtual errors::Result<std::vector<db::DuplicateCheck>> GetDuplicateChecks(
      const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t accountID, std::string_view module,
      std::string_view target, const std::vector<std::string>& brokers) = 0;
  // The result feeds the service's usage-limit and selector-filter rules. Both ids have the same
  // integer type, so the compiler will not notice if they are swapped.
  virtual errors::Result<db::CheckAccountInfo> GetAccountInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::int32_t accountID, std::int32_t checkID) = 0;
  virtual errors::Result<std::int32_t> GetNextCheckID(const request::Context& ctx, sqldb::SQLTX* tx) = 0;
  virtual errors::Result<db::TavoGroup> GetTavoGroupWithModule(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               std::int32_t accountID, std::string_view module,
                                                               bool free) = 0;

  // Placement, metrics, rule sets and the change log, for activation and deactivation.
  virtual errors::Result<db::TavoInfo> GetLeastUsedTavo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t groupID) = 0;
  // Takes an agent's id, not a group's, and returns that agent's row along with the rows of its
  // group. Rows carry their status, and getTavoAddress does its own sorting out of those that are
  // not active.
  virtual errors::Result<db::TavoWithGroup> GetTavoInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t tavoID) = 0;
  // With getAvail false only active metrics are returned, which is what getCheckBundleMetrics
  // relies on when it adds the parent's rows without testing their status. With true the others
  // come as well.
  virtual errors::Result<std::vector<db::CheckMetric>> GetCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                       bool getAvail,
                                                                       const std::vector<std::string>& checkUUIDs) = 0;
  // Deferred constraints are checked at commit instead of after each statement, so rows that refer
  // to each other can be written in either order. This matters only inside a transaction, and a
  // violation may then surface as late as the commit.
  virtual errors::Status SetConstraintsDeferred(const request::Context& ctx, sqldb::SQLTX* tx) = 0;
  // The record passed in is const, so whatever the store settles while saving is found only in the
  // returned one; carry on with that.
  virtual errors::Result<db::CheckBundle> SaveCheckBundle(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const db::CheckBundle* bundle) = 0;
  virtual errors::Result<db::CheckBundleCheck> SaveCheckBundleCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    const db::CheckBundleCheck* check) = 0;
  // A database step only. The service's deactivateCheck stores the inactive state first and asks
  // the agent to delete the check afterwards.
  virtual errors::Result<std::int64_t> DeactivateCheckBundleCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  const db::CheckBundleCheck& check) = 0;
  virtual errors::Result<std::int64_t> SaveMetricUnits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       const std::vector<db::MetricUnit>* units) = 0;
  // The metric list is taken by non-const reference, so do not count on it being unchanged after
  // the call.
  virtual errors::Result<std::int64_t> SaveCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::vector<db::CheckMetric>& vs,
                                                        const std::vector<std::string>& setMetricType,
                                                        bool deleteExisting) = 0;
  virtual errors::Result<std::int64_t> DeleteAllCheckMetrics(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::string_view checkUUID) = 0;
  // An agent's refusal during activation ends up in the change log and is not returned to the
  // caller, so this record is where it can be found later.
  virtual errors::Result<std::int32_t> LogCheckChange(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const db::LogCheckChangeInfo& info) = 0;
  // Takes the check's numeric id, while the metric and event-criteria deletions around it take its
  // UUID; the two are not interchangeable.
  virtual errors::Result<std::string> ReconstituteTavoCheck(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::string_view cn, std::int32_t checkID) = 0;
  virtual errors::Result<db::EventCriteriaRemoval> DeleteEventCriteria(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                       std::string_view checkUUID) = 0;

  // What check moves and bundle metrics use.
  virtual errors::Result<db::CheckMoveList> GetCheckMoves(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const std::optional<sqldb::QueryRequest>& req) = 0;
  // A move is addressed by the id of the check it moves, not by one of its own; DeleteCheckMove
  // works the same way.
  virtual errors::Result<db::CheckMove> GetCheckMoveByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t checkID) = 0;
  virtual errors::Result<db::CheckMove> SaveCheckMove(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const db::CheckMove* move) = 0;
  virtual errors::Result<std::int64_t> DeleteCheckMove(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       std::int32_t checkID) = 0;
  // Takes no id, since the store picks the move. The worker asks again until none is left, so a
  // move that has been claimed must no longer count as pending, or the loop would meet it again.
  virtual errors::Result<db::CheckMove> GetPendingCheckMove(const request::Context& ctx, sqldb::SQLTX* tx) = 0;
  virtual errors::Result<std::vector<std::int32_t>> GetBrokersInCheckBundle(const request::Context& ctx,
                                                                            sqldb::SQLTX* tx,
                                                                            std::int32_t bundleID) = 0;
  // Gives the same record type as GetCheckBundleChecks, but selects a single row by check id.
  virtual errors::Result<db::CheckBundleCheck> GetCheckBundleCheckByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                       std::int32_t checkID) = 0;
  // Keyed by the bundle's id although the result describes a check; the method above takes a check
  // id of the same integer type.
  virtual errors::Result<db::ParentCheckInfo> GetParentCheckInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t bundleID) = 0;
};

}  // namespace dravik::check
