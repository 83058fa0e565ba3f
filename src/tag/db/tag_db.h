// The store of an account's tag catalogue (tag_codes). It lists the live tags and deletes a tag:
// marks it deleted in the catalogue (a predefined tag the account never used gets a deleted row of
// its own), removes it from the tag arrays of the seven kinds of tagged objects, and deletes it
// from the broker-agent groups of the account.
#pragma once

#include <memory>

#include "sqldb/sqldb.h"
#include "tag/store.h"

namespace dravik::tag::db {

class TagDB final : public tag::DB {
 public:
  // Use NewTagDB.
  explicit TagDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx) { return BeginTx(ctx, {}); }
  errors::Result<std::int64_t> DeleteTag(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view tag) override;
  errors::Result<tag::TagList> GetTags(const request::Context& ctx, sqldb::SQLTX* tx,
                                       const std::optional<sqldb::QueryRequest>& req) override;

  sqldb::SQLDB& SQL() const { return *sql_; }

 private:
  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<TagDB> NewTagDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::tag::db
