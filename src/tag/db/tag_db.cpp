/*
 * Lists an account's live tags from tag_codes and opens transactions for the tag store. GetTags
 * takes the account from the request context, lets the query builder add the caller's paging to a
 * fixed SELECT, and reads one page of rows into a TagList.
 */
#include "tag/db/tag_db.h"

#include "request/accessors.h"
#include "sqldb/page.h"
#include "sqldb/query.h"

namespace dravik::tag::db {

std::shared_ptr<TagDB> NewTagDB(std::shared_ptr<sqldb::SQLDB> sql) {
  // NewService turns this null into a null service, so the methods use the handle unchecked.
  if (!sql) return nullptr;
  return std::make_shared<TagDB>(std::move(sql));
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> TagDB::BeginTx(const request::Context& ctx,
                                                             const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

errors::Result<tag::TagList> TagDB::GetTags(const request::Context& ctx, sqldb::SQLTX* tx,
                                            const std::optional<sqldb::QueryRequest>& req) {
  auto account = request::ContextAccountID(ctx);
  if (!account) {
    return std::unexpected(errors::Wrap(account.error(), errors::ErrForbidden, "unable to get account id from context"));
  }
  // No searchable fields: an order or a filter names no field and is refused by the builder.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req,
                 .Base = "SELECT tag_category, tag_value FROM tag_codes WHERE account_id = $1 AND deleted = false",
                 .Params = {std::int64_t{*account}}, .Count = 1};
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    // A request the builder refuses is recognised by this message text and returned as it is; if
    // the text changes, refusals get wrapped as failed queries.
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return std::unexpected(errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query tag data"));
  }

  tag::TagList out;
  auto more = sqldb::ReadPage(ctx, **rows, q.Limit, [&out](sqldb::SQLRows& row) -> errors::Status {
    Tag tag;
    if (auto st = row.Scan(&tag.Category, &tag.Value); !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan tag row"));
    }
    out.Tags.push_back(std::move(tag));
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  out.More = *more;
  // Rows can also stop coming because the read failed, so a page counts as complete only after
  // this check.
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve tag data"));
  }
  return out;
}

}  // namespace dravik::tag::db
