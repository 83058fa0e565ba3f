// Filter sets: the documents of the worked examples byte for byte, the flat rules text and the
// name expression, and the service's find-or-store of the shared row with its changed flag.
#include <gtest/gtest.h>

#include "check/filterset.h"
#include "check/service.h"
#include "check_fixture.h"
#include "config/keys_service.h"

namespace dravik::check {
namespace {

// A bundle that selects by metric name, the case whose filter set can be shared between bundles.
CheckBundle MetricsBundle() {
  CheckBundle b;
  b.Type = "http";
  b.Metrics = std::vector<Metric>{{.Name = "code", .Type = "text", .Status = "active"},
                                  {.Name = "duration", .Type = "numeric", .Status = "active"}};
  return b;
}

// A bundle that selects by rules. Each rule is a list of type and pattern, and the allow rule adds
// "tags" and a tag expression, which the document carries as stream_tags.
CheckBundle FiltersBundle() {
  CheckBundle b;
  b.Type = "http";
  b.MetricFilters = std::vector<std::vector<std::string>>{
      {"deny", "^debug"}, {"allow", "^cpu", "tags", "and(env:prod)"}, {"selector", "^disk"}};
  return b;
}

TEST(FiltersetTest, WorkedExamples) {
  auto metrics = MetricsBundle();
  // The names are joined into one anchored expression, so it matches whole names and not parts of
  // them.
  EXPECT_EQ(metricNamesExpression(*metrics.Metrics), "^(?:code|duration)$");
  EXPECT_EQ(filterRulesText({}), "[]\n");
  EXPECT_EQ(*renderFilterset(metrics, {.CheckFilterID = 555, .AutoAddLimit = 125, .FilterVersion = 7000}),
            "<filterset name=\"filterset_555\" seq=\"7000\" cull=\"true\"><rule type=\"allow\"><metric>code</metric>"
            "<metric>duration</metric></rule><rule type=\"deny\"></rule><seq>7000</seq></filterset>");

  // Clears settings left by earlier tests, so that the document below does not depend on the order
  // in which tests run.
  config::ResetStore();
  auto filters = FiltersBundle();
  EXPECT_EQ(filterRulesText(*filters.MetricFilters), "[\"deny:^debug\",\"allow:^cpu+++TF:tags\",\"selector:^disk\"]\n");
  // An allow rule does not allow at once: it skips to the rule with id "dos", which allows and
  // carries the auto-add limit of 125. The plain deny before that rule stops whatever matched
  // nothing. The given rules keep their order, and the closing pair has to come after them.
  EXPECT_EQ(*renderFilterset(filters, {.CheckFilterID = 556, .AutoAddLimit = 125, .FilterVersion = 7002}),
            "<filterset name=\"filterset_556\" seq=\"7002\" cull=\"true\"><rule type=\"deny\" metric=\"^debug\"></rule>"
            "<rule type=\"skipto:dos\" stream_tags=\"and(env:prod)\" metric=\"^cpu\"></rule>"
            "<rule type=\"add_measurement_tag:__selector:selector\" metric=\"^disk\"></rule><rule type=\"deny\"></rule>"
            "<rule id=\"dos\" type=\"allow\" metric_auto_add=\"125\"></rule><seq>7002</seq></filterset>");

  // Characters with a meaning in regular expressions are escaped, so that a metric name matches
  // only itself.
  EXPECT_EQ(metricNamesExpression({{.Name = "a.b(c)|d$"}}), "^(?:a\\.b\\(c\\)\\|d\\$)$");
  // A flex module may come without metrics and rules; its document then holds a single deny rule.
  auto flex = CheckBundle{.Type = "httptrap"};
  EXPECT_EQ(*renderFilterset(flex, {.CheckFilterID = 1, .FilterVersion = 2}),
            "<filterset name=\"filterset_1\" seq=\"2\" cull=\"true\"><rule type=\"deny\"></rule><seq>2</seq></filterset>");
  // Rule types are case-sensitive, and an unknown one fails the whole document.
  auto bad = CheckBundle{.MetricFilters = std::vector<std::vector<std::string>>{{"Allow", "x"}}, .Type = "http"};
  EXPECT_EQ(renderFilterset(bad, {}).error().Msg, "invalid filter rule type: Allow");
  // The part after the colon does not change the answer, but letter case does.
  EXPECT_TRUE(isFlexModule("httptrap:kubernetes"));
  EXPECT_FALSE(isFlexModule("HTTPTRAP"));
}

class FiltersetServiceTest : public testing_check::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    // Only the database connection is real here; the calls below must get by without the other
    // collaborators.
    svc_ = NewService(nullptr, conn_, UnavailableLumbra(), nullptr, nullptr);
  }
  std::shared_ptr<Service> svc_;
};

TEST_F(FiltersetServiceTest, FindsOrStoresTheSharedRow) {
  auto first = svc_->createFilterset(Caller(1), MetricsBundle(), 1001, 125);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->Changed);
  EXPECT_EQ(first->Set.FilterRegex, "^(?:code|duration)$");
  // The document names its own row's id, so the XML cannot be completed before the id is known.
  EXPECT_NE(first->Set.XML.find("name=\"filterset_" + std::to_string(first->Set.FiltersetID) + "\""), std::string::npos);

  auto same = svc_->createFilterset(Caller(2), MetricsBundle(), 2002, 125);  // shared across accounts
  ASSERT_TRUE(same.has_value());
  // The same metrics lead to the same expression, so the stored row is reused and Changed tells
  // the caller that nothing was written, although the account and bundle id differ.
  EXPECT_FALSE(same->Changed);
  EXPECT_EQ(same->Set.FiltersetID, first->Set.FiltersetID);

  // A bundle's own set ("check_<id>") is found whatever its limit, and rewritten with the new one.
  auto filters = FiltersBundle();
  auto own = svc_->createFilterset(Caller(1), filters, 1001, 125);
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  // With filter rules the FilterRegex column holds a key made from the bundle id instead of an
  // expression, which keeps the set apart from other bundles' sets.
  EXPECT_EQ(own->Set.FilterRegex, "check_1001");
  auto raised = svc_->createFilterset(Caller(1), filters, 1001, 200);
  ASSERT_TRUE(raised.has_value());
  EXPECT_TRUE(raised->Changed);
  EXPECT_EQ(raised->Set.FiltersetID, own->Set.FiltersetID);
  // The row keeps its id when it is rewritten, so the higher version is what tells the new content
  // from the old.
  EXPECT_GT(raised->Set.FilterVersion, own->Set.FilterVersion);

  // A composite check needs no filter set: the call succeeds with an empty document and stores
  // nothing new.
  auto composite = MetricsBundle();
  composite.Type = "composite";
  auto none = svc_->createFilterset(Caller(1), composite, 1, 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Changed);
  EXPECT_TRUE(none->Set.XML.empty());

  // An ordinary module needs metrics or rules. A flex module can do without both but then needs a
  // limit, and a limit of 0 counts as missing.
  const std::pair<CheckBundle, std::string> refused[] = {
      {CheckBundle{}, "unable to create filterset without check module"},
      {CheckBundle{.Type = "http"}, "no metrics or filter_rules passed with standard check"},
      {CheckBundle{.Type = "httptrap"}, "must specify auto_add_limit for flex checks"},
  };
  for (const auto& [bundle, want] : refused) {
    EXPECT_EQ(svc_->createFilterset(Caller(1), bundle, 1, 0).error().Msg, want) << want;
  }
  EXPECT_EQ(svc_->createFilterset(Caller(1), filters, 1, 0).error().Msg, "missing auto_add_limit with filterset_rules");
  // A CID on the bundle is parsed even though an id is passed as well. The limit is 5 this time,
  // so the missing-limit error above cannot hide this one.
  filters.CID = "/check_bundle/x";
  EXPECT_EQ(svc_->createFilterset(Caller(1), filters, 1, 5).error().Msg, "invalid check_bundle _cid: /check_bundle/x");
}

}  // namespace
}  // namespace dravik::check
