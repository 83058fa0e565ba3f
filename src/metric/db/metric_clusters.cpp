// The metric-cluster operations of the metric store. Saves and deletes are single statements, so a
// failure leaves the cluster and its parts as they were.
#include <algorithm>
#include <array>

#include "metric/db/detail/context_ids.h"
#include "metric/db/metric_db.h"
#include "request/accessors.h"
#include "search/v2_parser.h"
#include "search/v3_parser.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"
#include "sqldb/store_reads.h"

namespace dravik::metric::db {
namespace {

// Describes a column of metric_clusters for the search fields below. primary and cid stay at their
// defaults unless a field asks for them; name sets the first and metric_cluster_id the second.
sqldb::Field field(std::string name, std::string alias, sqldb::FieldType type, bool primary = false,
                   std::string cid = "") {
  return sqldb::Field{.Name = std::move(name), .Table = "metric_clusters", .CID = std::move(cid),
                      .Alias = std::move(alias), .Type = type, .Primary = primary};
}

// The same for metric_cluster_parts, whose fields carry no CID.
sqldb::Field partField(std::string name, std::string alias, sqldb::FieldType type, bool primary = false) {
  return sqldb::Field{.Name = std::move(name), .Table = "metric_cluster_parts", .Alias = std::move(alias),
                      .Type = type, .Primary = primary};
}

// Shared head of the list and the single read. It ends in a space because both callers append
// their WHERE directly, and its column order is the one scanCluster reads, so the two must change
// together. The modification time comes twice, as text and as whole epoch seconds.
constexpr std::string_view kClusterRead =
    "SELECT metric_clusters.metric_cluster_id, metric_clusters.name, metric_clusters.description, "
    "metric_clusters.tags, metric_clusters.last_modified_by, metric_clusters.last_modified_on::text, "
    "EXTRACT(epoch FROM metric_clusters.last_modified_on)::bigint AS last_modified_on_epoch, "
    "metric_clusters.account_id FROM metric_clusters ";

// Cluster and parts go in with one statement. $6 to $8 are parallel arrays that unnest turns into
// one row per part: queries {a, b}, types {text, count} and versions {2, 3} give (a, text, 2) and
// (b, count, 3). A shorter array would be padded with nulls, so the three need equal lengths.
// ORDER BY p.n feeds the parts in the caller's order. With empty arrays the cluster is stored
// without parts. The parts insert runs although the final SELECT reads just the new id.
constexpr std::string_view kInsertCluster =
    "WITH insert_metric_clusters AS ("
    "INSERT INTO metric_clusters (account_id, name, description, tags, last_modified_by, last_modified_on) "
    "VALUES ($1, $2, $3, $4::text[], $5, now()) RETURNING metric_cluster_id), "
    "insert_metric_cluster_parts AS ("
    "INSERT INTO metric_cluster_parts (metric_cluster_id, query, type, search_version) "
    "SELECT c.metric_cluster_id, p.query, p.type, p.search_version FROM insert_metric_clusters c, "
    "unnest($6::text[], $7::text[], $8::bigint[]) WITH ORDINALITY AS p(query, type, search_version, n) "
    "ORDER BY p.n) "
    "SELECT metric_cluster_id FROM insert_metric_clusters";

// The three parts see the tables as they stood before the statement: the delete never reaches the
// parts the insert adds.
constexpr std::string_view kUpdateCluster =
    "WITH update_metric_clusters AS ("
    "UPDATE metric_clusters SET name = $3, description = $4, tags = $5::text[], last_modified_by = $6, "
    "last_modified_on = now() WHERE metric_cluster_id = $1 AND account_id = $2 RETURNING metric_cluster_id), "
    "delete_metric_cluster_parts AS ("
    "DELETE FROM metric_cluster_parts WHERE metric_cluster_id IN (SELECT metric_cluster_id FROM update_metric_clusters)), "
    "insert_metric_cluster_parts AS ("
    "INSERT INTO metric_cluster_parts (metric_cluster_id, query, type, search_version) "
    "SELECT c.metric_cluster_id, p.query, p.type, p.search_version FROM update_metric_clusters c, "
    "unnest($7::text[], $8::text[], $9::bigint[]) WITH ORDINALITY AS p(query, type, search_version, n) "
    "ORDER BY p.n) "
    "SELECT metric_cluster_id FROM update_metric_clusters";

// The parts are picked through the account's own cluster row, so an id of another account deletes
// neither parts nor cluster. The affected-row count is that of the outer DELETE: removed parts are
// not in it.
constexpr std::string_view kDeleteCluster =
    "WITH delete_metric_cluster_parts AS ("
    "DELETE FROM metric_cluster_parts WHERE metric_cluster_id IN "
    "(SELECT metric_cluster_id FROM metric_clusters WHERE metric_cluster_id = $1 AND account_id = $2)) "
    "DELETE FROM metric_clusters WHERE metric_cluster_id = $1 AND account_id = $2";

// A template because the list passes its row cursor and the single read the result of QueryRow.
// The targets follow the column order of kClusterRead.
template <class Row>
errors::Status scanCluster(Row& row, MetricCluster& c) {
  // The column can be null, since a save stores an empty tag list as null. Scanning into an
  // optional accepts that, and c.Tags then keeps what it held, which is empty for a fresh record.
  std::optional<std::vector<std::string>> tags;
  auto st = row.Scan(&c.MetricClusterID, &c.Name, &c.Description, &tags, &c.LastModifiedBy, &c.LastModifiedOn,
                     &c.LastModifiedOnEpoch, &c.AccountID);
  if (st && tags) c.Tags = std::move(*tags);
  return st;
}

// Keeps unset and empty apart: no value is bound as SQL null, while "" is stored as an empty text.
sqldb::Param optionalText(const std::optional<std::string>& text) {
  if (!text) return sqldb::Null{};
  return *text;
}

}  // namespace

// Zero passes as an id because it marks a cluster that has yet to be created. The name is not
// checked here: a save may leave it out and take it from the stored row, so SaveMetricCluster
// checks it after the merge.
errors::Status MetricCluster::Validate() const {
  if (MetricClusterID < 0) return std::unexpected(errors::Validation("metric_cluster", "metric_cluster_id", MetricClusterID));
  if (AccountID && *AccountID < 0) return std::unexpected(errors::Validation("metric_cluster", "account_id", *AccountID));
  return {};
}

// Unset optional fields pass; a rule applies to a field just when it has a value. The checks run
// from cheap to costly, with the query parsed last.
errors::Status MetricClusterPart::Validate() const {
  constexpr std::string_view object = "metric_cluster_part";
  if (MetricClusterPartID < 0) {
    return std::unexpected(errors::Validation(object, "metric_cluster_part_id", MetricClusterPartID));
  }
  if (MetricClusterID < 0) return std::unexpected(errors::Validation(object, "metric_cluster_id", MetricClusterID));
  static constexpr std::array<std::string_view, 9> kTypes{"average", "count",         "counter",   "counter_stddev",
                                                          "derive",  "derive_stddev", "histogram", "stddev",
                                                          "text"};
  if (PartType && std::find(kTypes.begin(), kTypes.end(), *PartType) == kTypes.end()) {
    return std::unexpected(errors::Validation(object, "part_type", *PartType));
  }
  // 0 is accepted next to 2 and 3, and its query is parsed as version 2 below.
  if (SearchVersion && *SearchVersion != 0 && *SearchVersion != 2 && *SearchVersion != 3) {
    return std::unexpected(errors::Validation(object, "search_version", *SearchVersion));
  }
  // A query can be checked only when its version is known, so a part that lacks either one passes
  // without parsing. Version 3 takes the V3 parser, and the versions left by the check above, 0
  // and 2, take the V2 parser. Both get "__name" as their primary field.
  if (SearchVersion && Query) {
    if (*SearchVersion == 3) {
      search::V3Parser parser(*Query);
      parser.DecodeBase64(false);
      parser.Primary = "__name";
      // Just the success of the parse counts; the tree itself is dropped.
      if (auto tree = parser.Parse(); !tree) {
        return std::unexpected(
            errors::Wrap(tree.error(), errors::ErrInvalidValue, "invalid v3 metric cluster query " + *Query));
      }
    } else {
      search::V2Parser parser(*Query, "__name");
      if (auto tree = parser.Parse(); !tree) {
        return std::unexpected(
            errors::Wrap(tree.error(), errors::ErrInvalidValue, "invalid v2 metric cluster query " + *Query));
      }
    }
  }
  return {};
}

// Maps the columns to the aliases a search uses, such as last_modified_by to _last_modified_by.
// The vector is built on the first call and lives until the program ends, so the returned span
// stays valid for callers.
std::span<const sqldb::Field> metricClustersSearchFields() {
  static const std::vector<sqldb::Field> fields{
      field("metric_cluster_id", "_cid", sqldb::FieldInt, false, "/metric_cluster/"),
      field("name", "name", sqldb::FieldString, true),
      field("description", "description", sqldb::FieldString),
      field("tags", "tags", sqldb::FieldArray),
      field("last_modified_by", "_last_modified_by", sqldb::FieldInt),
      field("last_modified_on", "_last_modified_on", sqldb::FieldString),
  };
  return fields;
}

// The counterpart for the parts, with query as the primary field. Its static vector keeps the span
// valid in the same way.
std::span<const sqldb::Field> metricClusterPartsSearchFields() {
  static const std::vector<sqldb::Field> fields{
      partField("metric_cluster_part_id", "_metric_cluster_part_id", sqldb::FieldInt),
      partField("metric_cluster_id", "_metric_cluster_id", sqldb::FieldInt),
      partField("query", "query", sqldb::FieldString, true),
      partField("type", "type", sqldb::FieldString),
      partField("search_version", "search_version", sqldb::FieldInt),
  };
  return fields;
}

// Lists one page of the account's clusters. The account condition sits in Base, apart from what
// the request in req asks for.
errors::Result<MetricClusterList> MetricDB::GetMetricClusters(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              const sqldb::QueryRequest& req) {
  auto account = detail::accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  // Count is 1 because Base already uses $1 for the account. A further placeholder added to Base
  // needs its value in Params and a higher Count.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req,
                 .Base = std::string(kClusterRead) + "WHERE metric_clusters.account_id = $1",
                 .Fields = metricClustersSearchFields(), .Params = {std::int64_t{*account}}, .Count = 1};
  // The three texts name the failing stage: running the query, scanning a row, or finishing the
  // read.
  auto page = sqldb::ReadListPage<MetricCluster>(
      ctx, q,
      {"unable to query metric clusters", "unable to scan metric cluster row", "unable to retrieve metric cluster data"},
      [](sqldb::SQLRows& row, MetricCluster& c) { return scanCluster(row, c); });
  if (!page) return std::unexpected(std::move(page.error()));
  return MetricClusterList{std::move(page->Items), page->More};
}

// Reads a single cluster of the account. An id that exists under another account gives the same
// not-found error as one that does not exist. SaveMetricCluster calls this both for the merge and
// for its result.
errors::Result<MetricCluster> MetricDB::GetMetricClusterByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::int32_t id) {
  auto account = detail::accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = std::string(kClusterRead) +
                        "WHERE metric_clusters.metric_cluster_id = $1 AND metric_clusters.account_id = $2 LIMIT 1",
                 .Params = {std::int64_t{id}, std::int64_t{*account}}};
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "unable to scan metric cluster data"));
  MetricCluster c;
  auto st = scanCluster(**row, c);
  // Checked before the scan status, so that a request that was cancelled or ran out of time
  // reports that instead of a database error.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  if (!st) {
    // SaveMetricCluster tells a missing cluster from a failed read by looking for "not found" in
    // this error. Changing the wording or kind here can turn its fallback to a new cluster into a
    // failure.
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "metric cluster not found"));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan metric cluster data"));
  }
  return c;
}

// Groups the parts by cluster id. A cluster without parts has no entry in the map, so callers have
// to look ids up instead of expecting each one. Within a cluster the parts stand in the order of
// their own ids.
errors::Result<std::map<std::int32_t, std::vector<MetricClusterPart>>> MetricDB::GetMetricClusterParts(
    const request::Context& ctx, sqldb::SQLTX* tx, const std::vector<std::int32_t>& ids) {
  std::map<std::int32_t, std::vector<MetricClusterPart>> out;
  // No ids means no parts, so the database is not asked.
  if (ids.empty()) return out;
  // Widening to 64 bits loses nothing; the statement casts the array back to integer[] to compare
  // it with the column.
  sqldb::Int64Array idArray(ids.begin(), ids.end());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = "SELECT metric_cluster_part_id, metric_cluster_id, query, type, search_version "
                        "FROM metric_cluster_parts WHERE metric_cluster_id = ANY($1::integer[]) "
                        "ORDER BY metric_cluster_part_id",
                 .Params = {std::move(idArray)}};
  auto parts = sqldb::ReadAllRows<MetricClusterPart>(
      ctx, q,
      {"unable to query metric cluster parts", "unable to scan metric cluster part data",
       "unable to retrieve metric cluster part data"},
      [](sqldb::SQLRows& row, MetricClusterPart& p) {
        return row.Scan(&p.MetricClusterPartID, &p.MetricClusterID, &p.Query, &p.PartType, &p.SearchVersion);
      });
  if (!parts) return std::unexpected(std::move(parts.error()));
  // The rows arrive sorted by part id, and push_back keeps that order in each vector.
  for (auto& p : *parts) out[p.MetricClusterID].push_back(std::move(p));
  return out;
}

// Creates a cluster or merges the given fields into a stored one, and replaces its parts as a
// whole. Validation, account and user come first, so a request failing there opens no transaction.
// The account comes from the context; the one in cluster is validated but not used for the write.
errors::Result<MetricCluster> MetricDB::SaveMetricCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const MetricCluster& cluster,
                                                          const std::vector<MetricClusterPart>& parts) {
  if (auto st = cluster.Validate(); !st) return std::unexpected(std::move(st.error()));
  auto account = detail::accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  auto user = request::ContextUserID(ctx);
  if (!user) {
    return std::unexpected(errors::Wrap(user.error(), errors::ErrForbidden, "unable to get user id from context"));
  }

  // The lock, the read, the write and the final read all have to use own, not tx. The row lock
  // lasts as long as that transaction, and the merge is sound only while the row stays locked.
  return sqldb::InTransaction<MetricCluster>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) -> errors::Result<MetricCluster> {
    MetricCluster base;
    if (cluster.MetricClusterID != 0) {
      // Held to the commit: a save of the cluster under way commits first and is merged with, and a
      // delete under way leaves none (this save then makes a new cluster, as after the delete).
      if (auto locked = lockMetricCluster(ctx, own, cluster.MetricClusterID, *account); !locked) {
        return std::unexpected(std::move(locked.error()));
      }
      // Read after the lock is granted, so the merge starts from what an earlier save committed.
      // The lock's yes or no is not used: this read decides whether the cluster exists. When it
      // does not, base keeps id 0 and the insert below is chosen.
      auto stored = GetMetricClusterByID(ctx, own, cluster.MetricClusterID);
      if (stored) {
        base = std::move(*stored);
      } else if (!errors::ErrorHas(&stored.error(), "not found")) {
        // A failed read must not pass for a missing cluster, or the save would insert a second
        // one.
        return std::unexpected(std::move(stored.error()));
      }
    }
    // Fields that are set win and the rest stay as stored. With name "cpu", description "old" and
    // tags {a} stored, a save giving just description "new" writes "cpu", "new" and {a}.
    if (cluster.Name) base.Name = cluster.Name;
    // Checked on the merged record: an update may omit the name, a new cluster may not. An
    // explicit "" replaces the stored name in the merge and is then refused.
    if (!base.Name || base.Name->empty()) {
      return std::unexpected(errors::Validation("metric_cluster", "name", "value must not be nil or empty"));
    }
    if (cluster.Description) base.Description = cluster.Description;
    // Empty tags mean "not given", so they leave the stored tags in place.
    if (!cluster.Tags.empty()) base.Tags = cluster.Tags;

    // One entry per part in all three arrays keeps them equally long, as the unnest in the
    // statements needs.
    sqldb::TextArray queries, types;
    sqldb::Int64Array versions;
    for (const auto& part : parts) {
      // A missing query or type is stored as an empty text, not as null.
      queries.push_back(part.Query.value_or(""));
      types.push_back(part.PartType.value_or(""));
      // A part without a version is stored as version 2, while an explicit 0 stays 0.
      versions.push_back(part.SearchVersion.value_or(2));
    }
    // Null instead of an empty array; scanCluster turns it back into empty tags.
    const sqldb::Param tags = base.Tags.empty() ? sqldb::Param(sqldb::Null{}) : sqldb::Param(sqldb::TextArray(base.Tags));

    sqldb::Query q{.DB = sql_.get(), .Tx = own};
    // base decides, not the id in cluster: a nonzero id whose row was gone leads to the insert and
    // gets a new id.
    if (base.MetricClusterID == 0) {
      q.SQL = std::string(kInsertCluster);
      // In the order of $1 to $8 in kInsertCluster. The arrays may be moved since just one of the
      // two branches runs.
      q.Params = {std::int64_t{*account}, *base.Name, optionalText(base.Description), tags, std::int64_t{*user},
                  std::move(queries), std::move(types), std::move(versions)};
    } else {
      // Old parts are deleted and the given ones inserted, so an empty parts list leaves the
      // cluster with none. Both steps depend on the id the UPDATE returns and do nothing if it
      // matches no row.
      q.SQL = std::string(kUpdateCluster);
      // The id leads here and the account is second, so each later value sits one placeholder
      // higher than in the insert: the name is $3 instead of $2.
      q.Params = {std::int64_t{base.MetricClusterID}, std::int64_t{*account}, *base.Name, optionalText(base.Description),
                  tags, std::int64_t{*user}, std::move(queries), std::move(types), std::move(versions)};
    }
    auto row = q.QueryRow(ctx);
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "unable to scan save metric cluster result"));
    std::int32_t id = 0;
    // Both statements give back the cluster's id. A result without a row fails this scan and is
    // reported as a database error.
    if (auto st = (*row)->Scan(&id); !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan save metric cluster result"));
    }
    // Read back within the same transaction, which sees its own uncommitted write, so the caller
    // gets the assigned id and the new modification time.
    return GetMetricClusterByID(ctx, own, id);
  });
}

// FOR UPDATE makes a second save or delete of the same cluster wait here until the first
// transaction ends. It needs an open transaction: outside one the lock would be gone as soon as
// the statement finished.
errors::Result<bool> MetricDB::lockMetricCluster(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                                 std::int32_t account) {
  return sqldb::LockRow(ctx, tx,
                        "SELECT metric_cluster_id FROM metric_clusters WHERE metric_cluster_id = $1 AND account_id = $2 "
                        "FOR UPDATE",
                        {std::int64_t{id}, std::int64_t{account}}, "invalid metric cluster lock query");
}

// Deletes the account's cluster with its parts and gives the number of clusters removed. A missing
// cluster is not refused: the lock result is checked for failure alone, and the statement then
// matches no row.
errors::Result<std::int64_t> MetricDB::DeleteMetricCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::int32_t id) {
  auto account = detail::accountID(ctx);
  if (!account) return std::unexpected(std::move(account.error()));
  return sqldb::InTransaction<std::int64_t>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) -> errors::Result<std::int64_t> {
    // The cluster's row before its parts, in the order a save takes them.
    if (auto locked = lockMetricCluster(ctx, own, id, *account); !locked) return std::unexpected(std::move(locked.error()));
    sqldb::Query q{.DB = sql_.get(), .Tx = own, .SQL = std::string(kDeleteCluster),
                   .Params = {std::int64_t{id}, std::int64_t{*account}}};
    // Counts rows of metric_clusters, as the outer DELETE does, so a cluster with five parts
    // counts as 1.
    return sqldb::ChangedRows(ctx, q.Exec(ctx), "invalid metric cluster delete query",
                              "unable to get metric clusters deleted count");
  });
}

}  // namespace dravik::metric::db
