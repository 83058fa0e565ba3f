// Saving and deleting bundles over the real store and memcached with agents in memory: creates on
// several groups, the refusals that write nothing, duplicates, updates that drop, re-add and
// reactivate, the test run, the undo of a failed create, and deletes stopped and completed.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bundle_fixture.h"
#include "cache/keys.h"

namespace dravik::check {
namespace {

// Drives SaveCheckBundle and DeleteCheckBundle on the service with two broker groups of one agent
// each, and judges the outcome from three sides: the returned bundle, the rows read back with
// Side, and the calls recorded by agents_. A request starts as JSON text from Web and B, becomes a
// CheckBundle in Req and reaches the service through Save. IDOf then turns the returned CID into
// the id that later SQL and requests name. Several tests change rows by direct SQL between calls
// to set up a state, so their steps depend on order.
class CheckBundleWritesTest : public testing_check::BundleTest {
 protected:
  // The base must be set up first, and the groups before the agents, since Agent takes a group id.
  // With a single agent per group, cutting off one agent fails exactly one group.
  void SetUp() override {
    BundleTest::SetUp();
    g1_ = AddGroup("g1", 1);
    g2_ = AddGroup("g2", 1);
    a1_ = Agent(g1_, "cn-1", "'10.0.0.1'");
    a2_ = Agent(g2_, "cn-2", "'10.0.0.2'");
  }
  // The EXPECT does not end the test, so a request that fails to convert is reported and the test
  // goes on with an empty bundle instead of reading a missing value.
  static CheckBundle Req(const std::string& text) {
    auto cb = CheckBundle::FromJSON(json::Value::parse(text));
    EXPECT_TRUE(cb.has_value());
    return cb.value_or(CheckBundle{});
  }
  // The text in more lands right after the metrics array, so it must start with a comma, as in
  // ,"period":5. It may repeat an earlier key: the refusal cases give target a second time and
  // count on the later value winning over example.com.
  std::string Web(const std::string& brokers, const std::string& more = "") const {
    return fmt::format(R"({{"brokers":[{}],"type":"http","target":"example.com","display_name":"web",)"
                       R"("config":{{"url":"http://example.com/"}},)"
                       R"("metrics":[{{"name":"duration","type":"numeric","status":"active"}}]{}}})",
                       brokers, more);
  }
  // The quotes are part of the result, so callers can join several with commas inside the JSON
  // array: group 7 gives "/broker/7".
  std::string B(std::int32_t g) const { return fmt::format("\"/broker/{}\"", g); }
  // The account only selects the caller; passing 2 makes the request come from a stranger to the
  // bundles saved under account 1.
  errors::Result<CheckBundle> Save(CheckBundle cb, bool duplicate = false, bool testMode = false,
                                   std::int32_t account = 1) {
    return svc_->SaveCheckBundle(Caller(account), std::move(cb), duplicate, testMode, false, {}, {});
  }
  // The count comes back as text, so tests compare two such strings taken before and after a step.
  std::string Count(const std::string& table) { return Side("SELECT count(*) FROM " + table); }
  // "id:active" of every check of the bundle, by id.
  std::string Checks(std::int32_t bundle) {
    // Each entry also holds the agent's id, for example 11:true:3,12:true:4. Equal strings
    // therefore mean the same rows on the same agents with the same flags, and the ORDER BY keeps
    // the comparison independent of row order.
    return Side(fmt::format("SELECT string_agg(check_id || ':' || active || ':' || tavo_id, ',' ORDER BY check_id) "
                            "FROM checks WHERE check_bundle_id = {}",
                            bundle));
  }
  // Cuts the 14 characters of the prefix, so /check_bundle/42 gives 42. A CID shorter than the
  // prefix or without digits after it throws and fails the test.
  static std::int32_t IDOf(const CheckBundle& cb) { return std::stoi(cb.CID.substr(std::string("/check_bundle/").size())); }
  // Builds one numeric rule set on the check with the listed groups as members. Each call makes a
  // new criteria row, so calling it twice for one check can name the same group twice.
  void RuleSetsIn(const std::string& uuid, const std::vector<int>& groups) {
    // The lookup row comes first because the id it returns keys the rule set and the member rows
    // below.
    auto rule = Side(fmt::format(
        "INSERT INTO event_criteria_lookup (type, check_uuid) VALUES ('numeric', '{}') RETURNING event_criteria_id",
        uuid));
    Side(fmt::format("INSERT INTO event_criteria_numeric_rulesets (event_criteria_id) VALUES ({}) RETURNING 1", rule));
    for (int g : groups) {
      Side(fmt::format("INSERT INTO event_criteria_group_members (event_criteria_id, member_event_criteria_id) "
                       "VALUES ({}, {}) RETURNING 1",
                       g, rule));
    }
  }

  std::int32_t g1_ = 0, g2_ = 0, a1_ = 0, a2_ = 0;
};

TEST_F(CheckBundleWritesTest, CreateRunsOneCheckPerGroup) {
  const std::string accountKey = cache::KeyAccount(1), urlKey = cache::KeyAccountURL("acct-1");
  // Values are planted under both account keys so that finding them gone at the end shows that the
  // save dropped them.
  ASSERT_TRUE(cache_->Set(request::Context(), {.Key = accountKey, .Value = "x"}));
  ASSERT_TRUE(cache_->Set(request::Context(), {.Key = urlKey, .Value = "x"}));
  // Three broker entries name only two groups: the first is given both as a path and as a bare
  // number. The tags likewise hold Web and web, which should fold into one lower-case tag in
  // first-seen place.
  auto cb = Req(Web(fmt::format("{},\"{}\",{}", B(g1_), g1_, B(g2_)), R"(,"tags":["Web","web","DB"])"));
  // Set after parsing, so the blanks reach the save itself and must be trimmed there.
  cb.Target = " example.com\t";
  auto saved = Save(cb);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->Status, "active");
  EXPECT_EQ(saved->Tags, (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(saved->Brokers, (std::vector<std::string>{fmt::format("/broker/{}", g1_), fmt::format("/broker/{}", g2_)}));
  // Neither period nor timeout is in the request, so 60 and 10 are the defaults filled in by the
  // save.
  EXPECT_EQ(saved->Period, 60);
  EXPECT_EQ(saved->Timeout, 10.0);
  ASSERT_EQ(saved->Metrics->size(), 1u);
  const auto id = IDOf(*saved);
  EXPECT_EQ(Side(fmt::format("SELECT status FROM check_bundles WHERE check_bundle_id = {}", id)), "active");
  // DISTINCT folds equal entries, so a single example.com/1 shows that both checks store the
  // trimmed target and one used metric.
  EXPECT_EQ(Side(fmt::format("SELECT string_agg(DISTINCT target || '/' || metrics_used, ',') FROM checks "
                             "WHERE check_bundle_id = {}",
                             id)),
            "example.com/1");
  // One submission for each of the two groups; the repeated broker adds none.
  EXPECT_EQ(agents_->Count("TavoSubmitCheck"), 2u);
  EXPECT_FALSE(cache_->Get(request::Context(), accountKey).has_value());
  EXPECT_FALSE(cache_->Get(request::Context(), urlKey).has_value());
}

TEST_F(CheckBundleWritesTest, RefusalsWriteNothing) {
  const auto bundles = Count("check_bundles"), checks = Count("checks");
  struct Case {
    std::string body;
    bool duplicate;
    std::string message;
  };
  // The same empty broker list is refused in different words depending on the duplicate flag. A
  // target of blanks counts as missing, not as invalid, because nothing is left after trimming.
  // The filter case clashes with the metrics that Web puts in each body.
  const std::vector<Case> cases = {
      {Web(""), false, "please include at least one broker cid in the brokers field"},
      {Web(""), true, "you must choose at least one broker"},
      {Web("\"/broker/0\""), true, "invalid check_bundle broker: 0"},
      {Web("\"/broker/x\""), true, "invalid check_bundle broker: x"},
      {Web(B(g1_), R"(,"target":"-x")"), true, "invalid target: -x"},
      {Web(B(g1_), R"(,"target":" \t ")"), true, "you must choose at least one target"},
      {Web(B(g1_), R"(,"target":"h\u00e9")"), true, "invalid target: h\xC3\xA9"},
      {Web(B(g1_), R"(,"metric_filters":[["allow"]])"), true, "cannot combine metrics and metric_filters"},
      {Web(B(g1_), R"(,"period":5)"), true, "invalid check_bundle period: must be at least: 10 seconds, got: 5"},
      {Web(B(g1_), R"(,"status":"gone")"), true, "invalid check_bundle status: gone, must be active or disabled"},
  };
  for (const auto& c : cases) {
    auto refused = Save(Req(c.body), c.duplicate);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().Msg, c.message);
    EXPECT_EQ(refused.error().CodeName, "InvalidValue") << c.message;
  }
  // Counted after the whole loop, so a row written by any one of the cases would show here.
  EXPECT_EQ(Count("check_bundles"), bundles);
  EXPECT_EQ(Count("checks"), checks);
  EXPECT_TRUE(agents_->Calls().empty());
}

TEST_F(CheckBundleWritesTest, DuplicatesAnsweredOrRefusedAndZelkPlacedByItself) {
  auto first = Save(Req(Web(B(g1_))));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const auto bundles = Count("check_bundles");
  // With duplicate off, an identical request is answered with the existing bundle and adds no row.
  auto again = Save(Req(Web(B(g1_))));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->CID, first->CID);
  EXPECT_EQ(Count("check_bundles"), bundles);
  // A pending bundle stands for a save still under way, so the same request is now refused and the
  // message names the bundle in the way.
  Side(fmt::format("UPDATE check_bundles SET status = 'pending' WHERE check_bundle_id = {} RETURNING 1", IDOf(*first)));
  EXPECT_EQ(Save(Req(Web(B(g1_)))).error().Msg,
            "unable to save check bundle: there is a duplicate of this check bundle currently being processed by "
            "another request: " + first->CID);
  // The first bundle is still pending here, yet the duplicate flag skips that refusal and a
  // separate bundle is made.
  auto forced = Save(Req(Web(B(g1_))), true);
  ASSERT_TRUE(forced.has_value()) << forced.error().Text();
  EXPECT_NE(forced->CID, first->CID);

  // No broker or target is given: the target is built from the display name, q becoming q._zelk,
  // and one broker is picked. The raw strings need the j delimiter because the query contains a
  // parenthesis followed by a quote, which would end a plain one.
  auto zelk = Save(Req(R"j({"type":"zelk","display_name":"q","config":{"query":"find('x')"},)j"
                       R"j("metrics":[{"name":"x","type":"numeric","status":"active"}]})j"));
  ASSERT_TRUE(zelk.has_value()) << zelk.error().Text();
  EXPECT_EQ(zelk->Target, "q._zelk");
  EXPECT_EQ(zelk->Brokers->size(), 1u);
}

TEST_F(CheckBundleWritesTest, UpdateDropsAGroupThenTakesItsCheckBackAndReactivates) {
  auto made = Save(Req(Web(B(g1_) + "," + B(g2_))));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  const auto id = IDOf(*made);
  // The check on the second group is the one the next update drops, so the rule sets are hung on
  // it.
  const std::string onG2 = Side(fmt::format("SELECT check_uuid FROM checks c JOIN tavos t USING (tavo_id) "
                                            "WHERE check_bundle_id = {} AND t.tavo_group_id = {}",
                                            id, g2_));
  // Group 900 belongs to both rule sets and 901 to one, so the expected 900, 901 also shows that a
  // group is reported once.
  RuleSetsIn(onG2, {900});
  RuleSetsIn(onG2, {900, 901});
  const auto before = Checks(id);

  // An update names the bundle by _cid and sends only what changes. The broker list replaces the
  // old one, so leaving out the second group drops its check.
  auto dropped = Save(Req(fmt::format(R"({{"_cid":"/check_bundle/{}","brokers":[{}]}})", id, B(g1_))));
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Text();
  EXPECT_EQ(dropped->GroupsAffected, (std::vector<std::int32_t>{900, 901}));
  EXPECT_EQ(dropped->Brokers, std::vector<std::string>{fmt::format("/broker/{}", g1_)});
  // The dropped check is switched off, not removed; its row is what the next update takes back.
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM checks WHERE check_bundle_id = {} AND active", id)), "1");

  auto back = Save(Req(fmt::format(R"({{"_cid":"/check_bundle/{}","brokers":[{},{}]}})", id, B(g1_), B(g2_))));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(Checks(id), before);  // the same rows, both active again
  EXPECT_TRUE(back->GroupsAffected.empty());

  // A disabled bundle updated without a status is active again, every check reactivated.
  Side(fmt::format("UPDATE check_bundles SET status = 'deleted' WHERE check_bundle_id = {} RETURNING 1", id));
  // Only the bundle row was set to deleted, so both checks still had their active flag, yet both
  // are logged as reactivated. That makes 1 from the re-added group plus 2 here.
  auto revived = Save(Req(fmt::format(R"({{"_cid":"/check_bundle/{}"}})", id)));
  ASSERT_TRUE(revived.has_value()) << revived.error().Text();
  EXPECT_EQ(revived->Status, "active");
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM check_config_log l JOIN checks c USING (check_id) "
                             "WHERE c.check_bundle_id = {} AND l.change_type = 'reactivation'",
                             id)),
            "3");  // the re-added check, then both
  auto disabled = Save(Req(fmt::format(R"({{"_cid":"/check_bundle/{}","status":"disabled"}})", id)));
  ASSERT_TRUE(disabled.has_value()) << disabled.error().Text();
  EXPECT_EQ(disabled->Status, "disabled");
  // Disabling through a save leaves both checks active, unlike DeleteCheckBundle, which clears the
  // flag.
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM checks WHERE check_bundle_id = {} AND active", id)), "2");

  EXPECT_EQ(Save(Req(fmt::format(R"({{"_cid":"/check_bundle/{}"}})", id)), false, false, 2).error().Msg,
            "check bundle not found");
}

TEST_F(CheckBundleWritesTest, TestModeStoresNothing) {
  // The agent reports duration and code, while the request names only duration; the difference
  // shows in the statuses below.
  agents_->tested = testing_check::AgentCheckXML("", {{"duration", "n"}, {"code", "s"}});
  const auto bundles = Count("check_bundles"), checks = Count("checks"), seq = Count("check_filters");
  // The second round would meet anything the first left behind, for example by being answered with
  // a stored bundle as a duplicate.
  for (int round = 0; round < 2; ++round) {
    auto tried = Save(Req(Web(B(g1_))), false, true);
    ASSERT_TRUE(tried.has_value()) << tried.error().Text();
    // The id is the largest 32-bit signed integer, not one drawn from the store.
    EXPECT_EQ(tried->CID, "/check_bundle/2147483647");
    EXPECT_EQ(tried->Status, "disabled");
    EXPECT_EQ(tried->Checks, std::vector<std::string>{});
    EXPECT_EQ(tried->MetricFilters, (std::vector<std::vector<std::string>>{}));
    ASSERT_EQ(tried->Metrics->size(), 2u);
    // The metric code comes first although it was listed second, and is merely available because
    // the request does not name it.
    EXPECT_EQ(tried->Metrics->at(0).Name, "code");
    EXPECT_EQ(tried->Metrics->at(0).Status, "available");
    EXPECT_EQ(tried->Metrics->at(1).Status, "active");  // the bundle's own record
  }
  EXPECT_EQ(Count("check_bundles"), bundles);
  EXPECT_EQ(Count("checks"), checks);
  EXPECT_EQ(Count("check_filters"), seq);
  EXPECT_EQ(agents_->Count("TavoSubmitCheck"), 0u);
  EXPECT_TRUE(tags_->calls.empty());
  // The test document starts as every document sent to an agent does.
  for (const auto& call : agents_->Calls()) {
    if (call.Op != "TavoTestCheck") continue;
    EXPECT_TRUE(call.Key.starts_with(R"(<?xml version="1.0" encoding="utf8"?><check )")) << call.Key;
  }
  // One test run per round. This also proves that the loop above had documents to look at, as it
  // would pass on an empty list.
  EXPECT_EQ(agents_->Count("TavoTestCheck"), 2u);
}

TEST_F(CheckBundleWritesTest, FailedCreateIsUndone) {
  // The second group's agent cannot be reached at all: its activation fails before it stores anything.
  Side(fmt::format("UPDATE tavos SET ipaddress = NULL WHERE tavo_id = {} RETURNING 1", a2_));
  // The first group is activated before the second one fails, so there is something to undo.
  auto failed = Save(Req(Web(B(g1_) + "," + B(g2_))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Msg, "unable to determine check broker host");
  EXPECT_TRUE(log_->Find("unable to activate check"));
  // A failed save returns no id, so the query takes in the whole table. The single entry shows
  // that only the first group's check left a row, now inactive under a deleted bundle.
  EXPECT_EQ(Side("SELECT string_agg(b.status || '/' || c.active, ',') FROM check_bundles b JOIN checks c "
                 "ON c.check_bundle_id = b.check_bundle_id"),
            "deleted/false");
  // The undo also withdraws the check from the first agent, the one it had reached.
  EXPECT_EQ(agents_->Count("TavoDeleteCheck"), 1u);
}

TEST_F(CheckBundleWritesTest, DeleteWithdrawsEveryCheckAndCanBeRepeated) {
  auto made = Save(Req(Web(B(g1_) + "," + B(g2_))));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  const auto id = IDOf(*made);
  // Group 5 is named by the rule sets of both checks and 9 by only one, which the combined list
  // further down relies on.
  for (const auto& uuid : *made->CheckUUIDs) RuleSetsIn(uuid, uuid == made->CheckUUIDs->front() ? std::vector{5} : std::vector{5, 9});

  // The line count is kept to show that the refusal for a read-only caller writes nothing to the
  // log.
  const auto logged = log_->Lines().size();
  EXPECT_EQ(svc_->DeleteCheckBundle(Caller(1, request::PermRead), id).Failure->CodeName, "Forbidden");
  EXPECT_EQ(log_->Lines().size(), logged);
  EXPECT_EQ(svc_->DeleteCheckBundle(Caller(2), id).Failure->Msg, "check bundle not found");

  // An agent that cannot be reached stops the delete after the checks before it.
  Side(fmt::format("UPDATE tavos SET ipaddress = NULL WHERE tavo_id = {} RETURNING 1", a2_));
  auto stopped = svc_->DeleteCheckBundle(Caller(1), id);
  ASSERT_TRUE(stopped.Failure.has_value());
  EXPECT_EQ(stopped.Count, 0);
  // The bundle keeps its status until its checks are done, so a stopped delete can be run again.
  EXPECT_EQ(Side(fmt::format("SELECT status FROM check_bundles WHERE check_bundle_id = {}", id)), "active");
  Side(fmt::format("UPDATE tavos SET ipaddress = '10.0.0.2' WHERE tavo_id = {} RETURNING 1", a2_));

  auto deleted = svc_->DeleteCheckBundle(Caller(1), id);
  ASSERT_FALSE(deleted.Failure.has_value()) << deleted.Failure->Text();
  // Count is of bundles, not checks: 1 although the bundle has two checks.
  EXPECT_EQ(deleted.Count, 1);
  EXPECT_EQ(Side(fmt::format("SELECT status FROM check_bundles WHERE check_bundle_id = {}", id)), "deleted");
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM checks WHERE check_bundle_id = {} AND active", id)), "0");
  // The lists of both runs are joined without dropping repeats, so the result 5, 9 demands that 5
  // is reported once over the two runs. A stopped run may carry no list at all, hence the
  // fallback.
  auto all = stopped.GroupsAffected.value_or(std::vector<std::int32_t>{});
  all.insert(all.end(), deleted.GroupsAffected->begin(), deleted.GroupsAffected->end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::int32_t>{5, 9}));

  // Deleting a deleted bundle succeeds with the same count but names no groups, as nothing is left
  // to withdraw.
  auto again = svc_->DeleteCheckBundle(Caller(1), id);
  ASSERT_FALSE(again.Failure.has_value());
  EXPECT_EQ(again.Count, 1);
  EXPECT_EQ(again.GroupsAffected, std::vector<std::int32_t>{});
  // The row stays readable, and the stored status deleted is shown to callers as disabled.
  EXPECT_EQ(svc_->GetCheckBundleByID(Caller(1), id, false, false)->Status, "disabled");
}

}  // namespace
}  // namespace dravik::check
