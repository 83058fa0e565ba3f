// Stored bundle rows and the API record: the metric-filter rules through the database's own array
// text, the status mapping, and the checks the stored row's writer makes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "check/bundle_rows.h"
#include "support/store_fixture.h"

namespace dravik::check {
namespace {

using Rules = std::vector<std::vector<std::string>>;

// A comma splits only outside double quotes, and a backslash keeps the next quote from closing the
// text. Quotes and backslashes stay in the parts, so unquoting is left to the caller. The final
// comma yields a last empty part, and empty input yields one empty part, not none.
TEST(CheckBundleRowsTest, SplitCommasKeepsQuotedCommasAndEscapes) {
  EXPECT_EQ(splitCommas(R"(a,"b,c","d\",e",)"), (std::vector<std::string>{"a", R"("b,c")", R"("d\",e")", ""}));
  EXPECT_EQ(splitCommas(""), std::vector<std::string>{""});
}

// A stored rule has four columns: type, pattern, tag query and comment. With a query the rule
// reads as type, pattern, "tags", query, comment. With an empty query both "tags" and the query
// are dropped, so {deny,y,"",c} becomes deny, y, c.
TEST(CheckBundleRowsTest, ReadsEveryArrayFormTheDatabaseWrites) {
  const std::vector<std::pair<std::string, Rules>> cases = {
      {"{}", {}},
      {R"({{allow,".*","",""}})", {{"allow", ".*", ""}}},
      {R"({{deny,"^a\\b,\"c{}$",env:prod,note},{allow,x,"",""}})",
       {{"deny", R"(^a\b,"c{}$)", "tags", "env:prod", "note"}, {"allow", "x", ""}}},
      // One dimension is one rule; bare NULL and blank elements are empty.
      {R"({allow,x,NULL,"  "})", {{"allow", "x", ""}}},
      {R"([0:0][1:4]={{deny,y,"",c}})", {{"deny", "y", "c"}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(metricFiltersFromText(text), want) << text;
}

class CheckBundleRowsDBTest : public testsupport::DatabaseTest {
 protected:
  // The text the database gives back for the array text written.
  std::string Stored(const std::string& text) {
    // Single quotes are doubled so the text can stand inside an SQL literal; the c' in one pattern
    // below would otherwise end it early.
    std::string literal;
    for (char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
    // Casting to an array and back makes the database parse the text and write it again with its
    // own quoting, which is the form the reader meets in practice.
    return Side(fmt::format("SELECT '{}'::text[][]::text", literal));
  }
};

// Takes rules through metricFiltersText, the database and metricFiltersFromText, so an escaping
// mistake in either direction shows as a changed rule.
TEST_F(CheckBundleRowsDBTest, RulesComeBackUnchangedThroughTheDatabase) {
  // A lone type gains the pattern .* and an empty comment. "tags" with nothing after it is no tag
  // query, so it is kept as the comment. A sixth part is dropped, as the stored form has no column
  // for it.
  const std::vector<std::pair<Rules, Rules>> cases = {
      {{}, {}},
      {{{}}, {}},  // one empty rule is no rule
      {{{"allow"}}, {{"allow", ".*", ""}}},
      {{{"deny", R"(^a\b,"c'{}$)", "tags", "env:prod", "note"}, {"selector", "x", "a comment"}},
       {{"deny", R"(^a\b,"c'{}$)", "tags", "env:prod", "note"}, {"selector", "x", "a comment"}}},
      {{{"allow", "x", "tags"}}, {{"allow", "x", "tags"}}},
      {{{"allow", "x", "tags", "env:prod", "c", "ignored"}}, {{"allow", "x", "tags", "env:prod", "c"}}},
  };
  for (const auto& [rules, want] : cases) {
    auto text = metricFiltersText(rules);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    EXPECT_EQ(metricFiltersFromText(Stored(*text)), want) << *text;
  }
  EXPECT_EQ(*metricFiltersText({{"allow"}}), R"({{"allow",".*","",""}})");
}

TEST(CheckBundleRowsTest, RuleTextRefusesBadRules) {
  // One case for each thing checked: the type, an empty pattern, a pattern that does not compile
  // and a tag query that does not parse. The last three already have a valid type, so their own
  // check is the one that fails.
  const std::vector<std::pair<Rules, std::string>> cases = {
      {{{"maybe", "x"}}, "invalid metric_filters filter rule type: maybe"},
      {{{"allow", ""}}, "invalid metric_filters regular expression: must not be empty"},
      {{{"allow", "(a"}}, "invalid metric_filters regular expression: (a"},
      {{{"allow", "x", "tags", "and("}}, "invalid metric_filters tag query: and("},
  };
  for (const auto& [rules, message] : cases) {
    auto text = metricFiltersText(rules);
    ASSERT_FALSE(text.has_value()) << message;
    EXPECT_EQ(text.error().Msg, message);
    EXPECT_EQ(text.error().CodeName, "InvalidValue");
  }
}

TEST(CheckBundleRowsTest, StoredRowReadsAsTheAPIRecord) {
  // The values sit on the edge between unset and empty. An empty module leaves Type unset, whereas
  // user 0 is still written as /user/0.
  db::CheckBundle row{.CheckBundleID = 7, .DisplayName = "web", .ParentCheckID = 3, .ParentCheckUUID = "u",
                      .Status = "deleted", .FilterRules = "{}", .CheckModule = "", .LastModifiedBy = 0};
  CheckBundle cb = checkBundleFromDB(row);
  EXPECT_EQ(cb.CID, "/check_bundle/7");
  EXPECT_EQ(cb.Status, "disabled");
  EXPECT_EQ(cb.LastModifiedBy, "/user/0");
  EXPECT_FALSE(cb.Type.has_value());
  EXPECT_FALSE(cb.Notes.has_value());
  EXPECT_EQ(cb.Tags, std::vector<std::string>{});
  EXPECT_EQ(cb.MetricFilters, Rules{});
  // Brokers stay unset because they come from the bundle's checks, which this conversion does not
  // see. Tags and filters, by contrast, are set to empty lists.
  EXPECT_FALSE(cb.Brokers.has_value());
  // Deleted is shown under another name, but pending passes through as stored.
  row.Status = "pending";
  EXPECT_EQ(checkBundleFromDB(row).Status, "pending");
}

}  // namespace
}  // namespace dravik::check
