// Where checks go: a broker group offering a module, the least loaded agent of a group, an agent
// with its group and aggregators, an agent by its certificate name; and the account's limits and
// the active checks a new bundle would duplicate.
#include "check/db/check_db.h"
#include "check/db/detail/store_steps.h"

namespace dravik::check::db {

namespace {

using detail::contextAccount;
using detail::contextLive;
using detail::fail;
using detail::failNew;

// scanTavoInfo reads these columns by position, so a column added, dropped or moved here needs the
// same change there. A statement that uses the list must join tavo_groups and brimcasts, and the
// trailing space lets its FROM follow directly.
constexpr std::string_view kTavoInfoColumns =
    "SELECT tavos.tavo_id, tavo_groups.name, tavos.cn, tavos.ipaddress, tavos.port, tavos.external_host, "
    "tavos.external_port, tavos.prefer_reverse_connection, tavos.status, tavos.total_metrics, brimcasts.host, "
    "brimcasts.port, brimcasts.external_host, brimcasts.external_port, brimcasts.cn ";

// The destinations follow kTavoInfoColumns one for one. IP, Port, ExternalHost and ExternalPort
// are optional in the record and can take a null; the other fields have no way to hold one.
errors::Status scanTavoInfo(auto& row, TavoInfo& t) {
  return row.Scan(&t.TavoID, &t.TavoGroupName, &t.CN, &t.IP, &t.Port, &t.ExternalHost, &t.ExternalPort,
                  &t.PreferReverseConnection, &t.Status, &t.TotalMetrics, &t.BrimcastHost, &t.BrimcastPort,
                  &t.BrimcastExternalHost, &t.BrimcastExternalPort, &t.BrimcastCN);
}

struct RowMessages {
  std::string_view query, none, scan;
};

// One row read into the record by scan; a failing statement, no row and an unreadable row each
// have their message.
template <class Record, class Scan>
errors::Result<Record> oneRow(sqldb::SQLStatements& db, const request::Context& ctx, std::string_view sql,
                              std::span<const sqldb::Param> params, const RowMessages& m, Scan&& scan) {
  auto rows = db.QueryContext(ctx, sql, params);
  if (!rows) return fail(rows.error(), errors::ErrInvalidValue, std::string(m.query));
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  // Next gives false at the end of the rows and also when reading breaks off, so Err is asked
  // first. Without that, a failed read would be reported as not found.
  if (!(*rows)->Next()) {
    if (auto st = (*rows)->Err(); !st) return fail(st.error(), errors::ErrDatabase, std::string(m.scan));
    return failNew(errors::ErrNotFound, std::string(m.none));
  }
  Record out;
  if (auto st = scan(**rows, out); !st) return fail(st.error(), errors::ErrDatabase, std::string(m.scan));
  return out;
}

}  // namespace

// The module is matched against the list in an agent's state, and the group of the matching agent
// is returned. Without an ORDER BY, the database is free to choose when several match. Retired
// agents are left out but other statuses pass, so a group found here can still have no active
// agent for GetLeastUsedTavo. accountID plays no part when free is true.
errors::Result<TavoGroup> CheckDB::GetTavoGroupWithModule(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          std::int32_t accountID, std::string_view module, bool free) {
  // A free group is any group of type "free"; otherwise one the account may use.
  const std::string sql =
      free ? "SELECT g.tavo_group_id, s.modules FROM tavo_groups g JOIN tavos t ON t.tavo_group_id = g.tavo_group_id "
             "JOIN tavo_state s ON s.tavo_id = t.tavo_id WHERE t.status <> 'retired' AND g.active = true "
             "AND $1 = ANY(s.modules) AND g.type = 'free' LIMIT 1"
           : "SELECT g.tavo_group_id, s.modules FROM view_account_tavo_groups g "
             "JOIN tavos t ON t.tavo_group_id = g.tavo_group_id JOIN tavo_state s ON s.tavo_id = t.tavo_id "
             "WHERE g.use_account_id = $2 AND t.status <> 'retired' AND g.active = true AND $1 = ANY(s.modules) "
             "LIMIT 1";
  // The module is $1 in both statements and the account comes second, so that the free one, which
  // has no $2, can be given the first parameter alone. Sending both would not match its parameter
  // count.
  const sqldb::Param params[] = {std::string(module), std::int64_t{accountID}};
  return oneRow<TavoGroup>(on(tx), ctx, sql, std::span<const sqldb::Param>(params, free ? 1 : 2),
                           {"invalid check bundle tavo group with module query", "tavo group not found",
                            "unable to scan check bundle tavo group row"},
                           [](sqldb::SQLRows& row, TavoGroup& g) { return row.Scan(&g.TavoGroupID, &g.Modules); });
}

// Orders the group's active agents by total_metrics and takes the lowest: with 500, 120 and 300
// the agent at 120 is chosen, and a tie may go either way. The inner joins drop an agent without a
// brimcast link. The account comes from the context, and a group it may not use gives not found,
// the same as a group with no active agent.
errors::Result<TavoInfo> CheckDB::GetLeastUsedTavo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::int32_t groupID) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  const sqldb::Param params[] = {std::int64_t{groupID}, std::int64_t{*account}};
  return oneRow<TavoInfo>(
      on(tx), ctx,
      std::string(kTavoInfoColumns) +
          "FROM tavos JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
          "JOIN tavo_brimcast ON tavo_brimcast.tavo_id = tavos.tavo_id "
          "JOIN brimcasts ON brimcasts.brimcast_id = tavo_brimcast.brimcast_id "
          "WHERE tavos.tavo_group_id = $1 AND tavos.status = 'active' AND EXISTS (SELECT 1 FROM "
          "view_account_tavo_groups v WHERE v.tavo_group_id = tavos.tavo_group_id AND v.use_account_id = $2) "
          "ORDER BY tavos.total_metrics LIMIT 1",
      params,
      {"invalid check bundle least used tavo query", "least used tavo not found",
       "unable to scan check bundle least used tavo row"},
      [](sqldb::SQLRows& row, TavoInfo& t) { return scanTavoInfo(row, t); });
}

// One statement reads the agent's whole group, itself included, and the loop splits the rows by
// id. Status is not filtered, so retired neighbours come back too and a caller has to look at
// Status. An unknown id makes the subselect null, which equals nothing, so no row returns. An
// agent without a brimcast link is dropped by the joins and also ends as not found.
errors::Result<TavoWithGroup> CheckDB::GetTavoInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::int32_t tavoID) {
  auto rows = on(tx).QueryContext(
      ctx,
      std::string(kTavoInfoColumns) +
          "FROM tavos JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
          "JOIN tavo_brimcast ON tavo_brimcast.tavo_id = tavos.tavo_id "
          "JOIN brimcasts ON brimcasts.brimcast_id = tavo_brimcast.brimcast_id "
          "WHERE tavos.tavo_group_id = (SELECT tavo_group_id FROM tavos WHERE tavo_id = $1)",
      tavoID);
  if (!rows) {
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return fail(rows.error(), errors::ErrDatabase, "invalid check bundle tavo query");
  }
  TavoWithGroup out;
  bool found = false;
  auto st = detail::readAllRows(
      ctx, **rows,
      [&](sqldb::SQLRows& row) -> errors::Status {
        TavoInfo t;
        if (auto st = scanTavoInfo(row, t); !st) return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle tavo row");
        // An agent linked to two brimcasts yields two rows: for the requested agent the row read
        // last stays in Tavo, and for a neighbour both are added to Group.
        if (t.TavoID == tavoID) {
          out.Tavo = std::move(t);
          found = true;
        } else {
          out.Group.push_back(std::move(t));
        }
        return {};
      },
      "unable to retrieve check bundle tavo data");
  if (!st) return std::unexpected(st.error());
  // Tavo would otherwise go out with its defaults and id 0, which a caller could take for a real
  // agent.
  if (!found) return failNew(errors::ErrNotFound, "tavo not found");
  return out;
}

// The name must belong to an active agent in a group the context's account may use; a retired
// agent, or one in a group closed to the account, gives the same not found as an unknown name.
errors::Result<std::int32_t> CheckDB::GetTavoIDByCN(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    std::string_view cn) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  const sqldb::Param params[] = {std::string(cn), std::int64_t{*account}};
  return oneRow<std::int32_t>(
      on(tx), ctx,
      "SELECT tavos.tavo_id FROM tavos JOIN view_account_tavo_groups v ON v.tavo_group_id = tavos.tavo_group_id "
      "WHERE tavos.cn = $1 AND tavos.status = 'active' AND v.use_account_id = $2 LIMIT 1",
      params,
      {"invalid check bundle tavo lookup by cn query", "tavo cn not found",
       "unable to scan check bundle tavo lookup by cn row"},
      [](sqldb::SQLRows& row, std::int32_t& id) { return row.Scan(&id); });
}

// A positive accountID wins and checkID is then ignored; with accountID 0 and checkID 77 the
// account is found through check 77. The inner join on account_limits means that an account
// without a limits row gives not found.
errors::Result<CheckAccountInfo> CheckDB::GetAccountInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t accountID, std::int32_t checkID) {
  // An account without an owner, payment method or URL reads as 0 and empty texts: a save must not
  // fail on a column the account never had.
  constexpr std::string_view kColumns =
      "SELECT accounts.account_id, COALESCE(accounts.account_owner, 0), COALESCE(accounts.payment_method, ''), "
      "accounts.auto_add_multiplier, account_limits.metric_limit, account_limits.metrics_used, "
      "COALESCE(accounts.account_url, ''), accounts.permissions ";
  std::string sql;
  std::int64_t key = 0;
  if (accountID > 0) {
    sql = std::string(kColumns) +
          "FROM accounts JOIN account_limits ON account_limits.account_id = accounts.account_id "
          "WHERE accounts.account_id = $1 LIMIT 1";
    key = accountID;
  } else if (checkID > 0) {
    sql = std::string(kColumns) +
          "FROM checks JOIN accounts ON accounts.account_id = checks.account_id "
          "JOIN account_limits ON account_limits.account_id = accounts.account_id WHERE checks.check_id = $1 LIMIT 1";
    key = checkID;
  } else {
    return failNew(errors::ErrInvalidValue, "invalid account_id and check_id specified");
  }
  const sqldb::Param params[] = {key};
  return oneRow<CheckAccountInfo>(on(tx), ctx, sql, params,
                                  {"invalid check bundle account info query", "account info not found",
                                   "unable to scan account info row"},
                                  [](sqldb::SQLRows& row, CheckAccountInfo& a) {
                                    // The SQL passes a null list through, unlike the texts under
                                    // COALESCE, so it is read into an optional and becomes an
                                    // empty list.
                                    std::optional<std::vector<std::string>> permissions;
                                    auto st = row.Scan(&a.AccountID, &a.AccountOwner, &a.PaymentMethod,
                                                       &a.AutoAddMultiplier, &a.MetricLimit, &a.MetricsUsed,
                                                       &a.AccountURL, &permissions);
                                    a.Permissions = permissions.value_or(std::vector<std::string>{});
                                    return st;
                                  });
}

// The result has one entry per matching check, not per bundle: a bundle with active checks on two
// agents of the listed groups appears twice, under the same CheckBundleID. The status returned is
// the bundle's, while the filter looks at the check's active flag.
errors::Result<std::vector<DuplicateCheck>> CheckDB::GetDuplicateChecks(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                        std::int32_t accountID, std::string_view module,
                                                                        std::string_view target,
                                                                        const std::vector<std::string>& brokers) {
  // "/broker/12" names group 12; the list travels as one array text, so a reference that leaves
  // no whole number fails the statement.
  std::string groups = "{";
  // Brokers "/broker/12" and "/broker/7" become {12,7}. The first "/broker/" of a reference, 8
  // characters, is cut, and a plain "12" passes unchanged. With no brokers the text is {}, which
  // matches no group, so the result is empty.
  for (std::size_t i = 0; i < brokers.size(); ++i) {
    std::string ref = brokers[i];
    if (auto at = ref.find("/broker/"); at != std::string::npos) ref.erase(at, 8);
    if (i > 0) groups += ",";
    groups += ref;
  }
  groups += "}";
  auto rows = on(tx).QueryContext(
      ctx,
      "SELECT check_bundles.display_name, checks.check_bundle_id, checks.current_definition::text, "
      "check_bundles.status FROM checks JOIN tavos ON tavos.tavo_id = checks.tavo_id "
      "JOIN check_bundles ON check_bundles.check_bundle_id = checks.check_bundle_id "
      "WHERE checks.account_id = $1 AND checks.check_module = $2 AND checks.target = $3 AND checks.active = true "
      "AND tavos.tavo_group_id = ANY($4::integer[])",
      accountID, module, target, groups);
  if (!rows) {
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return fail(rows.error(), errors::ErrInvalidValue, "unable to query check duplicates data");
  }
  std::vector<DuplicateCheck> out;
  auto st = detail::readAllRows(
      ctx, **rows,
      [&out](sqldb::SQLRows& row) -> errors::Status {
        DuplicateCheck d;
        // A null name or definition is read as empty text, so such a check is still listed.
        std::optional<std::string> name, definition;
        if (auto st = row.Scan(&name, &d.CheckBundleID, &definition, &d.Status); !st) {
          return fail(st.error(), errors::ErrDatabase, "unable to scan duplicate check row");
        }
        d.DisplayName = name.value_or("");
        d.CurrentDefinition = definition.value_or("");
        out.push_back(std::move(d));
        return {};
      },
      "unable to retrieve duplicate checks data");
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace dravik::check::db
