// Filter sets and check metrics in the store: versions from the shared sequence, the content
// look-up, the bulk metric save with its groups and stored-type rule at any size, deactivation
// markers, and the unit catalogue.
#include <gtest/gtest.h>

#include "check/db/check_db.h"
#include "check_fixture.h"

namespace dravik::check::db {
namespace {

// Both checks sit on the same broker and differ by account. own_ belongs to account 1, the usual
// caller, and foreign_ to account 2, so its rows show whether a call stays within the caller's
// account.
class CheckMetricsTest : public testing_check::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    store_ = NewCheckDB(conn_);
    tavo_ = AddTavo(AddGroup("g", 1), "cn-1", "10.0.0.1", 43191);
    own_ = AddCheck(tavo_, 1, "http", "<check/>");
    foreign_ = AddCheck(tavo_, 2, "http", "<check/>");
  }
  // Builds an active record for own_ without storing it. Passing std::nullopt as the type leaves
  // it out, to see what the save does with an untyped metric.
  CheckMetric Metric(const std::string& name, std::optional<std::string> type = "numeric",
                     std::string histogram = "false") const {
    return CheckMetric{.CheckUUID = own_.uuid, .MetricName = name, .Type = std::move(type), .Active = true,
                       .Histogram = std::move(histogram)};
  }
  // Writes a row past the store's own validation and type rule, so a test can start from any
  // stored state. An empty type becomes NULL.
  void Store(const std::string& uuid, const std::string& name, const std::string& type, bool active,
             const std::string& histogram) {
    Side(fmt::format("INSERT INTO check_metrics (check_uuid, metric_name, type, active, histogram) VALUES "
                     "('{}', '{}', {}, {}, '{}') RETURNING metric_name",
                     uuid, name, type.empty() ? "NULL" : "'" + type + "'", active, histogram));
  }
  // Gives the row as "type,active,histogram,units". The coalesce calls matter because in SQL a
  // NULL operand would turn the whole joined text into NULL.
  std::string Row(const std::string& name) const {
    return Side(fmt::format("SELECT coalesce(type, 'NULL') || ',' || active || ',' || histogram || ',' || "
                            "coalesce(units, 'NULL') FROM check_metrics WHERE check_uuid = '{}' AND metric_name = '{}'",
                            own_.uuid, name));
  }

  std::shared_ptr<CheckDB> store_;
  std::int32_t tavo_ = 0;
  Added own_{}, foreign_{};
};

TEST_F(CheckMetricsTest, FilterSetsVersionsAndContentLookUp) {
  CheckFilter f{.CheckFilterID = 4242, .FilterRegex = "check_17", .AutoAddLimit = 5, .FilterRulesJSON = "[]"};
  auto first = store_->SaveCheckFilter(Caller(1), nullptr, &f);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_NE(first->CheckFilterID, 4242);  // the database assigns the id
  // Saving the returned record, which carries the assigned id, rewrites the same row and takes a
  // new version.
  auto second = store_->SaveCheckFilter(Caller(1), nullptr, &*first);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->CheckFilterID, first->CheckFilterID);
  EXPECT_GT(second->FilterVersion, first->FilterVersion);
  // Filter versions and check sequence numbers come from one sequence, so the next number drawn
  // lies above the last version.
  EXPECT_GT(*store_->GetNextCheckSeq(Caller(1), nullptr), second->FilterVersion);

  // A bundle's own filter set matches whatever limit is asked; any other only its own limit.
  EXPECT_EQ(store_->GetCheckFilterByFilter(Caller(1), nullptr, "check_17", "[]", 99)->CheckFilterID,
            first->CheckFilterID);
  CheckFilter named{.FilterRegex = "^(?:a|b)$", .AutoAddLimit = 3, .FilterRulesJSON = "[]"};
  ASSERT_TRUE(store_->SaveCheckFilter(Caller(1), nullptr, &named).has_value());
  EXPECT_TRUE(store_->GetCheckFilterByFilter(Caller(1), nullptr, "^(?:a|b)$", "[]", 3).has_value());
  EXPECT_EQ(store_->GetCheckFilterByFilter(Caller(1), nullptr, "^(?:a|b)$", "[]", 4).error().Msg,
            "check filter not found");
  // The rules text must match too: "[1]" finds nothing although the name and the limit of 5 are
  // right.
  EXPECT_EQ(store_->GetCheckFilterByFilter(Caller(1), nullptr, "check_17", "[1]", 5).error().Msg,
            "check filter not found");

  CheckFilter unnamed{.AutoAddLimit = 1};
  EXPECT_EQ(unnamed.Validate().error().Msg, "invalid check_filter filter_regex: must be provided");
  CheckFilter negative{.FilterRegex = "x", .AutoAddLimit = -1};
  // The save validates the record itself, so a caller need not call Validate first.
  EXPECT_EQ(store_->SaveCheckFilter(Caller(1), nullptr, &negative).error().Msg, "invalid check_filter auto_add_limit: -1");
  EXPECT_EQ(*store_->DeleteCheckFilter(Caller(1), nullptr, first->CheckFilterID), 1);
}

TEST_F(CheckMetricsTest, SaveMetricsGroupsAndCounts) {
  std::vector<CheckMetric> none;
  // An empty list is no error and counts zero rows, even with deactivation asked for.
  EXPECT_EQ(*store_->SaveCheckMetrics(Caller(1), nullptr, none, {}, true), 0);

  // Each stored row stands for one case. The first three are named again in the save below. The
  // "gone" rows are not and differ in their histogram marker, "already-off" is inactive
  // beforehand, and "theirs" belongs to the other check.
  Store(own_.uuid, "kept", "numeric", true, "active");
  Store(own_.uuid, "retyped", "numeric", true, "false");
  Store(own_.uuid, "untyped", "", true, "false");
  Store(own_.uuid, "gone", "numeric", true, "active");
  Store(own_.uuid, "gone-plain", "text", true, "false");
  Store(own_.uuid, "gone-true", "numeric", true, "true");
  Store(own_.uuid, "already-off", "numeric", false, "inactive");
  Store(foreign_.uuid, "theirs", "numeric", true, "false");

  // The records for "kept" and "retyped" both ask for another type than the stored one. Only
  // "retyped" is passed in the name set, so only there does the given type win.
  std::vector<CheckMetric> vs = {Metric("kept", "text", "false"), Metric("retyped", "text", "active"),
                                 Metric("untyped", "text"), Metric("new", std::nullopt)};
  vs[3].Units = "  ";
  // Without deactivation: one insert and three updates.
  auto keep = vs;
  // The save writes the stored type back into the records it is given, so this run works on a copy
  // and leaves vs as it was for the second run. The result counts inserted and updated rows
  // together.
  EXPECT_EQ(*store_->SaveCheckMetrics(Caller(1), nullptr, keep, {"retyped"}, false), 4);
  EXPECT_EQ(Row("gone"), "numeric,true,active,NULL");
  // With it: four unnamed rows deactivated, the inactive one among them.
  EXPECT_EQ(*store_->SaveCheckMetrics(Caller(1), nullptr, vs, {"retyped"}, true), 8);
  EXPECT_EQ(Row("kept"), "numeric,true,active,NULL");  // stored type and marker win
  // The caller's record was corrected as well, from the text it asked for to the stored numeric.
  EXPECT_EQ(vs[0].Type, "numeric");
  EXPECT_EQ(Row("retyped"), "text,true,active,NULL");  // named: the given type and marker
  EXPECT_EQ(Row("untyped"), "text,true,false,NULL");   // no stored type: the given one
  EXPECT_EQ(Row("new"), "NULL,true,false,NULL");       // blank units stored as NULL
  // Deactivation turns a marker of "active" or "true" into "inactive", while "false" stays as it
  // is, as the next two rows show.
  EXPECT_EQ(Row("gone"), "numeric,false,inactive,NULL");
  EXPECT_EQ(Row("gone-plain"), "text,false,false,NULL");
  EXPECT_EQ(Row("gone-true"), "numeric,false,inactive,NULL");
  // Deactivation covers only the checks named in the saved records, so the other check's metric
  // stays active. The bare boolean reads "t" here, where the joined text of Row gives "true".
  EXPECT_EQ(Side(fmt::format("SELECT active FROM check_metrics WHERE check_uuid = '{}'", foreign_.uuid)), "t");

  auto active = store_->GetCheckMetrics(Caller(1), nullptr, false, {own_.uuid, foreign_.uuid});
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  // Only the four active metrics of own_ come back. foreign_ was asked for as well, but it belongs
  // to account 2 and adds nothing.
  EXPECT_EQ(active->size(), 4u);
  // With inactive rows included, own_ has eight: the four saved and the four deactivated. "theirs"
  // would be the ninth.
  EXPECT_EQ(store_->GetCheckMetrics(Caller(1), nullptr, true, {own_.uuid, foreign_.uuid})->size(), 8u);
  EXPECT_EQ(active->at(0).CheckID, own_.check);

  // The first invalid record stops the save before any statement.
  std::vector<CheckMetric> invalid = {Metric("fine"), Metric("")};
  EXPECT_EQ(store_->SaveCheckMetrics(Caller(1), nullptr, invalid, {}, true).error().Msg,
            "invalid check_metric metric_name: must be provided");
  // "fine" is valid and stands before the invalid record, so a save that wrote as it went would
  // have left it behind.
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM check_metrics WHERE metric_name = 'fine'")), "0");
  EXPECT_EQ(Metric("x", "float").Validate().error().Msg, "invalid check_metric type: float");
  EXPECT_EQ(Metric("x", "text", "yes").Validate().error().Msg, "invalid check_metric histogram: yes");
}

// PostgreSQL takes at most 65535 parameters in one statement, and 20000 records with even four
// values each would need 80000. This size therefore fails if the save ever binds every value
// separately in a single statement.
TEST_F(CheckMetricsTest, TwentyThousandMetricsInOneSave) {
  std::vector<CheckMetric> vs;
  for (int i = 0; i < 20000; ++i) vs.push_back(Metric("m" + std::to_string(i)));
  EXPECT_EQ(*store_->SaveCheckMetrics(Caller(1), nullptr, vs, {}, true), 20000);
  vs.resize(19000);
  // The 19000 records still named are updated and the 1000 left out are deactivated, which makes
  // 20000 again.
  EXPECT_EQ(*store_->SaveCheckMetrics(Caller(1), nullptr, vs, {}, true), 20000);
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FILTER (WHERE active) || '/' || count(*) FROM check_metrics "
                             "WHERE check_uuid = '{}'",
                             own_.uuid)),
            "19000/20000");
}

TEST_F(CheckMetricsTest, SingleMetricsUnitsAndParentCheck) {
  auto m = Metric("one");
  m.Units = "ms";
  auto saved = store_->SaveCheckMetric(Caller(1), nullptr, &m);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->Units, "ms");
  // Blank units clear the stored ones. The UUID and name find the existing row, so the second save
  // updates it and the creation time stays.
  m.Units = " ";
  m.Type = "text";
  auto updated = store_->SaveCheckMetric(Caller(1), nullptr, &m);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_FALSE(updated->Units.has_value());
  EXPECT_EQ(updated->CreatedOn, saved->CreatedOn);
  EXPECT_EQ(store_->GetCheckMetricByID(Caller(2), nullptr, own_.uuid, "one").error().Msg,
            "check bundle metric not found");
  // The three calls run on the same single row and each reports 1. The first two can therefore
  // only mark it, even when it is marked already; had they removed it, the next call would report
  // 0.
  EXPECT_EQ(*store_->DeleteCheckMetric(Caller(1), nullptr, own_.uuid, "one"), 1);
  EXPECT_EQ(*store_->DeleteAllCheckMetrics(Caller(1), nullptr, own_.uuid), 1);
  EXPECT_EQ(*store_->PurgeCheckMetrics(Caller(1), nullptr, own_.uuid), 1);

  // "ms" has no account and so counts for everyone, while "bytes" is account 2's alone.
  Side("INSERT INTO metric_units (units, account_id) VALUES ('ms', NULL), ('bytes', 2) RETURNING units");
  // Units are stored in lower case. "MS" is covered by the shared "ms", "KB" and "kb" fall
  // together, and "Bytes" is new for account 1 because account 2's entry does not count for it.
  // That leaves two inserts.
  std::vector<MetricUnit> units = {{"MS"}, {"KB"}, {"kb"}, {"Bytes"}};
  EXPECT_EQ(*store_->SaveMetricUnits(Caller(1), nullptr, &units), 2);  // "kb" once, and account 1's "bytes"
  EXPECT_EQ(Side("SELECT string_agg(units || ':' || coalesce(account_id::text, '-'), ',' ORDER BY units, account_id) "
                 "FROM metric_units"),
            "bytes:1,bytes:2,kb:1,ms:-");
  std::vector<MetricUnit> empty;
  EXPECT_EQ(*store_->SaveMetricUnits(Caller(1), nullptr, &empty), 0);
  // A null list is refused, unlike the empty one above, which is simply nothing to do.
  EXPECT_EQ(store_->SaveMetricUnits(Caller(1), nullptr, nullptr).error().Msg,
            "invalid metric_untis metric_units: <nil>");
  EXPECT_EQ(store_->GetMetricUnits(Caller(2), nullptr)->size(), 2u);  // ms and its own bytes

  // The look-up starts from the bundle id and returns the check the bundle names as its parent.
  // For another account the bundle itself counts as not found.
  auto parent = store_->GetParentCheckInfo(Caller(1), nullptr, own_.bundle);
  ASSERT_TRUE(parent.has_value()) << parent.error().Text();
  EXPECT_EQ(parent->CheckUUID, own_.uuid);
  EXPECT_EQ(parent->TavoID, tavo_);
  EXPECT_EQ(parent->CheckModule, "http");
  EXPECT_EQ(store_->GetParentCheckInfo(Caller(2), nullptr, own_.bundle).error().Msg, "check bundle not found");
}

}  // namespace
}  // namespace dravik::check::db
