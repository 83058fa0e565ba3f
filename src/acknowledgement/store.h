// The acknowledgement store as the acknowledgement service sees it. AcknowledgementDB
// (acknowledgement/db/ack_db.h) is the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "acknowledgement/db/ack_record.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"

namespace dravik::acknowledgement {

struct AckList {
  std::vector<db::Ack> Acks{};
  bool More = false;
};

// The account is always the request context's, reached through each acknowledgement's alert.
// Operations run in the transaction when one is given, else on the store's pool.
class DB {
 public:
  virtual ~DB() = default;
  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  virtual errors::Result<std::int64_t> DeleteAcknowledgement(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::int32_t id) = 0;
  virtual errors::Result<db::Ack> GetAcknowledgementByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t id) = 0;
  virtual errors::Result<AckList> GetAcknowledgements(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const std::optional<sqldb::QueryRequest>& req) = 0;
  // Creates or updates an acknowledgement; gives it as stored. Given a transaction, the save holds
  // the alert against other saves until the transaction ends.
  virtual errors::Result<db::Ack> SaveAcknowledgement(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const db::Ack* ack) = 0;
};

}  // namespace dravik::acknowledgement
