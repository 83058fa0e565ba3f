/*
 * Serves tag listing and deletion on top of the tag store. Each public call checks the permission
 * first, then does its work, then writes one debug line with the outcome, whether it succeeded or
 * not. Store failures get an error line of their own where they happen. Listing runs without a
 * transaction, while deletion opens one and closes it before judging the row count.
 */
#include "tag/tag.h"

#include <nlohmann/json.hpp>

#include "logger/log.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "sqldb/tx_guard.h"
#include "tag/db/tag_db.h"

namespace dravik::tag {

json::Value Tag::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  return out;
}

Tag Tag::FromStored(const db::Tag& stored) {
  std::string text = stored.Category;
  // The colon only joins two non-empty parts: "env" and "prod" give "/tag/env:prod", "env" alone
  // gives "/tag/env".
  if (!stored.Category.empty() && !stored.Value.empty()) text += ":";
  text += stored.Value;
  if (!text.empty()) text = "/tag/" + text;
  return Tag{std::move(text)};
}

Service::Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::NullLog()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql) {
  auto store = db::NewTagDB(std::move(sql));
  // Checked here because the service calls its store without testing for null.
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(log));
}

errors::Result<Tags> Service::GetTags(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetTags"}, {"query", std::string(rawQuery)}};
  // The work sits in a lambda so that its early returns still reach the debug line below.
  auto result = [&]() -> errors::Result<Tags> {
    // A query that does not parse is the caller's error, so it appears only in the debug line.
    auto req = sqldb::ParseQueryRequest(rawQuery);
    if (!req) return std::unexpected(req.error());
    auto stored = db_->GetTags(ctx, nullptr, *req);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get tags data");
      return std::unexpected(stored.error());
    }
    Tags out;
    out.More = stored->More;
    out.List.reserve(stored->Tags.size());
    for (const auto& tag : stored->Tags) out.List.push_back(Tag::FromStored(tag));
    return out;
  }();
  log_->Write(ctx, logger::LvlDebug, result ? logger::ErrorArg() : logger::ErrorArg(result.error()), &data,
              "request processed");
  return result;
}

errors::Result<std::int64_t> Service::DeleteTag(const request::Context& ctx, std::string_view tag) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteTag"}, {"tag", std::string(tag)}};
  auto result = deleteInTransaction(ctx, tag, data);
  log_->Write(ctx, logger::LvlDebug, result ? logger::ErrorArg() : logger::ErrorArg(result.error()), &data,
              "request processed");
  return result;
}

errors::Result<std::int64_t> Service::deleteInTransaction(const request::Context& ctx, std::string_view tag,
                                                          const logger::Data& data) {
  auto tx = db_->BeginTx(ctx, {});
  if (!tx) {
    log_->Write(ctx, logger::LvlError, tx.error(), &data, "unable to begin transaction");
    return std::unexpected(errors::Wrap(tx.error(), errors::ErrDatabase, "unable to begin transaction"));
  }
  // The guard takes over the transaction; the store only borrows it through Tx() and must be done
  // with it before Close.
  sqldb::TxGuard guard(std::move(*tx));
  auto count = db_->DeleteTag(ctx, guard.Tx(), tag);
  if (!count) log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete tag window");
  // Only a failed deletion rolls back: a count of 0 commits what the statements did.
  if (auto st = guard.Close(count); !st) {
    log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to close transaction");
  }
  if (!count) return std::unexpected(count.error());
  // Tested after the close, so the other statements' work is kept. For a predefined tag the
  // account never used, the store inserts a row already deleted, the update then finds no live
  // row, and the count is 0: the caller gets "tag not found" although the new row stays.
  if (*count == 0) return std::unexpected(errors::New(errors::ErrNotFound, "tag not found"));
  return *count;
}

}  // namespace dravik::tag
