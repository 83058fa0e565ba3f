/*
 * Runs the store's writing operations against the database: drawing ids, deleting, purging,
 * logging changes and removing rule sets. Deleting a bundle or check only marks its rows, while
 * purging removes them, so one check can be followed through both stages in a single test. The
 * steps of that test build on each other and must keep their order. Results are mostly row counts,
 * and Side reads the tables directly to confirm them.
 */
#include <gtest/gtest.h>

#include "check/db/check_db.h"
#include "check_fixture.h"

namespace dravik::check::db {
namespace {

class CheckWritesTest : public testing_check::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    store_ = NewCheckDB(conn_);
    tavo_ = AddTavo(AddGroup("g", 1), "cn-1", "10.0.0.1", 43191);
  }
  std::shared_ptr<CheckDB> store_;
  std::int32_t tavo_ = 0;
};

TEST_F(CheckWritesTest, SequencesDeletionsAndPurges) {
  auto a = store_->GetNextCheckID(Caller(1), nullptr);
  auto b = store_->GetNextCheckID(Caller(1), nullptr);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Only growth is required, not a step of one, because a sequence may skip numbers.
  EXPECT_GT(*b, *a);
  EXPECT_TRUE(store_->GetNextCheckBundleID(Caller(1), nullptr).has_value());
  auto s1 = store_->GetNextCheckSeq(Caller(1), nullptr);
  auto s2 = store_->GetNextCheckSeq(Caller(1), nullptr);
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_GT(*s2, *s1);

  auto web = AddCheck(tavo_, 1, "http", "<check/>");
  // Deleting twice reports one row both times: the row is marked and stays in place, so the second
  // call matches it again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*store_->DeleteCheckBundle(Caller(1), nullptr, web.bundle), 1);
  EXPECT_EQ(Side(fmt::format("SELECT status FROM check_bundles WHERE check_bundle_id = {}", web.bundle)), "deleted");
  EXPECT_EQ(*store_->DeleteCheckBundle(Caller(1), nullptr, 999999), 0);

  EXPECT_EQ(*store_->DeleteCheckBundleCheck(Caller(2), nullptr, web.check), 0);  // another account's
  EXPECT_EQ(*store_->DeleteCheckBundleCheck(Caller(1), nullptr, web.check), 1);
  // The two columns are joined into one text: "false" from active and "inactive" from status.
  EXPECT_EQ(Side(fmt::format("SELECT active::text || status FROM checks WHERE check_id = {}", web.check)),
            "falseinactive");

  // The bundle and check are already marked deleted and inactive, and the filter check is still
  // found.
  EXPECT_EQ(*store_->GetFilterCheckID(Caller(1), nullptr, web.bundle), web.check);
  EXPECT_EQ(store_->GetFilterCheckID(Caller(1), nullptr, 999999).error().Msg, "filter check id not found");

  auto logged = store_->LogCheckChange(Caller(1), nullptr,
                                       LogCheckChangeInfo{web.check, "<check/>", "<ok/>", 200, "creation"});
  ASSERT_TRUE(logged.has_value()) << logged.error().Text();
  // The row joins the change type with the user taken from the context, giving "creation" followed
  // by 1.
  EXPECT_EQ(Side(fmt::format("SELECT change_type || last_modified_by FROM check_config_log WHERE check_config_log_id = {}",
                             *logged)),
            "creation1");
  // A log row needs a user, so an empty context is refused.
  EXPECT_EQ(store_->LogCheckChange(request::Context(), nullptr, {}).error().Msg, "unable to get user id from context");
  // Removes the single log row written above.
  EXPECT_EQ(*store_->PurgeCheckLogs(Caller(1), nullptr, web.check), 1);

  // Asking twice returns the CN both times but leaves one queue row, so a repeated request does no
  // harm.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*store_->ReconstituteTavoCheck(Caller(1), nullptr, "cn-1", web.check), "cn-1");
  EXPECT_EQ(Side("SELECT count(*) FROM tavo_reconstitute_queue"), "1");

  // Bundle and check refer to each other: purged together once the constraints are deferred.
  auto tx = store_->BeginTx(Caller(1));
  ASSERT_TRUE(tx.has_value());
  // Must come before the two purges: bundle and check point at each other, so whichever goes first
  // would otherwise break a constraint at once. Deferred, the constraints are checked at commit,
  // when both rows are gone.
  ASSERT_TRUE(store_->SetConstraintsDeferred(Caller(1), tx->get()).has_value());
  auto bundles = store_->PurgeCheckBundles(Caller(1), tx->get(), web.check);
  auto checks = store_->PurgeCheckBundleCheck(Caller(1), tx->get(), web.check);
  ASSERT_TRUE(bundles.has_value()) << bundles.error().Text();
  ASSERT_TRUE(checks.has_value()) << checks.error().Text();
  EXPECT_EQ(*bundles, 1);
  EXPECT_EQ(*checks, 1);
  // Closing with no error commits, which the count of 0 below confirms.
  EXPECT_TRUE((*tx)->CloseTx(nullptr).has_value());
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM checks WHERE check_id = {}", web.check)), "0");

  // Outside a transaction the deferral has no lasting effect (and no failure).
  EXPECT_TRUE(store_->SetConstraintsDeferred(Caller(1), nullptr).has_value());
}

// A rule sits second in a group of four. Removing it must take its dependent rows along and move
// the later members up, so that the order has no gap.
TEST_F(CheckWritesTest, RemovingRuleSetsClosesTheGroupsOrder) {
  const std::string uuid = "0b6f1f6e-8a5e-4c1a-9d3e-2b7f3c1d9e01";
  std::string rule = Side(fmt::format(
      "INSERT INTO event_criteria_lookup (type, check_uuid) VALUES ('numeric', '{}') RETURNING event_criteria_id", uuid));
  // The id is repeated three times to give the rule three rule sets.
  Side(fmt::format("INSERT INTO event_criteria_numeric_rulesets VALUES ({0}), ({0}), ({0}) RETURNING 1", rule));
  Side(fmt::format("INSERT INTO event_contact_groups VALUES ({}) RETURNING 1", rule));
  Side(fmt::format("INSERT INTO event_criteria_group_members VALUES (900, 901, 1), (900, {}, 2), (900, 903, 3), "
                   "(900, 904, 4) RETURNING 1",
                   rule));

  auto removed = store_->DeleteEventCriteria(Caller(1), nullptr, uuid);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  // Eight adds up as one lookup row, three rule sets, one contact group and one membership
  // removed, plus members 903 and 904 moved up by one.
  EXPECT_EQ(removed->Count, 8);
  EXPECT_EQ(removed->Groups, (std::vector<std::int32_t>{900}));
  EXPECT_EQ(Side("SELECT string_agg(member_event_criteria_id || ':' || ordering, ',' ORDER BY ordering) "
                 "FROM event_criteria_group_members"),
            "901:1,903:2,904:3");

  // Nothing is left for this UUID, which counts as success with zero rows rather than as an error.
  auto none = store_->DeleteEventCriteria(Caller(1), nullptr, uuid);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Count, 0);
  EXPECT_TRUE(none->Groups.empty());
}

}  // namespace
}  // namespace dravik::check::db
