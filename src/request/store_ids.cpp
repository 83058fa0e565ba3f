/*
 * Fetches the account and user ids through the context accessors on each call, keeping no copy,
 * and passes a failure on wrapped in ErrForbidden with the accessor's error inside.
 */
#include "request/store_ids.h"

#include "request/accessors.h"

namespace dravik::request {

errors::Result<std::int32_t> StoreAccountID(const Context& ctx) {
  auto account = ContextAccountID(ctx);
  if (!account) {
    return std::unexpected(errors::Wrap(account.error(), errors::ErrForbidden, "unable to get account id from context"));
  }
  return *account;
}

errors::Result<std::int32_t> StoreUserID(const Context& ctx) {
  auto user = ContextUserID(ctx);
  if (!user) return std::unexpected(errors::Wrap(user.error(), errors::ErrForbidden, "unable to get user id from context"));
  return *user;
}

}  // namespace dravik::request
