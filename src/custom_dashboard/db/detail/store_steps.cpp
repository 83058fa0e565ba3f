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

errors::Error ListFailure(const errors::Error& err, std::string message) {
  if (errors::ErrorHas(&err, "unable to parse query")) return err;
  return errors::Wrap(err, errors::ErrInvalidValue, std::move(message));
}

errors::Result<std::int64_t> ChangedRows(const request::Context& ctx, errors::Result<sqldb::SQLResult> ran,
                                         std::string_view runMessage, std::string_view countMessage) {
  if (!ran) return std::unexpected(errors::Wrap(ran.error(), errors::ErrInvalidValue, std::string(runMessage)));
  if (auto st = Live(ctx); !st) return std::unexpected(st.error());
  auto count = ran->RowsAffected();
  if (!count) return std::unexpected(errors::Wrap(count.error(), errors::ErrDatabase, std::string(countMessage)));
  return *count;
}

}  // namespace dravik::custom_dashboard::db::detail
