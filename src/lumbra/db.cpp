/*
 * Wraps a full SQL handle in an adapter that offers only the single-row query and passes it on
 * unchanged. The adapter shares ownership, so the handle lives at least as long as the view.
 */
#include "lumbra/db.h"

namespace dravik::lumbra {

namespace {

class sqlView final : public DB {
 public:
  explicit sqlView(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}
  std::unique_ptr<sqldb::SQLRow> QueryRowContext(const request::Context& ctx, std::string_view query,
                                                 std::span<const sqldb::Param> args) override {
    return sql_->QueryRowContext(ctx, query, args);
  }

 private:
  std::shared_ptr<sqldb::SQLDB> sql_;
};

}  // namespace

std::shared_ptr<DB> NarrowSQL(std::shared_ptr<sqldb::SQLDB> sql) {
  // Without this test a null handle would become a non-null DB, and callers that check for a
  // database would take it as connected.
  if (!sql) return nullptr;
  return std::make_shared<sqlView>(std::move(sql));
}

}  // namespace dravik::lumbra
