/*
 * Runs the tag store against a database: each test puts rows in with plain SQL, calls GetTags or
 * DeleteTag through the store, and checks the returned value or error, for deletions also reading
 * the changed rows back. The fixture opens the database first and then builds the store on that
 * connection. A table of tagged object kinds drives the main deletion test, so one set of
 * expectations is checked against each kind.
 */
#include <array>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqldb/query_request.h"
#include "tag/db/tag_db.h"
#include "tag_fixture.h"

namespace dravik::tag::db {
namespace {

// One kind of tagged object: its table, its array column, its key column and the relation that
// lists objects by tag. The key column has the same name in the table and in the relation, so one
// field serves both.
struct Tagged {
  std::string table, column, id, relation;
};
// Worksheets must stay first: the predefined tag test takes entry 0 and then updates the
// worksheets table by name.
const std::array<Tagged, 7> kTagged = {{
    {"worksheets", "worksheet_tags", "worksheetid", "worksheet_tags"},
    {"scheduled_maintenance", "tags", "maintenance_id", "scheduled_maintenance_tags"},
    {"check_bundles", "tags", "check_bundle_id", "check_bundle_tags"},
    {"saved_graphs", "graph_tags", "graphid", "graph_tags"},
    {"contact_groups", "tags", "contact_group_id", "contact_group_tags"},
    {"event_criteria_group", "tags", "event_criteria_id", "event_criteria_group_tags"},
    {"metric_clusters", "tags", "metric_cluster_id", "metric_cluster_tags"},
}};

class TagDBTest : public testing_tag::TagTest {
 protected:
  void SetUp() override {
    TagTest::SetUp();
    store_ = NewTagDB(conn_);
  }

  // An object of the table with the array, listed by the relation under (category, value) of the
  // relation's account; gives its id.
  std::string AddObject(const Tagged& t, const std::string& array, std::int32_t relationAccount = 0,
                        const std::string& category = "", const std::string& value = "") {
    // The object belongs to account 1 whatever relationAccount is, so passing 2 gives an object of
    // account 1 that only another account's relation lists.
    std::string id = Side(fmt::format("INSERT INTO {} (account_id, {}) VALUES (1, '{}') RETURNING {}", t.table,
                                      t.column, array, t.id));
    // Account 0 stands for no relation row: the array may hold the tag, but nothing lists the
    // object.
    if (relationAccount != 0) {
      Side(fmt::format("INSERT INTO {} ({}, account_id, tag_category, tag_value) VALUES ('{}', {}, '{}', '{}')",
                       t.relation, t.id, id, relationAccount, category, value));
    }
    return id;
  }
  std::string Array(const Tagged& t, const std::string& id) {
    return Side(fmt::format("SELECT {}::text FROM {} WHERE {} = '{}'", t.column, t.table, t.id, id));
  }

  errors::Result<tag::TagList> List(std::int32_t account, const std::string& query) {
    // Orders and filters must parse here too, so a refusal seen by the tests comes from GetTags
    // and not from the parser.
    auto req = sqldb::ParseQueryRequest(query);
    EXPECT_TRUE(req.has_value());
    return store_->GetTags(Caller(account), nullptr, *req);
  }

  std::shared_ptr<TagDB> store_;
};

TEST_F(TagDBTest, ListsLiveTagsOfTheAccountByPage) {
  for (int i = 0; i < 25; ++i) AddTag(1, fmt::format("c{:02}", i), "v");
  AddTag(1, "gone", "v", true);
  AddTag(2, "elsewhere", "v");

  // Account 1 has 25 live tags. Without a size the page holds 20, and from=20 leaves 5. The edge
  // is between size=24, which leaves one tag behind and reports more, and size=25, which ends
  // exactly at the last tag and must not.
  struct Case {
    std::string query;
    std::size_t size;
    bool more;
  } cases[] = {{"", 20, true}, {"size=100", 25, false}, {"from=20", 5, false},
               {"size=1", 1, false}, {"size=24", 24, true}, {"size=25", 25, false}};
  for (const auto& c : cases) {
    auto list = List(1, c.query);
    ASSERT_TRUE(list.has_value()) << c.query << ": " << list.error().Text();
    EXPECT_EQ(list->Tags.size(), c.size) << c.query;
    EXPECT_EQ(list->More, c.more) << c.query;
    for (const auto& tag : list->Tags) EXPECT_NE(tag.Category, "gone");
  }
  auto other = List(2, "");
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->Tags.size(), 1u);
  EXPECT_EQ(other->Tags[0].Category, "elsewhere");
  EXPECT_EQ(json::Write(other->Tags[0].ToJSON()), R"({"tag_category":"elsewhere","tag_value":"v"})");
}

TEST_F(TagDBTest, OrdersAndFiltersAreRefused) {
  for (std::string query : {"order=tag_category", "f_tag_category=c01"}) {
    auto list = List(1, query);
    ASSERT_FALSE(list.has_value()) << query;
    EXPECT_EQ(list.error().CodeName, "InvalidValue") << query;
    EXPECT_TRUE(errors::ErrorHas(&list.error(), "unable to parse query")) << list.error().Text();
  }
  auto noAccount = store_->GetTags(request::Context(), nullptr, std::nullopt);
  ASSERT_FALSE(noAccount.has_value());
  EXPECT_EQ(noAccount.error().CodeName, "Forbidden");
  EXPECT_EQ(noAccount.error().Msg, "unable to get account id from context");
}

// The catalogue and the relations match exactly, case included; array elements are compared with
// the lower-cased tag text; agent-group tags without regard to case.
TEST_F(TagDBTest, DeletesAcrossTaggedObjectsWithTheCaseRules) {
  AddTag(1, "Env", "Prod");
  AddTag(1, "env", "prod");
  struct Objects {
    std::string listed, sortedOnly, lowerRelation, unlisted, otherAccount;
  };
  std::vector<Objects> objects;
  for (const auto& t : kTagged) {
    // In order: listed under the exact tag, so env:prod and NULL go, env:prodx stays and the rest
    // is sorted; listed without holding the tag, so only sorted; listed under the lower-case tag;
    // not listed; listed for account 2. The last three must stay untouched although their arrays
    // hold env:prod.
    objects.push_back({
        AddObject(t, "{zeta,env:prod,NULL,alpha,env:prodx}", 1, "Env", "Prod"),
        AddObject(t, "{b,a}", 1, "Env", "Prod"),
        AddObject(t, "{env:prod}", 1, "env", "prod"),
        AddObject(t, "{env:prod,b,a}"),
        AddObject(t, "{env:prod}", 2, "Env", "Prod"),
    });
  }
  Side("INSERT INTO tavo_group_tags (account_id, tag_category, tag_value) VALUES "
       "(1, 'ENV', 'PROD'), (1, 'env', 'prod'), (1, 'env', 'other'), (2, 'Env', 'Prod')");

  auto count = store_->DeleteTag(Caller(1), nullptr, "Env:Prod");
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  // Only the catalogue row marked deleted is counted, not the edited arrays or the removed group
  // tags.
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(Deleted(1, "Env", "Prod"), "t");
  EXPECT_EQ(Deleted(1, "env", "prod"), "f");

  for (std::size_t i = 0; i < kTagged.size(); ++i) {
    const auto& t = kTagged[i];
    const auto& o = objects[i];
    EXPECT_EQ(Array(t, o.listed), "{alpha,env:prodx,zeta}") << t.table;
    EXPECT_EQ(Array(t, o.sortedOnly), "{a,b}") << t.table;
    EXPECT_EQ(Array(t, o.lowerRelation), "{env:prod}") << t.table;
    EXPECT_EQ(Array(t, o.unlisted), "{env:prod,b,a}") << t.table;
    EXPECT_EQ(Array(t, o.otherAccount), "{env:prod}") << t.table;
  }
  EXPECT_EQ(Side("SELECT string_agg(account_id || ':' || tag_category || ':' || tag_value, ',' ORDER BY account_id, "
                 "tag_value) FROM tavo_group_tags"),
            "1:env:other,2:Env:Prod");
}

TEST_F(TagDBTest, SplitsTheTextAtTheFirstColon) {
  AddTag(1, "solo", "");
  AddTag(1, "a", "b:c");
  AddTag(1, "a:b", "c");
  // Text without a colon is a category with an empty value.
  auto solo = store_->DeleteTag(Caller(1), nullptr, "solo");
  ASSERT_TRUE(solo.has_value()) << solo.error().Text();
  EXPECT_EQ(*solo, 1);
  EXPECT_EQ(Deleted(1, "solo", ""), "t");

  // Both remaining rows join to this same text; the split gives category "a" and value "b:c", so
  // only the first is marked.
  auto two = store_->DeleteTag(Caller(1), nullptr, "a:b:c");
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  EXPECT_EQ(*two, 1);
  EXPECT_EQ(Deleted(1, "a", "b:c"), "t");
  EXPECT_EQ(Deleted(1, "a:b", "c"), "f");
}

TEST_F(TagDBTest, PredefinedTagIsInsertedAlreadyDeleted) {
  Side("INSERT INTO predefined_tag_categories VALUES (5, 'os')");
  Side("INSERT INTO predefined_tag_codes VALUES (5, 50, 'linux')");
  const auto& worksheets = kTagged[0];
  std::string listed = AddObject(worksheets, "{os:linux,b}", 1, "os", "linux");

  auto count = store_->DeleteTag(Caller(1), nullptr, "os:linux");
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  // There was no live row to mark, so the count is 0 even though a deleted row is inserted with
  // codes 5 and 50 and the array is edited.
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(Side("SELECT concat_ws(',', tag_category_code, tag_value_code, deleted) FROM tag_codes "
                 "WHERE account_id = 1 AND tag_category = 'os'"),
            "5,50,t");
  EXPECT_EQ(Array(worksheets, listed), "{b}");

  // Deleting it again inserts nothing, counts 0 and still edits the arrays.
  Side(fmt::format("UPDATE worksheets SET worksheet_tags = '{{os:linux,c}}' WHERE worksheetid = '{}'", listed));
  auto again = store_->DeleteTag(Caller(1), nullptr, "os:linux");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(Side("SELECT count(*) FROM tag_codes WHERE account_id = 1"), "1");
  EXPECT_EQ(Array(worksheets, listed), "{c}");
  // A tag unknown to both catalogues inserts nothing.
  EXPECT_EQ(*store_->DeleteTag(Caller(1), nullptr, "os:bsd"), 0);
  // Category os is known but has no value bsd, and that is enough to insert nothing.
  EXPECT_EQ(Side("SELECT count(*) FROM tag_codes"), "1");
}

TEST_F(TagDBTest, FailuresOfTheDatabaseAndOfTheContext) {
  AddTag(1, "env", "prod");
  // With one kind's array column gone, the edit of its arrays fails although the tag itself
  // exists.
  Side("ALTER TABLE metric_clusters DROP COLUMN tags");
  auto failed = store_->DeleteTag(Caller(1), nullptr, "env:prod");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().CodeName, "Database");
  EXPECT_EQ(failed.error().Status, 500);
  EXPECT_EQ(failed.error().Msg, "invalid remove tags query");

  auto [ctx, cancel] = Caller(1).WithCancel();
  // Cancelled before the call: the column is still missing, yet the error must name the cancelled
  // context and not the database.
  cancel();
  auto ended = store_->DeleteTag(ctx, nullptr, "env:prod");
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().CodeName, "ContextCanceled");

  auto noAccount = store_->DeleteTag(request::Context(), nullptr, "env:prod");
  ASSERT_FALSE(noAccount.has_value());
  EXPECT_EQ(noAccount.error().Msg, "unable to get account id from context");
}

}  // namespace
}  // namespace dravik::tag::db
