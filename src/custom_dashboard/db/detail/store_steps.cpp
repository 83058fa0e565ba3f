/*
 * Takes the account or user id out of the request context and gives it as a plain number or as a
 * Forbidden failure, with no database access, so that an operation can end before it builds a
 * statement.
 */
#include "custom_dashboard/db/detail/store_steps.h"

#include "request/accessors.h"

namespace dravik::custom_dashboard::db::detail {

errors::Result<std::int32_t> RequestAccount(const request::Context& ctx) {
  auto account = request::ContextAccountID(ctx);
  if (!account) {
    return std::unexpected(errors::Wrap(account.error(), errors::ErrForbidden, "unable to get account id from context"));
  }
  return *account;
}

errors::Result<std::int32_t> RequestAccountNew(const request::Context& ctx) {
  auto account = request::ContextAccountID(ctx);
  // Only the message is kept here; the accessor's own error is not wrapped.
  if (!account) return std::unexpected(errors::New(errors::ErrForbidden, "unable to get account id from context"));
  return *account;
}

errors::Result<std::int32_t> RequestUser(const request::Context& ctx) {
  auto user = request::ContextUserID(ctx);
  if (!user) {
    return std::unexpected(errors::Wrap(user.error(), errors::ErrForbidden, "unable to get user id from context"));
  }
  return *user;
}

}  // namespace dravik::custom_dashboard::db::detail
