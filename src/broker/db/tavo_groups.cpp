/*
 * Reads broker groups with their agents, counts their active checks, lists the agents an
 * aggregator serves and inserts slots for agents not yet provisioned. GetTavoGroups is the centre:
 * it folds one row per agent into groups and, on request, adds the counts from a second query.
 * GetTavoGroupByID is a search through it, and AddBrokerSlot returns its new group by way of that
 * lookup, so both obey the account found in the context. Every row loop tests the context before
 * each step and the rows' error after the last one, so a read cut short is not returned as a
 * complete result.
 */
#include <unordered_map>

#include <fmt/format.h>

#include "broker/db/broker_db.h"
#include "broker/db/detail/store_errors.h"
#include "request/accessors.h"
#include "sqldb/query.h"

namespace dravik::broker::db {

using detail::contextLive;
using detail::fail;
using detail::failNew;

namespace {

// A search on "type" never compares a column: the list builder turns "qorvanta" into "no owning
// account" and anything else into "an owning account".
const std::vector<sqldb::Field> kTavoGroupsSearchFields = {
    {.Name = "tavo_group_id", .Table = "tavo_groups", .CID = "/broker/", .Alias = "_cid", .Type = sqldb::FieldInt},
    {.Name = "name", .Table = "tavo_groups", .Alias = "_name", .Type = sqldb::FieldString, .Primary = true},
    {.Name = "account_id", .Table = "tavo_groups", .CID = "/account/", .Alias = "_account", .Type = sqldb::FieldInt},
    {.Name = "active", .Table = "tavo_groups", .Alias = "_active", .Type = sqldb::FieldBool},
    {.Name = "longitude", .Table = "tavo_groups", .Alias = "_longitude", .Type = sqldb::FieldFloat},
    {.Name = "latitude", .Table = "tavo_groups", .Alias = "_latitude", .Type = sqldb::FieldFloat},
    {.Name = "type", .Table = "tavo_groups", .Alias = "_type", .Type = sqldb::FieldString},
    {.Name = "tavo_id", .Table = "tavos", .Alias = "_tavo_id", .Type = sqldb::FieldInt},
    {.Name = "ipaddress", .Table = "tavos", .Alias = "_ipaddress", .Type = sqldb::FieldString},
    {.Name = "port", .Table = "tavos", .Alias = "_port", .Type = sqldb::FieldInt},
    {.Name = "cn", .Table = "tavos", .CID = "/broker/", .Alias = "_cn", .Type = sqldb::FieldString},
    {.Name = "external_host", .Table = "tavos", .Alias = "_external_host", .Type = sqldb::FieldString},
    {.Name = "external_port", .Table = "tavos", .Alias = "_external_port", .Type = sqldb::FieldInt},
    {.Name = "cluster_ip", .Table = "tavos", .Alias = "_cluster_ip", .Type = sqldb::FieldString},
    {.Name = "version", .Table = "tavo_state", .Alias = "_version", .Type = sqldb::FieldInt},
    {.Name = "skew", .Table = "tavo_state", .Alias = "_skew", .Type = sqldb::FieldFloat},
    {.Name = "modules", .Table = "tavo_state", .Alias = "_modules", .Type = sqldb::FieldArray},
    {.Name = "status", .Table = "tavos", .Alias = "_status", .Type = sqldb::FieldString},
    // The group's tags live in their own rows; a condition on them reads those rows.
    {.Name = "tags",
     .Expression = "ARRAY(SELECT tag_join(tgt_search.tag_category, tgt_search.tag_value) FROM tavo_group_tags "
                   "tgt_search WHERE tgt_search.tavo_group_id = tavo_groups.tavo_group_id)",
     .Table = "tavo_group_tags",
     .Alias = "_tags",
     .Type = sqldb::FieldArray},
};

// Yields one row per agent, with the group's columns repeated on each. The inner join drops groups
// without agents, while the left join keeps agents that have no state row, with null version, skew
// and modules. The view is aliased to tavo_groups, the table name the search fields use. The
// column order must match the Scan in GetTavoGroups.
constexpr std::string_view kTavoGroupsSQL =
    "SELECT tavo_groups.tavo_group_id, tavo_groups.name, tavo_groups.account_id, tavo_groups.active, "
    "tavo_groups.longitude, tavo_groups.latitude, tavo_groups.group_type AS type, "
    "tavos.tavo_id, tavos.ipaddress, tavos.port, tavos.cn, tavos.external_host, tavos.external_port, "
    "tavos.cluster_ip, tavo_state.version, tavo_state.skew, tavo_state.modules, tavos.status, tavos.name, "
    "ARRAY(SELECT tag_join(tgt.tag_category, tgt.tag_value) AS tag FROM tavo_group_tags tgt "
    "WHERE tgt.tavo_group_id = tavo_groups.tavo_group_id ORDER BY tag) AS tags "
    "FROM view_account_tavo_groups tavo_groups "
    "JOIN tavos ON tavos.tavo_group_id = tavo_groups.tavo_group_id "
    "LEFT JOIN tavo_state ON tavo_state.tavo_id = tavos.tavo_id "
    "WHERE tavo_groups.use_account_id = $1 AND tavos.status IS NOT NULL";

// Appended to the base query, so it relies on that text ending inside its WHERE clause and needs
// its leading space.
constexpr std::string_view kNotRetiredSQL = " AND tavos.status <> 'retired'";

// The first half counts checks of whatever account in groups that have an owner; the second counts
// only the caller's checks in public groups. With 5 http checks of account 7 and 40 of others on a
// public group, account 7 gets 5. A group's account_id is either null or not, so no group appears
// in both halves and UNION ALL cannot double a count.
constexpr std::string_view kCheckCountsSQL =
    "SELECT tavo_groups.tavo_group_id, checks.check_module, count(*) FROM checks "
    "JOIN tavos ON tavos.tavo_id = checks.tavo_id "
    "JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
    "WHERE tavo_groups.tavo_group_id = ANY($1::integer[]) AND tavo_groups.account_id IS NOT NULL "
    "AND checks.active = true AND checks.status = 'active' "
    "GROUP BY tavo_groups.tavo_group_id, checks.check_module "
    "UNION ALL "
    "SELECT tavo_groups.tavo_group_id, checks.check_module, count(*) FROM checks "
    "JOIN tavos ON tavos.tavo_id = checks.tavo_id "
    "JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
    "WHERE tavo_groups.tavo_group_id = ANY($1::integer[]) AND tavo_groups.account_id IS NULL "
    "AND checks.account_id = $2::integer AND checks.active = true AND checks.status = 'active' "
    "GROUP BY tavo_groups.tavo_group_id, checks.check_module";

// One statement inserts both rows, so a failure leaves neither a group without its agent nor the
// reverse. The new group's id reaches the agent through the RETURNING of the first insert. The
// group starts inactive and the agent as 'unprovisioned', whatever the caller's record says.
constexpr std::string_view kAddBrokerSlotSQL =
    "WITH new_group AS (INSERT INTO tavo_groups (name, longitude, latitude, account_id, active) "
    "VALUES ($1::text, $2::double precision, $3::double precision, $4::integer, false) RETURNING tavo_group_id) "
    "INSERT INTO tavos (name, cn, tavo_group_id, status, port, prefer_reverse_connection) "
    "SELECT $5::text, $6::text, new_group.tavo_group_id, 'unprovisioned', $7::integer, false FROM new_group "
    "RETURNING tavo_group_id, tavo_id";

// An aggregator with a list of accounts (a swimlane) serves the groups of those accounts and the
// groups shared with them; one without a list serves every group no swimlane claims.
constexpr std::string_view kBrimcastTavosSQL =
    "WITH swimlaned AS (SELECT DISTINCT g.tavo_group_id FROM tavo_groups g JOIN brimcasts b "
    "ON b.allowed_accounts IS NOT NULL AND (g.account_id = ANY(b.allowed_accounts) "
    "OR g.share_account_ids && b.allowed_accounts)), "
    "me AS (SELECT allowed_accounts FROM brimcasts WHERE brimcast_uuid::text = lower($1::text)), "
    "served AS (SELECT g.* FROM tavo_groups g, me WHERE "
    "(me.allowed_accounts IS NULL AND g.tavo_group_id NOT IN (SELECT tavo_group_id FROM swimlaned)) "
    "OR (me.allowed_accounts IS NOT NULL AND (g.account_id = ANY(me.allowed_accounts) "
    "OR g.share_account_ids && me.allowed_accounts))) "
    "SELECT tavos.tavo_id, tavos.ipaddress, tavos.port, tavos.cn, served.account_id, "
    "tavos.prefer_reverse_connection, served.name, served.cluster_seq, served.cluster_definition "
    "FROM served JOIN tavos ON tavos.tavo_group_id = served.tavo_group_id "
    "WHERE tavos.status = 'active' AND tavos.decommission_requested_on IS NULL";

}  // namespace

// A null database handle gives a null store, so callers have to test the result before using it.
std::shared_ptr<BrokerDB> NewBrokerDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<BrokerDB>(std::move(sql));
}

// The caller owns the returned transaction; the other methods only borrow it as a raw pointer, so
// it must outlive their calls.
errors::Result<std::unique_ptr<sqldb::SQLTX>> BrokerDB::BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

// Lists the groups visible to the context's account that match the request's search, in the order
// in which each group's first row arrives.
errors::Result<TavoGroupList> BrokerDB::GetTavoGroups(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      sqldb::QueryRequest& req, bool countChecks) {
  // The account is needed before anything else: it is bound as $1 of the list query and later
  // decides which checks count on public groups.
  auto account = request::ContextAccountID(ctx);
  if (!account) return fail(account.error(), errors::ErrForbidden, "unable to get account id from context");
  // This changes the caller's own request, and the value is used again below to set More.
  if (req.Size < 1) req.Size = 1000;

  std::string base(kTavoGroupsSQL);
  // A plain substring test on the raw search text. Naming a status or a group id lifts the filter
  // on retired agents, so "(tavo_group_id:12)" also returns the retired agents of group 12.
  bool anyStatus = req.Search.find("status:") != std::string::npos ||
                   req.Search.find("tavo_group_id:") != std::string::npos;
  if (!anyStatus) base += kNotRetiredSQL;

  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req, .Base = std::move(base), .Fields = kTavoGroupsSearchFields,
                 .Params = {std::int64_t{*account}}, .Count = 1};
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    // A malformed search goes back as it is, so the caller can tell it from a database failure.
    // The test depends on the wording of the message: if that changes, such errors become database
    // errors.
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return fail(rows.error(), errors::ErrDatabase, "unable to query brokers data");
  }

  TavoGroupList out;
  // The query sets no row order, so the rows of a group need not be adjacent. Positions are kept
  // instead of pointers because out.Groups moves its elements when it grows.
  std::unordered_map<std::int32_t, std::size_t> index;  // group id -> position in out.Groups
  std::int64_t read = 0;
  while (true) {
    if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
    if (!(*rows)->Next()) break;
    TavoGroup group;
    TavoGroupDetails agent;
    // Read into a separate optional because the record holds a shared pointer, which is chosen
    // only once the row is known.
    std::optional<std::vector<std::string>> modules;
    if (auto st = (*rows)->Scan(&group.TavoGroupID, &group.Name, &group.AccountID, &group.Active, &group.Longitude,
                                &group.Latitude, &group.Type, &agent.TavoID, &agent.IPAddress, &agent.Port, &agent.CN,
                                &agent.ExternalHost, &agent.ExternalPort, &agent.ClusterIP, &agent.Version,
                                &agent.Skew, &modules, &agent.Status, &agent.Name, &group.Tags);
        !st) {
      return fail(st.error(), errors::ErrDatabase, "unable to scan broker data");
    }
    // Null modules, as for an agent without a state row, and an empty array both fall back to the
    // shared default, which copies a pointer and no names.
    agent.Modules = modules && !modules->empty()
                        ? std::make_shared<const std::vector<std::string>>(std::move(*modules))
                        : SharedDefaultModules();
    // Only the first row of a group supplies its own fields and tags; later rows add just their
    // agent. Rows for groups 7, 9, 7 with agents a, b, c give group 7 with a and c, then group 9
    // with b.
    if (auto it = index.find(group.TavoGroupID); it != index.end()) {
      out.Groups[it->second].Details.push_back(std::move(agent));
    } else {
      // Must come before the push_back, while the size still equals the position the group is
      // about to take.
      index.emplace(group.TavoGroupID, out.Groups.size());
      group.Details.push_back(std::move(agent));
      out.Groups.push_back(std::move(group));
    }
    // A limit of 1 reads exactly one row.
    if (++read >= 1 && q.Limit <= 1) break;
  }
  // Next also returns false when reading fails, so without this test a broken read would pass for
  // a shorter list.
  if (auto st = (*rows)->Err(); !st) return fail(st.error(), errors::ErrDatabase, "unable to retrieve brokers data");

  // One query covers all the groups found, which avoids a query for each of them.
  if (countChecks && !out.Groups.empty()) {
    std::vector<std::int32_t> ids;
    ids.reserve(out.Groups.size());
    for (const auto& g : out.Groups) ids.push_back(g.TavoGroupID);
    auto counts = GetCheckCounts(ctx, tx, ids, *account);
    if (!counts) return fail(counts.error(), errors::ErrDatabase, "unable to retrieve broker check counts");
    for (auto& g : out.Groups) {
      auto it = counts->find(g.TavoGroupID);
      // A group without active checks has no entry; its agents keep an empty map, and their JSON
      // then omits "check_counts".
      if (it == counts->end()) continue;
      // Counts are per group, not per agent: with 6 http checks in a group of two agents, both
      // agents show 6.
      for (auto& d : g.Details) d.CheckCounts = it->second;
    }
  }
  // Compares groups, not agent rows, with the page size: at Size 10, 11 groups set it and 10 do
  // not.
  out.More = static_cast<std::int64_t>(out.Groups.size()) > req.Size;
  return out;
}

// A group the context's account may not see comes back as not found, the same as one that does not
// exist. The id in the search text also keeps retired agents in the result.
errors::Result<TavoGroup> BrokerDB::GetTavoGroupByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                                     bool countChecks) {
  sqldb::QueryRequest req;
  req.Search = fmt::format("(tavo_group_id:{})", id);
  auto list = GetTavoGroups(ctx, tx, req, countChecks);
  if (!list) return std::unexpected(std::move(list.error()));
  if (list->Groups.empty()) return failNew(errors::ErrNotFound, "broker not found");
  return std::move(list->Groups.front());
}

// Uses only the first entry of Details and ignores the rest, as well as the record's tags, type
// and active flag. The returned group is read back from the database, so it carries the assigned
// ids.
errors::Result<TavoGroup> BrokerDB::AddBrokerSlot(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  const std::optional<TavoGroup>& group) {
  if (!group) {
    return failNew(errors::ErrInvalidValue, "invalid tavo group information for add unprovisioned broker slot");
  }
  if (group->Details.empty()) {
    return failNew(errors::ErrInvalidValue, "tavo group missing tavo details for unprovisoned broker slot");
  }
  const auto& first = group->Details.front();
  // The arguments follow $1 to $7: four values of the group, then three of its agent.
  auto row = on(tx).QueryRowContext(ctx, kAddBrokerSlotSQL, group->Name, group->Longitude, group->Latitude,
                                    group->AccountID, first.Name, first.CN, first.Port);
  // Tested before the Scan so that an ended request is reported as such and not as a failed scan.
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::int32_t groupID = 0, tavoID = 0;
  if (auto st = row->Scan(&groupID, &tavoID); !st) {
    return fail(st.error(), errors::ErrDatabase, "unable to scan add unprovisioned broker slot result");
  }
  // Runs on the same transaction, so it can see rows that are not committed yet. Counting is off
  // because a group created a moment ago has no checks.
  return GetTavoGroupByID(ctx, tx, groupID, false);
}

// The account matters only for public groups. Groups and modules without active checks are missing
// from the map instead of being present with 0.
errors::Result<CheckCountMap> BrokerDB::GetCheckCounts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       const std::vector<std::int32_t>& groupIDs,
                                                       std::int32_t accountID) {
  auto rows = on(tx).QueryContext(ctx, kCheckCountsSQL, groupIDs, accountID);
  if (!rows) return fail(rows.error(), errors::ErrDatabase, "unable to query broker check counts");
  CheckCountMap out;
  while (true) {
    if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
    if (!(*rows)->Next()) break;
    std::int32_t group = 0;
    std::string module;
    std::int64_t count = 0;
    if (auto st = (*rows)->Scan(&group, &module, &count); !st) {
      return fail(st.error(), errors::ErrDatabase, "unable to scan broker check counts row");
    }
    // Creates missing entries at 0 before adding, so the first row of a group needs no special
    // case.
    out[group][module] += count;
  }
  if (auto st = (*rows)->Err(); !st) {
    return fail(st.error(), errors::ErrDatabase, "unable to retrieve broker check counts");
  }
  return out;
}

// An aggregator id that matches no row gives an empty list, not an error, because the query joins
// every group against that row. The id may be in upper case, since the query lowers it before
// comparing. Only active agents with no decommission request are returned.
errors::Result<std::vector<BrimcastTavos>> BrokerDB::GetBrimcastTavos(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                      std::string_view brimcastUUID) {
  auto rows = on(tx).QueryContext(ctx, kBrimcastTavosSQL, brimcastUUID);
  if (!rows) return fail(rows.error(), errors::ErrDatabase, "unable to query brimcast broker data");
  std::vector<BrimcastTavos> out;
  while (true) {
    if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
    if (!(*rows)->Next()) break;
    BrimcastTavos t;
    // The targets follow the select list of kBrimcastTavosSQL by position, so a column added or
    // moved there has to be matched here.
    if (auto st = (*rows)->Scan(&t.TavoID, &t.IPAddress, &t.Port, &t.CN, &t.AccountID, &t.PreferReverse, &t.Name,
                                &t.ClusterSeq, &t.ClusterDef);
        !st) {
      return fail(st.error(), errors::ErrDatabase, "unable to scan brimcast broker data");
    }
    out.push_back(std::move(t));
  }
  if (auto st = (*rows)->Err(); !st) {
    return fail(st.error(), errors::ErrDatabase, "unable to retrieve brimcast broker data");
  }
  return out;
}

}  // namespace dravik::broker::db
