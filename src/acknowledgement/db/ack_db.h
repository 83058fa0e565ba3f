// The store of acknowledgements (acks), each scoped to the request's account through its alert. A
// save keeps the rules of acknowledging: the alert must be the account's, a cleared alert is not
// newly acknowledged, and an alert holds at most one current acknowledgement.
#pragma once

#include <memory>
#include <span>

#include "acknowledgement/store.h"
#include "sqldb/field.h"
#include "sqldb/sqldb.h"

namespace dravik::acknowledgement::db {

std::span<const sqldb::Field> acksSearchFields();

class AcknowledgementDB final : public acknowledgement::DB {
 public:
  // Use NewAcknowledgementDB.
  explicit AcknowledgementDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  errors::Result<std::int64_t> DeleteAcknowledgement(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t id) override;
  errors::Result<Ack> GetAcknowledgementByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) override;
  errors::Result<acknowledgement::AckList> GetAcknowledgements(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               const std::optional<sqldb::QueryRequest>& req) override;
  errors::Result<Ack> SaveAcknowledgement(const request::Context& ctx, sqldb::SQLTX* tx, const Ack* ack) override;

  // The id of the alert's current acknowledgement, 0 when it has none.
  errors::Result<std::int32_t> prevAcknowledged(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t caseID);

  sqldb::SQLDB& SQL() const { return *sql_; }

 private:
  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<AcknowledgementDB> NewAcknowledgementDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::acknowledgement::db
