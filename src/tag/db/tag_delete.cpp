// Deleting a tag from an account, in ten statements: the catalogue (exact category and value),
// the tag arrays of the objects that the tag relations list under exactly that category and value
// (elements compared with the lower-cased tag text), and the broker-agent group tags (compared
// without regard to case). The caller's transaction makes them one change.
#include <array>

#include <fmt/format.h>

#include "request/accessors.h"
#include "sqldb/query.h"
#include "tag/db/tag_db.h"

namespace dravik::tag::db {
namespace {

constexpr std::string_view kInsertPredefinedSQL =
    "INSERT INTO tag_codes (tag_category, tag_value, tag_category_code, tag_value_code, account_id, deleted) "
    "SELECT tag_category, tag_value, tag_category_code, tag_value_code, $1::integer, TRUE "
    "FROM predefined_tag_categories NATURAL JOIN predefined_tag_codes "
    "WHERE tag_category = $2::text AND tag_value = $3::text "
    "ON CONFLICT (account_id, tag_category, tag_value) DO NOTHING";

constexpr std::string_view kMarkDeletedSQL =
    "UPDATE tag_codes SET deleted = TRUE "
    "WHERE account_id = $1 AND tag_category = $2 AND tag_value = $3 AND deleted = FALSE";

struct TaggedTable {
  std::string_view table;
  std::string_view column;
  std::string_view id;
  std::string_view relation;
};

constexpr std::array<TaggedTable, 7> kTaggedTables = {{
    {"worksheets", "worksheet_tags", "worksheetid", "worksheet_tags"},
    {"scheduled_maintenance", "tags", "maintenance_id", "scheduled_maintenance_tags"},
    {"check_bundles", "tags", "check_bundle_id", "check_bundle_tags"},
    {"saved_graphs", "graph_tags", "graphid", "graph_tags"},
    {"contact_groups", "tags", "contact_group_id", "contact_group_tags"},
    {"event_criteria_group", "tags", "event_criteria_id", "event_criteria_group_tags"},
    {"metric_clusters", "tags", "metric_cluster_id", "metric_cluster_tags"},
}};

// The array keeps its other elements, sorted; NULL elements do not survive the comparison either.
std::string removeFromArraySQL(const TaggedTable& t) {
  return fmt::format(
      "UPDATE {0} SET {1} = ARRAY(SELECT element FROM unnest({0}.{1}) AS element "
      "WHERE element <> lower($1::text) ORDER BY element) "
      "WHERE {0}.{2} IN (SELECT {3}.{2} FROM {3} "
      "WHERE {3}.account_id = $2::integer AND {3}.tag_category = $3::text AND {3}.tag_value = $4::text)",
      t.table, t.column, t.id, t.relation);
}

constexpr std::string_view kRemoveGroupTagsSQL =
    "DELETE FROM tavo_group_tags "
    "WHERE account_id = $1::integer AND lower(tag_category) = lower($2::text) AND lower(tag_value) = lower($3::text)";

// Runs one statement as the builder's delete type, so its guard applies. A statement the builder
// refuses is "InvalidValue"; a failure of the database keeps its own code ("Database").
errors::Result<sqldb::SQLResult> run(const request::Context& ctx, sqldb::SQLDB* db, sqldb::SQLTX* tx,
                                     std::string_view sql, std::vector<sqldb::Param> params,
                                     std::string_view message) {
  sqldb::Query q{.DB = db, .Tx = tx, .Base = std::string(sql), .Params = std::move(params),
                 .Type = sqldb::QueryDelete};
  q.Count = static_cast<std::int64_t>(q.Params.size());
  if (auto st = q.Parse(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrInvalidValue, std::string(message)));
  }
  auto result = q.Exec(ctx);
  if (!result) return std::unexpected(errors::Wrap(result.error(), errors::ErrDatabase, std::string(message)));
  return result;
}

}  // namespace

errors::Result<std::int64_t> TagDB::DeleteTag(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view text) {
  auto account = request::ContextAccountID(ctx);
  if (!account) {
    return std::unexpected(errors::Wrap(account.error(), errors::ErrForbidden, "unable to get account id from context"));
  }
  const std::int64_t accountID = *account;
  const Tag tag = Tag::Parse(text);
  auto ended = [&ctx]() { return errors::Context(ctx); };

  if (auto err = ended()) return std::unexpected(std::move(*err));
  if (auto r = run(ctx, sql_.get(), tx, kInsertPredefinedSQL, {accountID, tag.Category, tag.Value},
                   "invalid insert predefined tags query");
      !r) {
    return std::unexpected(r.error());
  }

  if (auto err = ended()) return std::unexpected(std::move(*err));
  auto marked = run(ctx, sql_.get(), tx, kMarkDeletedSQL, {accountID, tag.Category, tag.Value},
                    "invalid delete tag query");
  if (!marked) return std::unexpected(marked.error());
  auto count = marked->RowsAffected();
  if (!count) return std::unexpected(errors::Wrap(count.error(), errors::ErrDatabase, "unable to get delete tag count"));

  for (const auto& table : kTaggedTables) {
    if (auto err = ended()) return std::unexpected(std::move(*err));
    if (auto r = run(ctx, sql_.get(), tx, removeFromArraySQL(table),
                     {std::string(text), accountID, tag.Category, tag.Value}, "invalid remove tags query");
        !r) {
      return std::unexpected(r.error());
    }
  }

  if (auto err = ended()) return std::unexpected(std::move(*err));
  if (auto r = run(ctx, sql_.get(), tx, kRemoveGroupTagsSQL, {accountID, tag.Category, tag.Value},
                   "invalid remove tavo group tags query");
      !r) {
    return std::unexpected(r.error());
  }
  return *count;
}

}  // namespace dravik::tag::db
