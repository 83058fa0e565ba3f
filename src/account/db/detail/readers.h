// The statements of an account read's parts and the reading of their results, shared by each
// part's own getter and the read that sends them all at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/db/account.h"
#include "account/db/invite.h"
#include "account/db/limits.h"
#include "account/db/roles.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::account::db::detail {

inline constexpr std::string_view kSelectContactGroups =
    "SELECT contact_group_id FROM contact_groups WHERE active = true AND account_id = $1";
inline constexpr std::string_view kSelectLimits =
    "SELECT account_id, public_metric_limit, public_metrics_used, enterprise_metric_limit, enterprise_metrics_used, "
    "host_limit, metric_limit, metrics_used FROM account_limits WHERE account_id = $1 LIMIT 1";
inline constexpr std::string_view kCountHosts = "SELECT count(*)::int4 FROM account_hosts WHERE account_id = $1";
inline constexpr std::string_view kSelectUserAccountRoles =
    "SELECT user_account_role.user_id, user_account_role.role_id, roles.role_name "
    "FROM user_account_role JOIN roles ON roles.role_id = user_account_role.role_id "
    "WHERE user_account_role.account_id = $1";

// The open invites of an account ($1).
const std::string& SelectInvites();

using Rows = errors::Result<std::unique_ptr<sqldb::SQLRows>>;

errors::Result<std::vector<ContactGroup>> ReadContactGroups(const request::Context& ctx, Rows rows);
errors::Result<std::vector<Invite>> ReadInvites(const request::Context& ctx, Rows rows);
errors::Result<std::vector<UserAccountRole>> ReadUserAccountRoles(const request::Context& ctx, Rows rows,
                                                                  std::int32_t accountID);
// The limits row without the hosts used.
errors::Result<AccountLimits> ReadAccountLimits(const request::Context& ctx, sqldb::SQLRow& row);
errors::Result<std::int32_t> ReadHostsCount(const request::Context& ctx, sqldb::SQLRow& row);

}  // namespace dravik::account::db::detail
