#include <gtest/gtest.h>

#include "fixtures.h"
#include "sqldb/query.h"
#include "tolvarkit/base64.h"

namespace dravik::sqldb {
namespace {

using testing_fields::kAlertFields;
using testing_fields::kBrokerFields;
using testing_fields::kBundleFields;

constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kThirtyDays = 2592000;

struct SearchCase {
  std::string name;
  std::string search;
  std::string ver;
  std::string wantWhere;  // the conditions appended to the base
  std::vector<Param> wantParams;
};

Query searchQuery(const std::string& search, const std::string& ver, std::span<const Field> fields,
                  std::map<std::string, std::string> filters = {}) {
  Query q;
  q.Base = "SELECT * FROM t";
  q.Fields = fields;
  QueryRequest req;
  req.Search = search;
  req.Ver = ver;
  req.Filters = std::move(filters);
  q.Req = req;
  q.Now = [] { return kNow; };
  return q;
}

class BundleSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(BundleSearch, RendersConditions) {
  const auto& c = GetParam();
  Query q = searchQuery(c.search, c.ver, kBundleFields);
  auto status = q.Parse();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(q.SQL, "SELECT * FROM t" + c.wantWhere + " LIMIT 21 OFFSET 0");
  EXPECT_EQ(q.Params, c.wantParams);
}

INSTANTIATE_TEST_SUITE_P(
    QueryParse, BundleSearch,
    testing::Values(
        // Bare values take the primary field.
        SearchCase{"bare_v2", "web", "", " WHERE ((check_bundles.name = $1))", {std::string("web")}},
        SearchCase{"bare_v3", "web server", "v3", " WHERE ((check_bundles.name = $1))", {std::string("web server")}},
        SearchCase{"bare_wildcard", "web*", "", " WHERE ((check_bundles.name LIKE $1))", {std::string("web%")}},
        SearchCase{"quoted_star", "and(display_name:\"a*b\")", "v3", " WHERE (((check_bundles.name LIKE $1)))",
                   {std::string("a*b")}},
        SearchCase{"groups_v2", "web (_cid:4, _cid:5)", "",
                   " WHERE ((check_bundles.name = $1) AND (((check_bundles.check_bundle_id = $2) OR "
                   "(check_bundles.check_bundle_id = $3))))",
                   {std::string("web"), std::int64_t{4}, std::int64_t{5}}},
        SearchCase{"or_not_v3", "or(_cid:/check_bundle/4,not(interval:60))", "v3",
                   " WHERE (((check_bundles.check_bundle_id = $1) OR (NOT (check_bundles.period = $2))))",
                   {std::int64_t{4}, 60.0}},
        SearchCase{"int_pattern", "and(_cid:1*)", "v3", " WHERE (((check_bundles.check_bundle_id::text LIKE $1)))",
                   {std::string("1%")}},
        SearchCase{"empty_value", "and(display_name)", "v3", " WHERE (((check_bundles.name LIKE $1)))",
                   {std::string("%")}},
        // A regular expression keeps its text: no wildcard conversion.
        SearchCase{"regex_text", "and(display_name:/^web.*?[0-9]$/)", "v3",
                   " WHERE (((check_bundles.name ~ $1)))", {std::string("^web.*?[0-9]$")}},
        SearchCase{"regex_number", "and(_cid:/^1[0-9]*$/)", "v3",
                   " WHERE (((check_bundles.check_bundle_id::text ~ $1)))", {std::string("^1[0-9]*$")}},
        SearchCase{"regex_array", "and(_tags:/env:.*/)", "v3",
                   " WHERE (((EXISTS (SELECT * FROM (SELECT UNNEST(check_bundles.tags)::text) vals_tags(val) "
                   "WHERE vals_tags.val ~ $1 LIMIT 1))))",
                   {std::string("env:.*")}},
        // Any other category is a tag.
        SearchCase{"tag_term", "and(env:prod)", "v3", " WHERE ((($1 = ANY(check_bundles.tags))))",
                   {std::string("env:prod")}},
        SearchCase{"tag_category_only", "and(env)", "v3", " WHERE ((($1 = ANY(check_bundles.tags))))",
                   {std::string("env")}},
        SearchCase{"tag_wildcard", "and(env:pr?d)", "v3",
                   " WHERE (((EXISTS (SELECT * FROM (SELECT UNNEST(check_bundles.tags)::text) vals_tags(val) "
                   "WHERE vals_tags.val LIKE $1 LIMIT 1))))",
                   {std::string("env:pr_d")}},
        SearchCase{"bool_any", "and(_active:*)", "v3",
                   " WHERE ((((check_bundles.status = 'active') = true OR (check_bundles.status = 'active') = "
                   "false)))",
                   {}},
        SearchCase{"null_value", "and(_notes:null)", "v3", " WHERE (((notes IS NULL)))", {}},
        SearchCase{"time_value", "and(_created:100)", "v3",
                   " WHERE (((check_bundles.created = to_timestamp($1))))", {std::int64_t{100}}}),
    [](const auto& info) { return info.param.name; });

TEST(QueryParse, ArrayExpressionPattern) {
  const std::vector<Field> fields = {
      {.Name = "labels", .Expression = "array_cat(a.l, b.l)", .Type = FieldArray, .Primary = true},
      {.Name = "names", .Type = FieldArray},
  };
  Query q = searchQuery("and(labels:x*,names:y*,names:z)", "v3", fields);
  ASSERT_TRUE(q.Parse().has_value());
  EXPECT_EQ(q.SQL,
            "SELECT * FROM t WHERE (((EXISTS (SELECT * FROM (SELECT UNNEST(array_cat(a.l, b.l))::text) expr_1(val) "
            "WHERE expr_1.val LIKE $1 LIMIT 1)) AND (EXISTS (SELECT * FROM (SELECT UNNEST(names)::text) "
            "vals_names(val) WHERE vals_names.val LIKE $2 LIMIT 1)) AND ($3 = ANY(names)))) LIMIT 21 OFFSET 0");
}

TEST(QueryParse, FiltersAfterParameterlessSearchConditions) {
  // The search adds a condition without a parameter; the filter must still join with AND.
  Query q = searchQuery("and(_active:1)", "v3", kAlertFields, {{"f__metric_name", "cpu"}});
  q.Base = "SELECT * FROM cases";
  ASSERT_TRUE(q.Parse().has_value());
  EXPECT_EQ(q.SQL,
            "SELECT * FROM cases WHERE ((cases.cleared_on IS NULL)) AND (cases.metric_name = $1) LIMIT 21 OFFSET 0");
}

TEST(QueryParse, AlertSpecialColumns) {
  struct Case {
    std::string search;
    std::string want;
  };
  const Case cases[] = {
      {"and(active:*)", "SELECT * FROM cases LIMIT 21 OFFSET 0"},
      {"and(active:0)", "SELECT * FROM cases WHERE ((cases.cleared_on IS NOT NULL)) LIMIT 21 OFFSET 0"},
      {"and(active:False)", "SELECT * FROM cases WHERE ((cases.cleared_on IS NOT NULL)) LIMIT 21 OFFSET 0"},
      {"and(active:1)", "SELECT * FROM cases WHERE ((cases.cleared_on IS NULL)) LIMIT 21 OFFSET 0"},
      {"and(severity:135)", "SELECT * FROM cases WHERE ((cases.priority IN ('1','3','5'))) LIMIT 21 OFFSET 0"},
  };
  for (const auto& c : cases) {
    Query q = searchQuery(c.search, "v3", kAlertFields);
    q.Base = "SELECT * FROM cases";
    ASSERT_TRUE(q.Parse().has_value()) << c.search;
    EXPECT_EQ(q.SQL, c.want);
    EXPECT_TRUE(q.Params.empty());
  }
  Query brokers = searchQuery("and(_type:qorvanta)", "v3", kBrokerFields);
  ASSERT_TRUE(brokers.Parse().has_value());
  EXPECT_EQ(brokers.SQL, "SELECT * FROM t WHERE ((tavo_groups.account_id IS NULL)) LIMIT 21 OFFSET 0");
}

TEST(QueryParse, StreamTagSearchEncodesUnusualCharacters) {
  Query q = searchQuery("and(signature:host:web 01)", "v3", kAlertFields);
  ASSERT_TRUE(q.Parse().has_value());
  EXPECT_EQ(q.SQL, "SELECT * FROM t WHERE (((cases.signature LIKE $1))) LIMIT 21 OFFSET 0");
  ASSERT_EQ(q.Params.size(), 1u);
  EXPECT_EQ(q.Params[0], Param(std::string("%host:b\"" + tolvarkit::EncodeBase64("web 01") + "\"%")));

  Query plain = searchQuery("and(signature:a.b:x=1)", "v3", kAlertFields);
  ASSERT_TRUE(plain.Parse().has_value());
  EXPECT_EQ(plain.Params[0], Param(std::string("%a.b:x=1%")));

  Query category = searchQuery("and(signature:k=v)", "v3", kAlertFields);
  ASSERT_TRUE(category.Parse().has_value());
  EXPECT_EQ(category.Params[0], Param(std::string("%b\"" + tolvarkit::EncodeBase64("k=v") + "\"%")));
}

TEST(QueryParse, SearchFailures) {
  struct Case {
    std::string search;
    std::string ver;
    std::span<const Field> fields;
    std::string inner;
  };
  const std::vector<Field> noTags = {{.Name = "name", .Type = FieldString, .Primary = true}};
  const Case cases[] = {
      {"and(severity:6)", "v3", kAlertFields, "invalid severity search value: 6"},
      {"and(severity:1')", "v3", kAlertFields, "invalid severity search value: '"},
      {"and(severity:)", "v3", kAlertFields, "empty severity search value"},
      {"and(other:x)", "v3", noTags, "invalid search term"},
      {"x (signature: :x)", "v2", kAlertFields, "invalid stream tags search"},
      {"and(a: b)", "v3", kBundleFields, "invalid v3 search query and(a: b)"},
      {"a) b", "v2", kBundleFields, "invalid v2 search query a) b"},
      {"and(_cid:x)", "v3", kBundleFields, "unable to parse integer param"},
  };
  for (const auto& c : cases) {
    Query q = searchQuery(c.search, c.ver, c.fields);
    auto status = q.Parse();
    ASSERT_FALSE(status.has_value()) << c.search;
    EXPECT_EQ(status.error().CodeName, "InvalidValue");
    EXPECT_EQ(status.error().Msg, "unable to parse query search");
    EXPECT_TRUE(errors::ErrorHas(&status.error(), c.inner)) << status.error().Text();
    EXPECT_TRUE(q.SQL.empty());
  }
}

class AlertWindow : public testing::Test {
 protected:
  Query alerts(const std::string& search, const std::string& ver = "v3") {
    Query q = searchQuery(search, ver, kAlertFields);
    q.Base = "SELECT * FROM cases";
    q.RangeLimit = kThirtyDays;
    return q;
  }
};

TEST_F(AlertWindow, SearchWithoutTimeTermsCoversTheLastThirtyDays) {
  Query q = alerts("cpu");
  ASSERT_TRUE(q.Parse().has_value());
  EXPECT_EQ(q.SQL,
            "SELECT * FROM cases WHERE ((cases.metric_name = $1) AND (cases.occurred_on >= to_timestamp($2)) AND "
            "(cases.occurred_on < to_timestamp($3))) LIMIT 21 OFFSET 0");
  EXPECT_EQ(q.Params, (std::vector<Param>{std::string("cpu"), kNow - kThirtyDays, kNow + 1}));
}

TEST_F(AlertWindow, OneBoundGivesThirtyDaysFromIt) {
  Query start = alerts("and(occurred_on_start:1000)");
  ASSERT_TRUE(start.Parse().has_value());
  EXPECT_EQ(start.SQL,
            "SELECT * FROM cases WHERE (((cases.occurred_on >= to_timestamp($1))) AND "
            "(cases.occurred_on < to_timestamp($2))) LIMIT 21 OFFSET 0");
  EXPECT_EQ(start.Params, (std::vector<Param>{std::int64_t{1000}, 1000 + kThirtyDays + 1}));

  Query end = alerts("and(occurred_on_end:5000000)");
  ASSERT_TRUE(end.Parse().has_value());
  EXPECT_EQ(end.Params, (std::vector<Param>{std::int64_t{5000001}, 5000000 - kThirtyDays}));
}

TEST_F(AlertWindow, BoundsFurtherApartAreBroughtToThirtyDays) {
  Query q = alerts("and(occurred_on_start:1000,occurred_on_end:9000000)");
  ASSERT_TRUE(q.Parse().has_value());
  EXPECT_EQ(q.SQL,
            "SELECT * FROM cases WHERE (((cases.occurred_on >= to_timestamp($1)) AND "
            "(cases.occurred_on < to_timestamp($2)))) LIMIT 21 OFFSET 0");
  EXPECT_EQ(q.Params, (std::vector<Param>{std::int64_t{1000}, 1000 + kThirtyDays + 1}));
}

TEST_F(AlertWindow, AlternativesStayInsideTheWindow) {
  Query q = alerts("cpu, x:mem", "v2");  // before the first group every value takes the primary field
  ASSERT_TRUE(q.Parse().has_value());
  EXPECT_EQ(q.SQL,
            "SELECT * FROM cases WHERE (((cases.metric_name = $1) OR (cases.metric_name = $2)) AND "
            "(cases.occurred_on >= to_timestamp($3)) AND (cases.occurred_on < to_timestamp($4))) LIMIT 21 OFFSET 0");
}

TEST_F(AlertWindow, FiltersAloneGetNoWindow) {
  Query q = alerts("");
  q.Req->Filters = {{"f__metric_name", "cpu"}};
  ASSERT_TRUE(q.Parse().has_value());
  EXPECT_EQ(q.SQL, "SELECT * FROM cases WHERE (cases.metric_name = $1) LIMIT 21 OFFSET 0");
}

}  // namespace
}  // namespace dravik::sqldb
