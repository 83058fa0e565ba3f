// The bundle and check rows of the store: the list's active-only rule and paging, reads scoped to
// the account, the saves' insert or update, and the validation of both records.
#include <gtest/gtest.h>

#include <functional>

#include "check/db/check_db.h"
#include "check_fixture.h"
#include "sqldb/query_request.h"
#include "toolkit/uuid.h"

namespace dravik::check::db {
namespace {

// Calls the CheckDB store directly, with one group and one agent as the parents of the rows. The
// read tests plant rows with AddCheck and SQL and fetch them through the store; the save test
// writes through the store and reads back through it or with Side. The account in Caller decides
// which rows a call may see or change. The save test is one chain, each part building on rows of
// the parts before it, while the validation test needs no stored rows.
class CheckBundlesTest : public testing_check::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    store_ = NewCheckDB(conn_);
    group_ = AddGroup("g", 1);
    tavo_ = AddTavo(group_, "cn-1", "10.0.0.1", 43191);
  }
  // Takes the filters as query text, so their parsing is covered too. The nullptr sits where a
  // transaction would go, so the read runs outside one. The request is used even if parsing
  // failed, so queries given here must be valid.
  errors::Result<CheckBundleList> List(const std::string& query, std::int32_t account = 1) {
    auto req = sqldb::ParseQueryRequest(query);
    EXPECT_TRUE(req.has_value());
    return store_->GetCheckBundles(Caller(account), nullptr, *req);
  }
  // Keeps the order of the list and repeats, so a comparison also covers sorting.
  static std::vector<std::string> Names(const CheckBundleList& list) {
    std::vector<std::string> out;
    for (const auto& b : list.Bundles) out.push_back(b.DisplayName);
    return out;
  }
  // Passes Validate as it stands, and has neither id nor UUID, so its first save is an insert that
  // must supply both. It reads tavo_ and group_, so SetUp must have run.
  CheckBundleCheck NewCheck(std::int32_t bundle) const {
    CheckBundleCheck c;
    c.Target = "example.com";
    // Must be well-formed XML with a numeric period, because Validate reads the definition and not
    // just its presence.
    c.CurrentDefinition = "<check><attributes><period>60</period></attributes><config/></check>";
    c.Active = true;
    c.TavoID = tavo_;
    c.TavoGroupID = group_;
    c.CheckModule = "http";
    c.CheckFilterID = 1;
    c.CheckBundleID = bundle;
    c.Status = "active";
    c.LastModifiedBy = 77;  // the context's user is written instead
    return c;
  }

  std::shared_ptr<CheckDB> store_;
  std::int32_t group_ = 0, tavo_ = 0;
};

TEST_F(CheckBundlesTest, ListShowsActiveBundlesUnlessTheStatusIsNamedAndPages) {
  auto active = AddCheck(tavo_, 1, "http", "<check/>", true, "a-active");
  auto deleted = AddCheck(tavo_, 1, "http", "<check/>", true, "b-deleted");
  // Belongs to account 2 and must not turn up in any of the lists below.
  AddCheck(tavo_, 2, "http", "<check/>", true, "foreign");
  Side(fmt::format("UPDATE check_bundles SET status = 'deleted' WHERE check_bundle_id = {}", deleted.bundle));

  // With no status in the query, only active bundles are listed; the next two queries lift that
  // rule in different ways.
  EXPECT_EQ(Names(*List("")), std::vector<std::string>{"a-active"});
  EXPECT_EQ(Names(*List("f_status=deleted")), std::vector<std::string>{"b-deleted"});
  EXPECT_EQ(Names(*List("f__active=false")), std::vector<std::string>{"b-deleted"});
  // Sorting by status counts as naming it, so the deleted bundle appears beside the active one.
  EXPECT_EQ(Names(*List("order=display_name&order=status")).size(), 2u);
  // Fields of the parent check and of the active checks' brokers are searchable.
  EXPECT_EQ(Names(*List(fmt::format("f_check_id=/check/{}", active.check))), std::vector<std::string>{"a-active"});
  // The broker filter matches the group's name, g, not its id.
  EXPECT_EQ(Names(*List("f_broker=g")), std::vector<std::string>{"a-active"});
  EXPECT_EQ(Names(*List("f_check_uuid=" + active.uuid)), std::vector<std::string>{"a-active"});

  auto one = *List("f_status=deleted&order=display_name", 1);
  EXPECT_FALSE(one.More);
  // Adds five to the one active bundle, making six that match.
  for (int i = 0; i < 5; ++i) AddCheck(tavo_, 1, "http", "<check/>", true, "more-" + std::to_string(i));
  // Six match and five fit, so the sixth is reported through More.
  auto five = *List("size=5");
  EXPECT_EQ(five.Bundles.size(), 5u);
  EXPECT_TRUE(five.More);
  // A page of one does not report More although six match, so a caller cannot use size=1 to learn
  // whether others exist.
  auto single = *List("size=1");
  EXPECT_EQ(single.Bundles.size(), 1u);
  EXPECT_FALSE(single.More);
  // Pending is not active either, so the matches fall from six to exactly five: a full page with
  // nothing after it must leave More unset.
  Side(fmt::format("UPDATE check_bundles SET status = 'pending' WHERE check_bundle_id = {}", active.bundle));
  auto exact = *List("size=5");
  EXPECT_EQ(exact.Bundles.size(), 5u);
  EXPECT_FALSE(exact.More);

  // Copied out, because the list it comes from is gone at the end of this statement.
  const auto b = List("f_status=deleted")->Bundles.at(0);
  EXPECT_EQ(b.ParentCheckID, deleted.check);
  EXPECT_EQ(b.ParentCheckUUID, deleted.uuid);
  // An empty set of rules reads as the empty Postgres array text, not as an empty string.
  EXPECT_EQ(b.FilterRules, "{}");
  EXPECT_EQ(b.Tags, std::vector<std::string>{"env:prod"});
  EXPECT_EQ(b.AccountID, 1);
  EXPECT_GT(b.CreatedOn, 0);
}

TEST_F(CheckBundlesTest, ReadsAreScopedToTheAccount) {
  auto own = AddCheck(tavo_, 1, "http", "<check/>");
  // An inactive check, used below to show that reading checks by bundle does not filter on the
  // active flag.
  auto idle = AddCheck(tavo_, 1, "http", "<check/>", false);
  // Another account's bundle is reported as not found, which does not reveal that it exists.
  EXPECT_EQ(store_->GetCheckBundleByID(Caller(2), nullptr, own.bundle).error().Msg, "check bundle not found");
  EXPECT_EQ(store_->GetCheckBundleCheckByID(Caller(2), nullptr, own.check).error().Msg, "check bundle check not found");
  // Without an account in the context the read fails; it does not fall back to an unscoped one.
  EXPECT_EQ(store_->GetCheckBundleByID(request::Context(), nullptr, own.bundle).error().Msg,
            "unable to get account id from context");
  auto c = store_->GetCheckBundleCheckByID(Caller(1), nullptr, own.check);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->TavoGroupID, group_);
  // Address, port and group are those of the agent made in SetUp, delivered together with the
  // check.
  EXPECT_EQ(c->IP, "10.0.0.1");
  EXPECT_EQ(c->Port, 43191);
  EXPECT_FALSE(c->ExternalHost.has_value());

  // An empty list of bundle ids selects nothing, not every check of the account.
  EXPECT_TRUE(store_->GetCheckBundleChecks(Caller(1), nullptr, {})->empty());
  EXPECT_EQ(store_->GetCheckBundleChecks(Caller(1), nullptr, {own.bundle, idle.bundle})->size(), 2u);
  EXPECT_TRUE(store_->GetCheckBundleChecks(Caller(2), nullptr, {own.bundle})->empty());
}

TEST_F(CheckBundlesTest, SavesInsertThenUpdate) {
  auto tx = store_->BeginTx(Caller(1));
  ASSERT_TRUE(tx.has_value());
  // The check names its bundle and the bundle names its parent check, so whichever row goes in
  // first points at one that is not there yet. Deferring moves the test of deferrable constraints
  // to the commit.
  ASSERT_TRUE(store_->SetConstraintsDeferred(Caller(1), tx->get()).has_value());
  // The id is drawn ahead of the insert so that the check can carry it before the bundle row
  // exists.
  auto bundleID = store_->GetNextCheckBundleID(Caller(1), tx->get());
  ASSERT_TRUE(bundleID.has_value());

  auto check = NewCheck(*bundleID);
  auto saved = store_->SaveCheckBundleCheck(Caller(1), tx->get(), &check);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_GT(saved->CheckID, 0);
  EXPECT_TRUE(toolkit::ParseUUID(saved->CheckUUID).has_value()) << saved->CheckUUID;
  // The 77 from NewCheck is replaced by the user of the context, and the account is filled in the
  // same way.
  EXPECT_EQ(saved->LastModifiedBy, 1);
  EXPECT_EQ(saved->AccountID, 1);

  // Carries a nonzero id with no row behind it yet, so a given id alone does not turn the save
  // into an update.
  CheckBundle bundle{.CheckBundleID = *bundleID, .DisplayName = "web", .ParentCheckID = saved->CheckID,
                     .Status = "pending", .Tags = {"a:b", "c"}};
  auto made = store_->SaveCheckBundle(Caller(1), tx->get(), &bundle);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(made->CheckBundleID, *bundleID);
  EXPECT_EQ(made->FilterRules, "{}");
  // Needed before the saves below, which run outside this transaction and would not see its
  // uncommitted rows. The deferred constraints are tested here too.
  ASSERT_TRUE((*tx)->Commit().has_value());

  // Saved again: the same UUID and creation time, an update of the same rows.
  auto again = *saved;
  again.Target = "example.org";
  // Set to a wrong user on purpose: the update must write the context's user, as the insert did.
  again.LastModifiedBy = 99;
  auto updated = store_->SaveCheckBundleCheck(Caller(1), nullptr, &again);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->CheckUUID, saved->CheckUUID);
  EXPECT_EQ(updated->CreatedOn, saved->CreatedOn);
  EXPECT_EQ(updated->Target, "example.org");
  EXPECT_EQ(updated->LastModifiedBy, 1);

  bundle.Status = "active";
  // Postgres array text with two rows, each an action and a pattern. It must come back unchanged
  // from the separate read below, which shows it was stored and not just echoed.
  bundle.FilterRules = R"({{allow,^a$},{deny,.*}})";
  auto kept = store_->SaveCheckBundle(Caller(1), nullptr, &bundle);
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(kept->CheckBundleID, *bundleID);
  auto read = store_->GetCheckBundleByID(Caller(1), nullptr, *bundleID);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Status, "active");
  EXPECT_EQ(read->FilterRules, R"({{allow,^a$},{deny,.*}})");
  EXPECT_EQ(read->Tags, (std::vector<std::string>{"a:b", "c"}));
  // Still one row after two saves, so the second one updated the first.
  EXPECT_EQ(Side("SELECT count(*) FROM check_bundles"), "1");

  // A new bundle with id 0 draws its id.
  CheckBundle second{.DisplayName = "second", .ParentCheckID = saved->CheckID, .Status = "active"};
  // The given id was 0, so the store picks one, larger than the id drawn earlier. Sharing the
  // first bundle's parent check is accepted.
  auto drawn = store_->SaveCheckBundle(Caller(1), nullptr, &second);
  ASSERT_TRUE(drawn.has_value()) << drawn.error().Text();
  EXPECT_GT(drawn->CheckBundleID, *bundleID);

  auto inactive = *updated;
  inactive.Status = "inactive";
  // The used-metric count is written together with the status when a check is deactivated.
  inactive.MetricsUsed = 4;
  // The result is the number of rows changed. A foreign account gets 0 and no error, so callers
  // must look at the number. It runs before the real deactivation, while the row is still active.
  EXPECT_EQ(*store_->DeactivateCheckBundleCheck(Caller(2), nullptr, inactive), 0);
  EXPECT_EQ(*store_->DeactivateCheckBundleCheck(Caller(1), nullptr, inactive), 1);
  // The three columns are joined without separators: false, inactive and 4 become falseinactive4.
  EXPECT_EQ(Side(fmt::format("SELECT active::text || status || metrics_used FROM checks WHERE check_id = {}",
                             saved->CheckID)),
            "falseinactive4");

  // A null bundle yields an error value, as do a missing name and a missing parent check below.
  EXPECT_EQ(store_->SaveCheckBundle(Caller(1), nullptr, nullptr).error().Msg, "invalid check_bundle check_bundle: <nil>");
  CheckBundle unnamed{.ParentCheckID = 1, .Status = "active"};
  EXPECT_EQ(store_->SaveCheckBundle(Caller(1), nullptr, &unnamed).error().Msg,
            "invalid check_bundle display_name: must be provided");
  CheckBundle orphan{.DisplayName = "x", .Status = "active"};
  EXPECT_EQ(store_->SaveCheckBundle(Caller(1), nullptr, &orphan).error().Msg, "invalid check_bundle parent_check_id: 0");
}

TEST_F(CheckBundlesTest, ValidationRules) {
  struct Case {
    std::string name;
    // Spoils or alters one part of an otherwise valid check, so the message can only come from
    // that part.
    std::function<void(CheckBundleCheck&)> change;
    std::string want;  // empty: valid
  };
  // Pairs mark the borders: a port may be absent but not 0, and a metric limit of -1 is accepted
  // while -2 is refused.
  const std::vector<Case> cases = {
      {"absent port", [](CheckBundleCheck& c) { c.Port.reset(); }, ""},
      {"port 0", [](CheckBundleCheck& c) { c.Port = 0; }, "invalid check port: 0"},
      {"external port -1", [](CheckBundleCheck& c) { c.ExternalPort = -1; }, "invalid check external_port: -1"},
      {"limit -1", [](CheckBundleCheck& c) { c.MetricLimit = -1; }, ""},
      {"limit -2", [](CheckBundleCheck& c) { c.MetricLimit = -2; }, "invalid check metric_limit: -2"},
      {"status deleted", [](CheckBundleCheck& c) { c.Status = "deleted"; }, "invalid check status: deleted"},
      {"no target", [](CheckBundleCheck& c) { c.Target.clear(); }, "invalid check target: must be provided"},
      {"bad uuid", [](CheckBundleCheck& c) { c.CheckUUID = "nope"; }, "invalid check check_uuid: nope"},
      {"no definition", [](CheckBundleCheck& c) { c.CurrentDefinition.clear(); },
       "invalid check current_definition: must be provided"},
      {"declared utf8",
       [](CheckBundleCheck& c) {
         // Three things must pass at once: the encoding spelled utf8, blanks around the number
         // 2.5, and an empty period, which counts as not given.
         c.CurrentDefinition = "<?xml version=\"1.0\" encoding=\"utf8\"?><check><attributes><timeout> 2.5 </timeout>"
                               "<period></period></attributes></check>";
       },
       ""},
      {"letters as period",
       [](CheckBundleCheck& c) { c.CurrentDefinition = "<check><attributes><period>ten</period></attributes></check>"; },
       "invalid check current_definition: element period: cannot read \"ten\" as a number"},
      {"no agent", [](CheckBundleCheck& c) { c.TavoID = 0; }, "invalid check tavo_id: 0"},
      {"no filter", [](CheckBundleCheck& c) { c.CheckFilterID = 0; }, "invalid check check_filter_id: 0"},
  };
  for (const auto& c : cases) {
    // A fresh check for each case keeps changes from piling up. The bundle id 1 needs no row, as
    // Validate works on the record alone.
    auto check = NewCheck(1);
    // Gives the first case a port to remove; the plain check tested after the loop has none.
    check.Port = 43191;
    c.change(check);
    auto st = check.Validate();
    // Success becomes the empty string, which matches the empty want of the valid cases.
    EXPECT_EQ(st ? std::string() : st.error().Msg, c.want) << c.name;
  }
  EXPECT_TRUE(NewCheck(1).Validate().has_value());
  auto notXML = NewCheck(1);
  // The element is not closed. Only the refusal is tested here, not its wording.
  notXML.CurrentDefinition = "<check>";
  EXPECT_FALSE(notXML.Validate().has_value());

  // The two records accept different words: a bundle refuses inactive, which a check may hold, and
  // a check refuses deleted, which a bundle may hold.
  CheckBundle inactive{.DisplayName = "x", .ParentCheckID = 1, .Status = "inactive"};
  EXPECT_EQ(inactive.Validate().error().Msg, "invalid check_bundle status: inactive");
  CheckBundle badParent{.DisplayName = "x", .ParentCheckID = 1, .ParentCheckUUID = "x", .Status = "active"};
  EXPECT_EQ(badParent.Validate().error().Msg, "invalid check_bundle parent_check_uuid: x");
}

}  // namespace
}  // namespace dravik::check::db
