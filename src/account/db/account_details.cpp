// An account read's parts in one round trip: the statements each part's getter runs, sent
// together, and their results read as those getters read them.
#include "account/db/account_db.h"
#include "account/db/detail/readers.h"
#include "sqldb/pipeline.h"

namespace dravik::account::db {

AccountDetails AccountDB::GetAccountDetails(const request::Context& ctx, std::int32_t accountID) {
  sqldb::Pipeline p;
  const std::vector<sqldb::Param> args{sqldb::ToParam(accountID)};
  auto groups = p.Query(std::string(detail::kSelectContactGroups), args);
  auto invites = p.Query(detail::SelectInvites(), args);
  // The hosts count goes along with the limits it completes; the limits' getter refuses a
  // non-positive id before any statement.
  const bool limitsWanted = accountID > 0;
  std::size_t limits = 0, hosts = 0;
  if (limitsWanted) {
    limits = p.QueryRow(std::string(detail::kSelectLimits), args);
    hosts = p.QueryRow(std::string(detail::kCountHosts), args);
  }
  auto roles = p.Query(std::string(detail::kSelectUserAccountRoles), args);
  db_->RunPipeline(ctx, p);

  AccountDetails out;
  out.ContactGroups = detail::ReadContactGroups(ctx, p.TakeRows(groups));
  out.Invites = detail::ReadInvites(ctx, p.TakeRows(invites));
  if (!limitsWanted) {
    out.Limits = std::unexpected(
        errors::New(errors::ErrInvalidValue, "unable to get account limits, invalid account id"));
  } else {
    out.Limits = detail::ReadAccountLimits(ctx, *p.TakeRow(limits));
    auto count = p.TakeRow(hosts);
    if (out.Limits) {
      if (auto n = detail::ReadHostsCount(ctx, *count)) {
        out.Limits->HostsUsed = *n;
      } else {
        out.Limits = std::unexpected(std::move(n.error()));
      }
    }
  }
  out.Roles = detail::ReadUserAccountRoles(ctx, p.TakeRows(roles), accountID);
  return out;
}

}  // namespace dravik::account::db
