/*
 * Keeps the provisioning side of the store: the record of an agent with its group, the group's
 * name, account and tags, the choice and assignment of aggregators, the rebuild queue and the
 * selfcheck lookup. Most operations run one statement, test the context, then scan the row, and
 * each decides for itself whether a missing row is an error or a zero value. Saving a record
 * writes agent and group in one statement, replaces the tags in a second, and reads the whole
 * record back through GetProvisionBroker. LockProvisionBroker is meant to come first when a caller
 * reads and then saves within a transaction.
 */
#include "broker/db/broker_db.h"
#include "broker/db/detail/store_errors.h"
#include "sqldb/row_lock.h"

namespace dravik::broker::db {

using detail::contextLive;
using detail::fail;
using detail::failNew;

namespace {

// An aggregator as text: CN, host, port, external host and port; NULL when any of them is.
#define DRAVIK_BRIMCAST_DESCRIPTION(b) \
  b ".cn || ' ' || " b ".host || ' ' || " b ".port || ' ' || " b ".external_host || ' ' || " b ".external_port"

// The select list is tied by position to the Scan in GetProvisionBroker. The ARRAY subqueries give
// an empty array, not NULL, when an agent has no aggregators or its group no tags, and they avoid
// the repeated agent rows that joining both tables would produce. Rebuild is derived: true while
// the queue holds the agent's CN.
constexpr std::string_view kProvisionBrokerSQL =
    "SELECT tavos.cn, tavos.tavo_id, tavos.cert, "
    "ARRAY(SELECT " DRAVIK_BRIMCAST_DESCRIPTION("brimcasts") " FROM tavo_brimcast "
    "JOIN brimcasts ON brimcasts.brimcast_id = tavo_brimcast.brimcast_id "
    "WHERE tavo_brimcast.tavo_id = tavos.tavo_id) AS brimcasts, "
    "tavo_groups.tavo_group_id AS cluster_id, tavos.cluster_ip, tavo_groups.name AS cluster_name, tavos.csr, "
    "tavos.external_host, tavos.external_port, tavos.ipaddress, tavo_groups.latitude, tavo_groups.longitude, "
    "tavos.name AS tavo_name, tavos.port, tavos.prefer_reverse_connection, "
    "(SELECT count(*) FROM tavo_reconstitute_queue q WHERE q.tavo_cn = tavos.cn) > 0 AS rebuild, tavos.status, "
    "ARRAY(SELECT tag_join(tgt.tag_category, tgt.tag_value) AS tag FROM tavo_group_tags tgt "
    "WHERE tgt.tavo_group_id = tavo_groups.tavo_group_id ORDER BY tag) AS tags, tavo_groups.account_id "
    "FROM tavos JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
    "WHERE tavos.cn = $1::text AND tavos.status <> 'retired' LIMIT 1";

// The group changes only when an agent has the record's CN, so a save for an unknown agent
// leaves every row as it was.
constexpr std::string_view kSaveProvisionBrokerSQL =
    "WITH grp AS (UPDATE tavo_groups SET name = $5::text, latitude = $10::double precision, "
    "longitude = $11::double precision, account_id = $16::integer "
    "WHERE tavo_group_id = $3::integer AND EXISTS (SELECT 1 FROM tavos WHERE cn = $1::text) "
    "RETURNING tavo_group_id) "
    "UPDATE tavos SET cn = $1::text, cert = $2::text, tavo_group_id = grp.tavo_group_id, cluster_ip = $4::text, "
    "csr = $6::text, external_host = $7::text, external_port = $8::integer, ipaddress = $9::text, "
    "name = $12::text, port = $13::integer, prefer_reverse_connection = $14::boolean, status = $15::text "
    "FROM grp WHERE tavos.cn = $1::text RETURNING tavos.cn";

// The account test matches NULL to NULL, so a public group's own tags are replaced too.
constexpr std::string_view kReplaceGroupTagsSQL =
    "WITH removed AS (DELETE FROM tavo_group_tags WHERE tavo_group_id = $1::integer "
    "AND account_id IS NOT DISTINCT FROM $2::integer) "
    "INSERT INTO tavo_group_tags (tavo_group_id, account_id, tag_category, tag_value) "
    "SELECT $1::integer, $2::integer, tag.category, tag.value "
    "FROM unnest($3::text[], $4::text[]) AS tag(category, value)";

// The account may be NULL in a row that exists, which GetBrokerAccount tells apart from no row at
// all.
constexpr std::string_view kBrokerAccountSQL =
    "SELECT account_id FROM tavo_groups WHERE tavo_group_id = $1::integer LIMIT 1";
// An equality test is never true for NULL, so this query cannot find a public group; the next one
// tests IS NULL for that.
constexpr std::string_view kClusterByNameSQL =
    "SELECT tavo_group_id FROM tavo_groups WHERE account_id = $1::integer AND name = $2::text LIMIT 1";
constexpr std::string_view kPublicClusterByNameSQL =
    "SELECT tavo_group_id FROM tavo_groups WHERE account_id IS NULL AND name = $1::text LIMIT 1";
// RETURNING makes the update answer with a row, so an id that matches no group shows up as an
// empty result without a second query.
constexpr std::string_view kUpdateClusterNameSQL =
    "UPDATE tavo_groups SET name = $2::text WHERE tavo_group_id = $1::integer RETURNING tavo_group_id";

// Tags are stored on the bundle, while the map built from this is keyed by check, so checks
// sharing a bundle repeat its tags. The column order is that of the Scan in GetClusterCheckTags.
constexpr std::string_view kClusterCheckTagsSQL =
    "SELECT checks.check_uuid::text, checks.check_id, checks.check_bundle_id, check_bundles.display_name, "
    "tavo_groups.name, checks.target, checks.check_module, checks.account_id, check_bundles.tags "
    "FROM checks JOIN check_bundles ON check_bundles.check_bundle_id = checks.check_bundle_id "
    "JOIN tavos ON tavos.tavo_id = checks.tavo_id "
    "JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
    "WHERE checks.active = true AND tavo_groups.tavo_group_id = $1::integer";

constexpr std::string_view kBrimcastGroupsSQL =
    "SELECT brimcast_group_id FROM brimcast_groups WHERE status = 'active'";

// An aggregator with no account list is open to all; one with a list, even an empty one, serves
// only the accounts in it. For account 7, one listing 7 with 9 active agents beats an open one
// with 2, since swimlane sorts first; between open ones with 2 and 5, the one with 2 wins. The
// agent's status is tested in the join, not in WHERE, and count skips NULL, so an aggregator
// without active agents stays in the running with 0.
constexpr std::string_view kLeastUsedBrimcastSQL =
    "SELECT brimcasts.brimcast_id, "
    "CASE WHEN $2::integer = ANY(brimcasts.allowed_accounts) THEN 1 ELSE 0 END AS swimlane, "
    "count(tavos.tavo_id) AS active_tavos, " DRAVIK_BRIMCAST_DESCRIPTION("brimcasts") " AS description "
    "FROM brimcasts JOIN brimcast_groups ON brimcast_groups.brimcast_group_id = brimcasts.brimcast_group_id "
    "LEFT JOIN tavo_brimcast ON tavo_brimcast.brimcast_id = brimcasts.brimcast_id "
    "LEFT JOIN tavos ON tavos.tavo_id = tavo_brimcast.tavo_id AND tavos.status = 'active' "
    "WHERE brimcasts.brimcast_group_id = $1::integer AND brimcasts.status = 'active' "
    "AND (brimcasts.allowed_accounts IS NULL OR $2::integer = ANY(brimcasts.allowed_accounts)) "
    "GROUP BY brimcasts.brimcast_id ORDER BY swimlane DESC, active_tavos ASC LIMIT 1";

#undef DRAVIK_BRIMCAST_DESCRIPTION

// A repeated pair is not absorbed here: it raises a unique violation that AddTavoToBrimcast turns
// into success.
constexpr std::string_view kAddTavoToBrimcastSQL =
    "INSERT INTO tavo_brimcast (brimcast_id, tavo_id) VALUES ($1::integer, $2::integer) "
    "RETURNING brimcast_id, tavo_id";
// As with assignments, a CN already queued raises a unique violation, and MarkForReconstitute
// handles it.
constexpr std::string_view kMarkForReconstituteSQL =
    "INSERT INTO tavo_reconstitute_queue (tavo_cn) VALUES ($1::text) RETURNING tavo_cn";
constexpr std::string_view kSelfcheckSQL =
    "SELECT check_uuid::text, account_id FROM checks WHERE check_module = 'selfcheck' AND status = 'active' "
    "AND tavo_id = $1::integer LIMIT 1";

// A tag splits at its first ':'; without one it is all category.
std::pair<std::vector<std::string>, std::vector<std::string>> splitTags(const std::vector<std::string>& tags) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& tag : tags) {
    // "env:prod:eu" gives "env" and "prod:eu"; "prod" gives "prod" and an empty value. Both lists
    // grow by one for each tag, because kReplaceGroupTagsSQL pairs them by position and unnest
    // would fill a shorter one with NULL.
    auto colon = tag.find(':');
    out.first.push_back(colon == std::string::npos ? tag : tag.substr(0, colon));
    out.second.push_back(colon == std::string::npos ? std::string() : tag.substr(colon + 1));
  }
  return out;
}

}  // namespace

errors::Result<ProvisionBroker> BrokerDB::GetProvisionBroker(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::string_view cn) {
  auto row = on(tx).QueryRowContext(ctx, kProvisionBrokerSQL, cn);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  ProvisionBroker p;
  std::vector<std::string> tags;
  if (auto st = row->Scan(&p.CN, &p.TavoID, &p.Cert, &p.Brimcasts, &p.ClusterID, &p.ClusterIP, &p.ClusterName,
                          &p.CSR, &p.ExternalHost, &p.ExternalPort, &p.IP, &p.Latitude, &p.Longitude, &p.TavoName,
                          &p.Port, &p.PreferReverse, &p.Rebuild, &p.Status, &tags, &p.AccountID);
      !st) {
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "provision broker not found");
    return fail(st.error(), errors::ErrDatabase, "unable to scan provision broker row");
  }
  // Tags is set even when the group has none, so a record read here carries an empty list, not an
  // absent one. SaveProvisionBroker treats the two differently.
  p.Tags = std::move(tags);
  return p;
}

// Uses the same test as GetProvisionBroker, so a retired agent counts as absent in both. Another
// transaction that locks or updates the same agent waits for this one to end, which keeps a record
// read after the lock current until it is saved.
errors::Result<bool> BrokerDB::LockProvisionBroker(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view cn) {
  return sqldb::LockRow(ctx, tx, "SELECT tavo_id FROM tavos WHERE cn = $1::text AND status <> 'retired' FOR NO KEY UPDATE",
                        {std::string(cn)}, "invalid provision broker lock query");
}

// The agent is found by CN and moved to the group named by ClusterID, whose name, position and
// account are overwritten as well, so the change reaches the other agents of that group. TavoID,
// Brimcasts and Rebuild of the record are not written.
errors::Result<ProvisionBroker> BrokerDB::SaveProvisionBroker(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              const std::optional<ProvisionBroker>& record) {
  if (!record) {
    return std::unexpected(errors::Validation("provision_broker", "provision_broker must not be null", ""));
  }
  const auto& p = *record;
  auto& db = on(tx);
  // The position in this array is the parameter number in kSaveProvisionBrokerSQL: CN is $1,
  // ClusterID $3, AccountID $16. A field added in the middle shifts all later numbers.
  const sqldb::Param params[] = {
      p.CN, sqldb::ToParam(p.Cert), p.ClusterID, sqldb::ToParam(p.ClusterIP), p.ClusterName, sqldb::ToParam(p.CSR),
      sqldb::ToParam(p.ExternalHost), sqldb::ToParam(p.ExternalPort), sqldb::ToParam(p.IP),
      sqldb::ToParam(p.Latitude), sqldb::ToParam(p.Longitude), p.TavoName, sqldb::ToParam(p.Port), p.PreferReverse,
      p.Status, sqldb::ToParam(p.AccountID)};
  auto row = db.QueryRowContext(ctx, kSaveProvisionBrokerSQL, std::span<const sqldb::Param>(params));
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::string cn;
  // No row comes back when no agent has the CN or no group has the ClusterID. Both end here as a
  // database error, not as not found, and before the tags are touched.
  if (auto st = row->Scan(&cn); !st) {
    return fail(st.error(), errors::ErrDatabase, "unable to scan provision broker save result");
  }

  // An absent list leaves the group's tags alone, while an empty one removes those of this
  // account: the DELETE runs even though unnest then yields nothing to insert. Tags that other
  // accounts put on the group stay.
  if (p.Tags) {
    auto [categories, values] = splitTags(*p.Tags);
    auto replaced = db.ExecContext(ctx, kReplaceGroupTagsSQL, p.ClusterID, p.AccountID, categories, values);
    if (!replaced) return fail(replaced.error(), errors::ErrDatabase, "unable to insert tavo group tags");
  }
  // Read back so that the caller also gets the values the save does not take from the record, such
  // as the aggregators, the rebuild flag and the sorted tags.
  return GetProvisionBroker(ctx, tx, cn);
}

errors::Result<std::int32_t> BrokerDB::GetBrokerAccount(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t groupID) {
  auto row = on(tx).QueryRowContext(ctx, kBrokerAccountSQL, groupID);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  // Optional because a public group has a NULL account, which becomes 0 below; a group that does
  // not exist is an error instead.
  std::optional<std::int32_t> account;
  if (auto st = row->Scan(&account); !st) {
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "broker account not found");
    return fail(st.error(), errors::ErrDatabase, "unable to scan broker account row");
  }
  return account.value_or(0);
}

errors::Result<std::int32_t> BrokerDB::FindClusterByName(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::optional<std::int32_t> accountID,
                                                         std::string_view name) {
  // The public query has a single parameter, the name as $1, so the two calls cannot share an
  // argument list.
  auto row = accountID ? on(tx).QueryRowContext(ctx, kClusterByNameSQL, *accountID, name)
                       : on(tx).QueryRowContext(ctx, kPublicClusterByNameSQL, name);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::int32_t id = 0;
  if (auto st = row->Scan(&id); !st) {
    if (sqldb::IsNoRows(st.error())) return 0;
    return fail(st.error(), errors::ErrDatabase, "unable to scan cluster id row");
  }
  return id;
}

errors::Result<std::int32_t> BrokerDB::UpdateClusterName(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t groupID, std::string_view name) {
  auto row = on(tx).QueryRowContext(ctx, kUpdateClusterNameSQL, groupID, name);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::int32_t id = 0;
  if (auto st = row->Scan(&id); !st) {
    // A missing group is an ordinary answer here, so the caller has to test for 0 and not only for
    // an error.
    if (sqldb::IsNoRows(st.error())) return 0;
    return fail(st.error(), errors::ErrDatabase, "unable to scan update cluster name row");
  }
  return id;
}

errors::Result<std::map<std::string, std::vector<std::string>>> BrokerDB::GetClusterCheckTags(
    const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t groupID) {
  auto rows = on(tx).QueryContext(ctx, kClusterCheckTagsSQL, groupID);
  if (!rows) return fail(rows.error(), errors::ErrDatabase, "unable to query cluster check tags data");
  std::map<std::string, std::vector<std::string>> out;
  while (true) {
    // Tested on each pass, so a long result stops soon after the request ends, and the tags
    // gathered so far are dropped.
    if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
    if (!(*rows)->Next()) break;
    CheckTags c;
    // The bundle's tags can be NULL; the optional takes that in, and c.Tags then keeps its initial
    // value.
    std::optional<std::vector<std::string>> tags;
    if (auto st = (*rows)->Scan(&c.CheckUUID, &c.CheckID, &c.CheckBundleID, &c.CheckName, &c.CheckBroker,
                                &c.CheckTarget, &c.CheckModule, &c.AccountID, &tags);
        !st) {
      return fail(st.error(), errors::ErrDatabase, "unable to scan cluster check tag row");
    }
    if (tags) c.Tags = std::move(*tags);
    // Should a UUID come up twice, the later row replaces the earlier one.
    out[c.CheckUUID] = c.TagSet();
  }
  // The loop ends in the same way at the last row and at a failed read; only this test tells them
  // apart, so a partial map is not returned as the full one.
  if (auto st = (*rows)->Err(); !st) {
    return fail(st.error(), errors::ErrDatabase, "unable to retrieve cluster check tag data");
  }
  return out;
}

// Gives the ids of active groups in no set order; having none is an empty list, not an error.
errors::Result<std::vector<std::int32_t>> BrokerDB::GetBrimcastGroups(const request::Context& ctx, sqldb::SQLTX* tx) {
  auto rows = on(tx).QueryContext(ctx, kBrimcastGroupsSQL);
  if (!rows) return fail(rows.error(), errors::ErrDatabase, "unable to query brimcasts groups");
  std::vector<std::int32_t> out;
  while (true) {
    if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
    if (!(*rows)->Next()) break;
    std::int32_t id = 0;
    if (auto st = (*rows)->Scan(&id); !st) {
      return fail(st.error(), errors::ErrDatabase, "unable to scan brimcast gropus row");
    }
    out.push_back(id);
  }
  if (auto st = (*rows)->Err(); !st) {
    return fail(st.error(), errors::ErrDatabase, "unable to retrieve brimcast groups data");
  }
  return out;
}

errors::Result<BrimcastChoice> BrokerDB::GetLeastUsedBrimcast(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::int32_t brimcastGroupID, std::int32_t accountID) {
  auto row = on(tx).QueryRowContext(ctx, kLeastUsedBrimcastSQL, brimcastGroupID, accountID);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  BrimcastChoice out;
  // These two are scanned only because the query must select them to sort by them; the caller gets
  // the id and description alone. The count is a bigint in PostgreSQL, hence the 64-bit target.
  std::int32_t swimlane = 0;
  std::int64_t active = 0;
  if (auto st = row->Scan(&out.BrimcastID, &swimlane, &active, &out.Description); !st) {
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "least used brimcast not found");
    return fail(st.error(), errors::ErrDatabase, "unable to scan least used brimcast row");
  }
  return out;
}

errors::Result<std::pair<std::int32_t, std::int32_t>> BrokerDB::AddTavoToBrimcast(const request::Context& ctx,
                                                                                 sqldb::SQLTX* tx,
                                                                                 std::int32_t brimcastID,
                                                                                 std::int32_t tavoID) {
  auto row = on(tx).QueryRowContext(ctx, kAddTavoToBrimcastSQL, brimcastID, tavoID);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::pair<std::int32_t, std::int32_t> out;
  if (auto st = row->Scan(&out.first, &out.second); !st) {
    // The pair is already assigned, which is the state the caller asked for, so the answer equals
    // that of a fresh insert. This test comes before the general failure, which would otherwise
    // report it as a database error.
    if (detail::isDuplicate(st.error())) return std::pair{brimcastID, tavoID};
    if (sqldb::IsNoRows(st.error())) return std::pair{0, 0};
    return fail(st.error(), errors::ErrDatabase, "unable to scan insert tavo brimcast row");
  }
  return out;
}

errors::Result<std::string> BrokerDB::MarkForReconstitute(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          std::string_view cn) {
  auto row = on(tx).QueryRowContext(ctx, kMarkForReconstituteSQL, cn);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::string out;
  if (auto st = row->Scan(&out); !st) {
    // The CN is already waiting in the queue, so asking twice gives the same answer as asking
    // once.
    if (detail::isDuplicate(st.error())) return std::string(cn);
    if (sqldb::IsNoRows(st.error())) return std::string();
    return fail(st.error(), errors::ErrDatabase, "unable to scan mark for reconstitute row");
  }
  return out;
}

// Gives one active selfcheck of the agent; unlike the name lookups above, finding none is an
// error.
errors::Result<Selfcheck> BrokerDB::GetSelfcheck(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t tavoID) {
  auto row = on(tx).QueryRowContext(ctx, kSelfcheckSQL, tavoID);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  Selfcheck out;
  if (auto st = row->Scan(&out.CheckUUID, &out.AccountID); !st) {
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "broker selfcheck not found");
    return fail(st.error(), errors::ErrDatabase, "unable to scan broker selfcheck row");
  }
  return out;
}

}  // namespace dravik::broker::db
