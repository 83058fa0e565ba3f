// The store of the agent estate: broker groups and their agents, the agents' condition reports,
// provisioning records, aggregators with their assignments, and the rebuild queue. Every operation
// takes the request context and an optional transaction (none: each statement runs by itself on
// the pool); none begins or ends a transaction of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/db/records.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"

namespace dravik::broker::db {

struct TavoGroupList {
  std::vector<TavoGroup> Groups{};
  bool More = false;
};

struct ConditionBrokerList {
  std::vector<ConditionBroker> Brokers{};
  bool More = false;
};

struct BrimcastChoice {
  std::int32_t BrimcastID = 0;
  std::string Description{};
};

class BrokerDB {
 public:
  // Use NewBrokerDB.
  explicit BrokerDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}

  // The handle's own operations.
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options = {});
  errors::Status Close() { return sql_->Close(); }
  errors::Status PingContext(const request::Context& ctx) { return sql_->PingContext(ctx); }
  sqldb::PoolStats Stats() { return sql_->Stats(); }
  sqldb::SQLDB& SQL() const { return *sql_; }

  // Broker groups and agents.
  // The groups the request's account may use, each with its agents (retired ones only when the
  // search names "status:" or "tavo_group_id:"). A size below 1 is set to 1000 in req. Limit and
  // offset count agent rows; More tells that the groups outnumber the size.
  errors::Result<TavoGroupList> GetTavoGroups(const request::Context& ctx, sqldb::SQLTX* tx,
                                              sqldb::QueryRequest& req, bool countChecks);
  errors::Result<TavoGroup> GetTavoGroupByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                             bool countChecks);
  // An inactive group with one unprovisioned agent, in one statement; read back through the
  // caller's visibility.
  errors::Result<TavoGroup> AddBrokerSlot(const request::Context& ctx, sqldb::SQLTX* tx,
                                          const std::optional<TavoGroup>& group);
  // Active checks by group and module: all of an owned group, only the account's of a public one.
  errors::Result<CheckCountMap> GetCheckCounts(const request::Context& ctx, sqldb::SQLTX* tx,
                                               const std::vector<std::int32_t>& groupIDs, std::int32_t accountID);
  // The active agents the aggregator with this UUID serves.
  errors::Result<std::vector<BrimcastTavos>> GetBrimcastTavos(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::string_view brimcastUUID);

  // Agent conditions.
  errors::Result<ConditionBrokerList> GetConditionBrokers(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const std::optional<sqldb::QueryRequest>& req);
  errors::Result<ConditionBroker> GetConditionBrokerByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t tavoID);
  errors::Result<ConditionUpdate> GetConditionUpdateByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::string_view cn);
  // Validates the report, merges it into the agent's stored condition and stores the result.
  errors::Result<ConditionUpdate> SaveConditionUpdate(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const std::optional<ConditionUpdate>& update);

  // Provisioning, aggregators, the rebuild queue and selfchecks.
  // Holds the agent's row (not retired) until tx ends, in the mode that still lets rows refer to
  // it; gives whether there is one.
  errors::Result<bool> LockProvisionBroker(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view cn);
  errors::Result<ProvisionBroker> GetProvisionBroker(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::string_view cn);
  errors::Result<ProvisionBroker> SaveProvisionBroker(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const std::optional<ProvisionBroker>& record);
  // 0 for a public group.
  errors::Result<std::int32_t> GetBrokerAccount(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t groupID);
  // 0 when no group of the account (a public one without an account) has exactly this name.
  errors::Result<std::int32_t> FindClusterByName(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::optional<std::int32_t> accountID, std::string_view name);
  // 0 when no group has the id.
  errors::Result<std::int32_t> UpdateClusterName(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t groupID,
                                                 std::string_view name);
  // Check UUID -> tag set, for every active check on the group's agents.
  errors::Result<std::map<std::string, std::vector<std::string>>> GetClusterCheckTags(const request::Context& ctx,
                                                                                      sqldb::SQLTX* tx,
                                                                                      std::int32_t groupID);
  errors::Result<std::vector<std::int32_t>> GetBrimcastGroups(const request::Context& ctx, sqldb::SQLTX* tx);
  // The aggregator of the group to give an agent of the account: one whose swimlane names the
  // account first, then the one serving the fewest active agents.
  errors::Result<BrimcastChoice> GetLeastUsedBrimcast(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      std::int32_t brimcastGroupID, std::int32_t accountID);
  // An existing assignment, or entry, counts as done.
  errors::Result<std::pair<std::int32_t, std::int32_t>> AddTavoToBrimcast(const request::Context& ctx,
                                                                         sqldb::SQLTX* tx, std::int32_t brimcastID,
                                                                         std::int32_t tavoID);
  errors::Result<std::string> MarkForReconstitute(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view cn);
  errors::Result<Selfcheck> GetSelfcheck(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t tavoID);

 private:
  sqldb::SQLStatements& on(sqldb::SQLTX* tx) const {
    return tx ? static_cast<sqldb::SQLStatements&>(*tx) : static_cast<sqldb::SQLStatements&>(*sql_);
  }

  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<BrokerDB> NewBrokerDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::broker::db
