/*
 * Turns the request's account into the id the store binds in its statements, or into a forbidden
 * error wrapping the cause.
 */
#include "metric/db/detail/context_ids.h"

#include "request/accessors.h"

namespace dravik::metric::db::detail {

errors::Result<std::int32_t> accountID(const request::Context& ctx) {
  auto account = request::ContextAccountID(ctx);
  if (!account) {
    return std::unexpected(errors::Wrap(account.error(), errors::ErrForbidden, "unable to get account id from context"));
  }
  return *account;
}

}  // namespace dravik::metric::db::detail
