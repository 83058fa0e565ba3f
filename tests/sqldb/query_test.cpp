#include "sqldb/query.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace dravik::sqldb {
namespace {

using testing_fields::kAlertFields;
using testing_fields::kBrokerFields;
using testing_fields::kBundleFields;

QueryRequest request(std::map<std::string, std::string> filters = {}) {
  QueryRequest req;
  req.Filters = std::move(filters);
  return req;
}

Query listQuery(std::string base, std::optional<QueryRequest> req, std::vector<Param> params = {},
                std::span<const Field> fields = kBundleFields) {
  Query q;
  q.Base = std::move(base);
  q.Req = std::move(req);
  q.Fields = fields;
  q.Count = static_cast<std::int64_t>(params.size());
  q.Params = std::move(params);
  return q;
}

TEST(QueryParse, SelectLimitAndOffset) {
  struct Case {
    std::string base;
    std::int64_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"SELECT a FROM t", 0, "SELECT a FROM t LIMIT 21 OFFSET 0"},
      {"SELECT a FROM t", -3, "SELECT a FROM t LIMIT 21 OFFSET 0"},
      {"SELECT a FROM t", 1, "SELECT a FROM t LIMIT 1 OFFSET 0"},
      {"SELECT a FROM t", 2, "SELECT a FROM t LIMIT 3 OFFSET 0"},
      {"SELECT a FROM t", 5000, "SELECT a FROM t LIMIT 1001 OFFSET 0"},
      {"SELECT a FROM t LIMIT 5", 0, "SELECT a FROM t LIMIT 5 OFFSET 0"},
      {"SELECT a FROM t LIMIT 5 OFFSET 2", 0, "SELECT a FROM t LIMIT 5 OFFSET 2"},
  };
  for (const auto& c : cases) {
    Query q = listQuery(c.base, std::nullopt);
    q.Limit = c.limit;
    ASSERT_TRUE(q.Parse().has_value());
    EXPECT_EQ(q.SQL, c.want);
  }
}

TEST(QueryParse, RequestOrderLimitAndOffset) {
  QueryRequest req;
  req.From = 40;
  req.Dir = "desc";
  req.Order = "_cid";
  Query q = listQuery("SELECT * FROM check_bundles", req);
  q.Limit = 7;  // the request's size replaces it
  ASSERT_TRUE(q.Parse().has_value());
  EXPECT_EQ(q.SQL, "SELECT * FROM check_bundles ORDER BY check_bundles.check_bundle_id DESC LIMIT 21 OFFSET 40");

  req.From = 0;
  req.Size = 1;
  req.Dir = "ASC";
  req.Order = "display_name,interval,_notes";
  q = listQuery("SELECT * FROM check_bundles", req);
  ASSERT_TRUE(q.Parse().has_value());
  EXPECT_EQ(q.SQL,
            "SELECT * FROM check_bundles ORDER BY check_bundles.name ASC, check_bundles.period ASC, notes ASC "
            "LIMIT 1 OFFSET 0");

  req.Order = "_cid";
  q = listQuery("SELECT * FROM check_bundles ORDER BY name", req);
  ASSERT_TRUE(q.Parse().has_value());
  EXPECT_EQ(q.SQL, "SELECT * FROM check_bundles ORDER BY name LIMIT 1 OFFSET 0");
}

TEST(QueryParse, UnknownOrderPieceIsRefused) {
  QueryRequest req;
  req.Order = "display_name, _cid";
  Query q = listQuery("SELECT * FROM check_bundles", req);
  auto status = q.Parse();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().CodeName, "InvalidValue");
  EXPECT_EQ(status.error().Msg, "unable to parse query order value:  _cid");
  EXPECT_TRUE(q.SQL.empty());
}

TEST(QueryParse, WritesGetReturningAndNoListClauses) {
  QueryRequest req = request({{"f_display_name", "x"}});
  req.Search = "web";
  req.Order = "_cid";
  Query update = listQuery("UPDATE check_bundles SET name = $1 WHERE check_bundle_id = $2", req,
                           {std::string("n"), std::int64_t{4}});
  update.Type = QueryUpdate;
  ASSERT_TRUE(update.Parse().has_value());
  EXPECT_EQ(update.SQL,
            "UPDATE check_bundles SET name = $1 WHERE check_bundle_id = $2\n"
            "RETURNING check_bundle_id, name, period, tags, created, created, created");
  EXPECT_EQ(update.Params.size(), 2u);

  Query insert = listQuery("INSERT INTO t (a) VALUES ($1)", std::nullopt, {std::string("a")});
  insert.Type = QueryInsert;
  insert.Fields = {};
  ASSERT_TRUE(insert.Parse().has_value());
  EXPECT_EQ(insert.SQL, "INSERT INTO t (a) VALUES ($1)");

  Query exec = listQuery("SET CONSTRAINTS ALL DEFERRED", request());
  exec.Type = QueryExec;
  ASSERT_TRUE(exec.Parse().has_value());
  EXPECT_EQ(exec.SQL, "SET CONSTRAINTS ALL DEFERRED");
}

TEST(QueryParse, DeleteGuard) {
  Query del = listQuery("DELETE FROM checks WHERE check_id = $1", std::nullopt, {std::int64_t{9}}, kBrokerFields);
  del.Type = QueryDelete;
  ASSERT_TRUE(del.Parse().has_value());
  EXPECT_EQ(del.SQL, "DELETE FROM checks WHERE check_id = $1\nRETURNING group_id, type, name");

  struct Case {
    std::string base;
    QueryType type;
    std::vector<Param> params;
  };
  const Case refused[] = {
      {"DELETE FROM checks WHERE check_id = 1", QueryDelete, {}},
      {"DELETE FROM checks", QueryDelete, {std::int64_t{1}}},
      {"UPDATE a SET b = $1; DELETE FROM c", QueryUpdate, {std::int64_t{1}}},
      {"DELETE FROM checks WHERE check_id = $1", QueryExec, {}},
  };
  for (const auto& c : refused) {
    Query q = listQuery(c.base, std::nullopt, c.params);
    q.Type = c.type;
    auto status = q.Parse();
    ASSERT_FALSE(status.has_value()) << c.base;
    EXPECT_EQ(status.error().Msg, "invalid delete query without parameters");
    EXPECT_TRUE(q.SQL.empty());
  }
}

struct FilterCase {
  std::string name;
  std::map<std::string, std::string> filters;
  std::string base;
  std::vector<Param> baseParams;
  std::string wantConditions;  // what follows the base, before LIMIT
  std::vector<Param> wantParams;
};

class Filters : public testing::TestWithParam<FilterCase> {};

TEST_P(Filters, RenderConditionsAndParameters) {
  const auto& c = GetParam();
  Query q = listQuery(c.base, request(c.filters), c.baseParams);
  auto status = q.Parse();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(q.SQL, c.base + c.wantConditions + " LIMIT 21 OFFSET 0");
  std::vector<Param> want = c.baseParams;
  want.insert(want.end(), c.wantParams.begin(), c.wantParams.end());
  EXPECT_EQ(q.Params, want);
  EXPECT_EQ(q.Count, static_cast<std::int64_t>(want.size()));
}

const std::string kWithAccount = "SELECT * FROM checks WHERE account_id = $1";
const std::string kAll = "SELECT * FROM checks";

INSTANTIATE_TEST_SUITE_P(
    QueryParse, Filters,
    testing::Values(
        FilterCase{"wildcard", {{"f_display_name_wildcard", "web*"}}, kWithAccount, {std::int64_t{1}},
                   " AND (check_bundles.name LIKE $2)", {std::string("web%")}},
        FilterCase{"equal_text", {{"f_display_name", "web"}}, kAll, {}, " WHERE (check_bundles.name = $1)",
                   {std::string("web")}},
        FilterCase{"cid", {{"f_id", "/check/7"}}, kAll, {}, " WHERE (checks.id = $1)", {std::int64_t{7}}},
        FilterCase{"int_ops", {{"f__cid_ge", "3"}, {"f__cid_lt", "9"}}, kAll, {},
                   " WHERE (check_bundles.check_bundle_id >= $1) AND (check_bundles.check_bundle_id < $2)",
                   {std::int64_t{3}, std::int64_t{9}}},
        FilterCase{"int_wildcard", {{"f__cid_wildcard", "1*"}}, kAll, {},
                   " WHERE (check_bundles.check_bundle_id::text LIKE $1)", {std::string("1%")}},
        FilterCase{"float", {{"f_interval_gt", "2.5"}}, kAll, {}, " WHERE (check_bundles.period > $1)", {2.5}},
        // Null tests add no parameter; joining goes by the WHERE already present.
        FilterCase{"null", {{"f_display_name", " NULL "}}, kWithAccount, {std::int64_t{1}},
                   " AND (check_bundles.name IS NULL)", {}},
        FilterCase{"value_then_null", {{"f_display_name", "x"}, {"f_id", "null"}}, kAll, {},
                   " WHERE (check_bundles.name = $1) AND (checks.id IS NULL)", {std::string("x")}},
        FilterCase{"null_first", {{"f__active", "null"}, {"f_display_name", "x"}}, kAll, {},
                   " WHERE ((check_bundles.status = 'active') IS NULL) AND (check_bundles.name = $1)",
                   {std::string("x")}},
        FilterCase{"bool_any", {{"f__active", "*"}}, kAll, {},
                   " WHERE ((check_bundles.status = 'active') = true OR (check_bundles.status = 'active') = false)",
                   {}},
        FilterCase{"bool", {{"f__active", "F"}}, kAll, {}, " WHERE ((check_bundles.status = 'active') = $1)", {false}},
        FilterCase{"bool_empty", {{"f__active", ""}}, kAll, {}, " WHERE ((check_bundles.status = 'active') = $1)",
                   {true}},
        FilterCase{"time_lt", {{"f__created_lt", "100"}}, kAll, {}, " WHERE (check_bundles.created < to_timestamp($1))",
                   {std::int64_t{100}}},
        FilterCase{"time_fixed_op", {{"f__created_before", "100"}, {"f__created_after", "50"}}, kAll, {},
                   " WHERE (check_bundles.created > to_timestamp($1)) AND (check_bundles.created < to_timestamp($2))",
                   {std::int64_t{49}, std::int64_t{101}}},
        FilterCase{"array_has", {{"f_tags_has", "env:prod"}}, kAll, {}, " WHERE ($1 = ANY(check_bundles.tags))",
                   {std::string("env:prod")}},
        FilterCase{"array_wildcard", {{"f_tags", "env:*"}}, kAll, {},
                   " WHERE (EXISTS (SELECT * FROM (SELECT UNNEST(check_bundles.tags)::text) vals_tags(val) "
                   "WHERE vals_tags.val LIKE $1 LIMIT 1))",
                   {std::string("env:%")}},
        FilterCase{"uuid", {{"f__check_uuid", "ab_c"}}, kAll, {}, " WHERE (checks.check_uuid = $1)",
                   {std::string("ab_c")}}),
    [](const auto& info) { return info.param.name; });

TEST(QueryParse, SpecialFilterColumns) {
  Query alerts = listQuery("SELECT * FROM cases", request({{"f_active", "1"}}), {}, kAlertFields);
  ASSERT_TRUE(alerts.Parse().has_value());
  EXPECT_EQ(alerts.SQL, "SELECT * FROM cases LIMIT 21 OFFSET 0");
  EXPECT_TRUE(alerts.Params.empty());

  Query brokers = listQuery("SELECT * FROM tavo_groups", request({{"f_type", "Qorvanta"}, {"f_name", "x"}}), {},
                            kBrokerFields);
  ASSERT_TRUE(brokers.Parse().has_value());
  EXPECT_EQ(brokers.SQL,
            "SELECT * FROM tavo_groups WHERE (tavo_groups.name = $1) AND tavo_groups.account_id IS NULL "
            "LIMIT 21 OFFSET 0");

  Query other = listQuery("SELECT * FROM tavo_groups", request({{"f__type", "customer"}}), {}, kBrokerFields);
  ASSERT_TRUE(other.Parse().has_value());
  EXPECT_EQ(other.SQL, "SELECT * FROM tavo_groups WHERE tavo_groups.account_id IS NOT NULL LIMIT 21 OFFSET 0");
}

TEST(QueryParse, FilterFailures) {
  struct Case {
    std::map<std::string, std::string> filters;
    std::string inner;
  };
  const Case cases[] = {
      {{{"f_nothing", "1"}}, "invalid search field: nothing"},
      {{{"f__active", "yes"}}, "unable to parse bool param"},
      {{{"f__cid", "seven"}}, "unable to parse integer param"},
      {{{"f_interval", "fast"}}, "unable to parse float param"},
      {{{"f__created", "*"}}, "unable to parse time param"},
      {{{"f__created", ""}}, "unable to parse time param"},
      {{{"f_display_name", std::string("a\0b", 3)}}, "invalid NUL character in search value"},
  };
  for (const auto& c : cases) {
    Query q = listQuery(kAll, request(c.filters));
    auto status = q.Parse();
    ASSERT_FALSE(status.has_value()) << c.inner;
    EXPECT_EQ(status.error().CodeName, "InvalidValue");
    EXPECT_EQ(status.error().Msg, "unable to parse query filter");
    EXPECT_TRUE(errors::ErrorHas(&status.error(), c.inner)) << status.error().Text();
    EXPECT_TRUE(q.SQL.empty());
  }
}

TEST(QueryParse, FieldOfUnknownTypeIsRefused) {
  const std::vector<Field> fields = {{.Name = "odd", .Table = "t", .Type = static_cast<FieldType>(9)}};
  Query q = listQuery(kAll, request({{"f_odd", "1"}}), {}, fields);
  auto status = q.Parse();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(errors::ErrorHas(&status.error(), R"(invalid search field type {\"name\":\"odd\",\"table\":\"t\",\"type\":9})"))
      << status.error().Text();
}

TEST(EscapeWildcards, LikePatterns) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\\*b?c_d", "a*b_c\\_d"}, {"web*", "web%"},   {"100%", "100\\%"},
      {"x\\?", "x?"},             {"q°r÷", "q*r?"}, {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeWildcards(in), want) << in;
}

TEST(FindField, AliasNameAndAliases) {
  EXPECT_EQ(FindField(kBundleFields, "_cid")->Name, "check_bundle_id");
  EXPECT_EQ(FindField(kBundleFields, "check_bundle_id")->Alias, "_cid");
  EXPECT_EQ(FindField(kBundleFields, "interval")->Name, "period");
  EXPECT_EQ(FindField(kBundleFields, "_created_before")->Op, "<");
  EXPECT_EQ(FindField(kBundleFields, "Name"), nullptr);
  // The empty name finds the first entry without an alias.
  EXPECT_EQ(FindField(kBundleFields, "")->Name, "period");
  EXPECT_EQ(String(FieldArray), "array");
  EXPECT_EQ(String(static_cast<FieldType>(6)), "invalid");
}

}  // namespace
}  // namespace dravik::sqldb
