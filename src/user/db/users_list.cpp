// The user list. One row per user needs DISTINCT ON the user id, which PostgreSQL orders only by
// that id; the distinct users are therefore taken in a subquery, which also holds the search and
// the filters, and the requested order, limit and offset apply outside it.
#include <fmt/format.h>

#include "request/accessors.h"
#include "sqldb/page.h"
#include "sqldb/query.h"
#include "user/db/detail/user_columns.h"
#include "user/db/user_db.h"

namespace dravik::user::db {
namespace {

constexpr std::string_view kVisibleUsersSQL =
    "SELECT DISTINCT ON (users.user_id) users.user_id, users.firstname, users.lastname, users.email, "
    "users.password, users.active, users.created_on, users.confirmed_on, users.ended_on, "
    "users.extended_permissions, users.preferences, users.is_account_user, user_account_role.account_id "
    "FROM users LEFT JOIN user_account_role ON users.user_id = user_account_role.user_id "
    "WHERE (users.user_id = $1 OR user_account_role.account_id = $2)";

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// " ORDER BY u.<column> [dir], ..., u.user_id": the columns of the subquery's result; the user id
// last keeps pages stable among equal values.
errors::Result<std::string> outerOrder(const sqldb::QueryRequest& req) {
  std::string dir;
  if (equalsIgnoreCase(req.Dir, "asc")) dir = " ASC";
  if (equalsIgnoreCase(req.Dir, "desc")) dir = " DESC";
  std::string order;
  std::string_view names = req.Order;
  while (!names.empty()) {
    auto comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    const sqldb::Field* field = sqldb::FindField(userSearchFields, name);
    if (field == nullptr) {
      return std::unexpected(
          errors::New(errors::ErrInvalidValue, "unable to parse query order value: " + std::string(name)));
    }
    order += order.empty() ? " ORDER BY " : ", ";
    order += "u." + field->Name + dir;
  }
  order += order.empty() ? " ORDER BY u.user_id" : ", u.user_id";
  return order;
}

}  // namespace

errors::Result<user::UserList> UserDB::GetUsers(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const std::optional<sqldb::QueryRequest>& req) {
  auto caller = request::ContextUserID(ctx);
  if (!caller) return std::unexpected(caller.error());
  const std::int32_t account = request::ContextAccountID(ctx).value_or(0);

  std::optional<sqldb::QueryRequest> inner = req;
  if (inner) {
    inner->Order.clear();
    inner->Dir.clear();
  }
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = inner, .Base = std::string(kVisibleUsersSQL),
                 .Fields = userSearchFields, .Params = {std::int64_t{*caller}, std::int64_t{account}}, .Count = 2};
  auto passBuilderError = [](const errors::Error& err) -> errors::Error {
    if (errors::ErrorHas(&err, "unable to parse query")) return err;
    return errors::Wrap(err, errors::ErrDatabase, "unable to query users data");
  };
  if (auto st = q.Parse(); !st) return std::unexpected(passBuilderError(st.error()));
  auto order = outerOrder(req.value_or(sqldb::QueryRequest{}));
  if (!order) return std::unexpected(order.error());

  // The builder ends the statement with " LIMIT n OFFSET m"; the page moves outside.
  const auto tail = q.SQL.rfind(" LIMIT ");
  if (tail == std::string::npos) {
    return std::unexpected(errors::New(errors::ErrDatabase, "unable to query users data"));
  }
  q.SQL = fmt::format("SELECT {} FROM ({}) AS u{}{}", detail::UserColumnList("u"), q.SQL.substr(0, tail), *order,
                      q.SQL.substr(tail));

  auto rows = q.QueryRows(ctx);
  if (!rows) return std::unexpected(passBuilderError(rows.error()));

  user::UserList out;
  auto more = sqldb::ReadPage(ctx, **rows, q.Limit, [&out](sqldb::SQLRows& row) -> errors::Status {
    detail::UserColumns columns;
    if (auto st = columns.ScanFrom(row); !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan user row"));
    }
    auto user = std::move(columns).ToUser();
    if (!user) return std::unexpected(user.error());
    out.Users.push_back(std::move(*user));
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  out.More = *more;
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve users data"));
  }
  return out;
}

}  // namespace dravik::user::db
