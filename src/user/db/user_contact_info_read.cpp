// A user's contact rows and external services, read into one shape.
#include "request/fields.h"
#include "sqldb/pipeline.h"
#include "sqldb/query.h"
#include "toolkit/checked_time.h"
#include "user/db/user_db.h"

namespace dravik::user::db {
namespace {

// Both halves give the same five columns in the order readContactInfo scans them, so a change to
// one half needs the same change in the other and in the Scan. A service's name takes the place of
// the contact method, its id the place of the contact info, and the user itself stands as the last
// modifier. $1 appears twice but is one bound parameter.
constexpr std::string_view kContactInfoSQL = R"(SELECT user_contact_info.user_id, user_contact_info.contact_method,
       user_contact_info.contact_info, user_contact_info.last_modified_by, user_contact_info.last_modified_on
FROM user_contact_info JOIN users ON users.user_id = user_contact_info.user_id
WHERE users.user_id = $1
UNION ALL
SELECT user_external_services.user_id, user_external_services.service_name, user_external_services.service_id,
       users.user_id, user_external_services.last_modified_on
FROM user_external_services JOIN users ON users.user_id = user_external_services.user_id
WHERE users.user_id = $1)";

using Rows = errors::Result<std::unique_ptr<sqldb::SQLRows>>;

// Takes the query's result whole, failure included, so that the single read and the pipelined read
// wrap errors alike. It is all or nothing: a failure at a later row drops the rows already read. A
// user without rows gives an empty vector, not an error.
errors::Result<std::vector<UserContactInfo>> readContactInfo(const request::Context& ctx, Rows rows) {
  if (!rows) {
    return std::unexpected(errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query user contact info  data"));
  }
  std::vector<UserContactInfo> out;
  while (true) {
    // Asked before each row, so a context that ends midway gives its own error, not one wrapped as
    // a database error.
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    if (!(*rows)->Next()) break;
    UserContactInfo info;
    request::FieldTime modified;
    auto st = (*rows)->Scan(&info.UserID, &info.ContactMethod, &info.ContactInfo, &info.LastModifiedBy, &modified);
    // Put into st so that a NULL time takes the same wrapping as a failed scan.
    if (st && !modified.Valid) {
      st = std::unexpected(errors::New(errors::ErrDatabase, "last_modified_on is NULL"));
    }
    if (!st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan user contact info row"));
    }
    // A stored time beyond what the clock's nanoseconds hold takes the nearest bound, not a wrapped one.
    info.LastModifiedOn = toolkit::ToNanoTimeClamped(std::chrono::sys_seconds(std::chrono::seconds(modified.Value)));
    out.push_back(std::move(info));
  }
  // Next gives false at the end of the rows and on a failure alike; without this check a list cut
  // short would pass for a complete one.
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve user contact info data"));
  }
  return out;
}

// Without a list request the builder's default page applies to the whole union: 21 rows.
sqldb::Query contactInfoQuery(sqldb::SQLDB* db, sqldb::SQLTX* tx, std::int32_t userID) {
  return sqldb::Query{.DB = db, .Tx = tx, .Base = std::string(kContactInfoSQL), .Params = {std::int64_t{userID}},
                      .Count = 1};
}

}  // namespace

errors::Result<std::vector<UserContactInfo>> UserDB::GetUserContactInfo(const request::Context& ctx,
                                                                        sqldb::SQLTX* tx, std::int32_t userID) {
  auto q = contactInfoQuery(sql_.get(), tx, userID);
  return readContactInfo(ctx, q.QueryRows(ctx));
}

// Gives one entry for each id, in the order of the ids, with a failure standing in its user's
// place.
std::vector<errors::Result<std::vector<UserContactInfo>>> UserDB::GetUsersContactInfo(
    const request::Context& ctx, std::span<const std::int32_t> userIDs) {
  std::vector<errors::Result<std::vector<UserContactInfo>>> out;
  out.reserve(userIDs.size());
  // One statement text for every user: only the first argument differs.
  auto q = contactInfoQuery(sql_.get(), nullptr, 0);
  // Parse has to come first, since the loop below queues the finished q.SQL. When it fails, the
  // same error is entered for each user, so the result still matches userIDs in length.
  if (auto st = q.Parse(); !st) {
    for (std::size_t i = 0; i < userIDs.size(); ++i) out.push_back(readContactInfo(ctx, std::unexpected(st.error())));
    return out;
  }
  sqldb::Pipeline p;
  for (std::int32_t id : userIDs) {
    // Copied for each user because the list is moved into the pipeline; the front entry is $1, and
    // the 0 given above is a placeholder.
    auto args = q.Params;
    args.front() = std::int64_t{id};
    p.Query(q.SQL, std::move(args));
  }
  sql_->RunPipeline(ctx, p);
  for (std::size_t i = 0; i < userIDs.size(); ++i) out.push_back(readContactInfo(ctx, p.TakeRows(i)));
  return out;
}

}  // namespace dravik::user::db

namespace dravik::user {

// The result can be shorter than userIDs, so check its size before indexing by user: for ids 5, 6
// and 7 with 6 failing, it holds two entries, the second being the error.
std::vector<errors::Result<std::vector<db::UserContactInfo>>> DB::GetUsersContactInfo(
    const request::Context& ctx, std::span<const std::int32_t> userIDs) {
  std::vector<errors::Result<std::vector<db::UserContactInfo>>> out;
  for (std::int32_t id : userIDs) {
    out.push_back(GetUserContactInfo(ctx, nullptr, id));
    if (!out.back()) break;
  }
  return out;
}

}  // namespace dravik::user
