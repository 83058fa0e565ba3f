// The tag store as the tag service sees it. TagDB (tag/db/tag_db.h) is the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"
#include "tag/db/tag_record.h"

namespace dravik::tag {

// One page of an account's live tags and whether more rows follow it.
struct TagList {
  std::vector<db::Tag> Tags{};
  bool More = false;
};

// The account is always the request context's. Operations run in the transaction when one is
// given, else on the store's pool.
class DB {
 public:
  virtual ~DB() = default;
  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  // Deletes the tag from the account; gives the number of catalogue rows marked deleted.
  virtual errors::Result<std::int64_t> DeleteTag(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::string_view tag) = 0;
  virtual errors::Result<TagList> GetTags(const request::Context& ctx, sqldb::SQLTX* tx,
                                          const std::optional<sqldb::QueryRequest>& req) = 0;
};

}  // namespace dravik::tag
