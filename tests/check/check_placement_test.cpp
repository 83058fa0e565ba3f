// Placement and account queries: groups offering a module for an account or free, the least
// loaded agent, an agent with its group and aggregators, an agent by CN, account limits and
// duplicate candidates.
#include <gtest/gtest.h>

#include <algorithm>

#include "check/db/check_db.h"
#include "check_fixture.h"

namespace dravik::check::db {
namespace {

// Gives the placement tests a store on the shared connection and one aggregator that the agents
// can be linked to. The aggregator's id is kept in brimcast_, so Agent works only after SetUp has
// run.
class CheckPlacementTest : public testing_check::CheckTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, because NewCheckDB and the inserts below rely on what it
    // prepares.
    CheckTest::SetUp();
    store_ = NewCheckDB(conn_);
    // The aggregator insert below looks its group up with min(brimcast_group_id), so a group row
    // must exist before it.
    Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id");
    // Side hands back the returned column as text, hence the conversion to a number.
    brimcast_ = std::stoi(Side(
        "INSERT INTO brimcasts (brimcast_group_id, cn, host, port, external_host, external_port) VALUES "
        "((SELECT min(brimcast_group_id) FROM brimcast_groups), 'agg', '10.9.0.1', 43191, 'agg.example.test', 443) "
        "RETURNING brimcast_id"));
  }
  // An agent with its modules and total metrics, linked to the aggregator unless told not to.
  std::int32_t Agent(std::int32_t group, const std::string& cn, const std::string& status, int metrics,
                     const std::string& modules = "{http}", bool linked = true) {
    auto id = AddTavo(group, cn, "10.0.0.1", 43191, "NULL", "NULL", status);
    Side(fmt::format("UPDATE tavos SET total_metrics = {} WHERE tavo_id = {} RETURNING tavo_id", metrics, id));
    // The modules go in as a PostgreSQL array literal, so "{http,DNS}" is stored as two elements
    // and read back in that order.
    Side(fmt::format("INSERT INTO tavo_state (tavo_id, modules) VALUES ({}, '{}') RETURNING tavo_id", id, modules));
    // Without this link an agent is passed over as least used and GetTavoInfo reports it as not
    // found, which is what the unlinked case needs.
    if (linked) {
      Side(fmt::format("INSERT INTO tavo_brimcast (brimcast_id, tavo_id) VALUES ({}, {}) RETURNING tavo_id", brimcast_,
                       id));
    }
    return id;
  }
  std::shared_ptr<CheckDB> store_;
  std::int32_t brimcast_ = 0;
};

// Three groups are set up: one owned by account 1, one with account 0 marked free, and one of
// account 2 whose single agent is retired. The lookups then vary the account, the module and the
// last argument, which limits the search to free groups.
TEST_F(CheckPlacementTest, GroupsOfferingAModule) {
  auto own = AddGroup("own", 1);
  Agent(own, "own-1", "active", 0, "{http,DNS}");
  auto free = AddGroup("free", 0);
  // The free-only lookup goes by the group's type, so account 0 is not left to stand for it.
  Side(fmt::format("UPDATE tavo_groups SET type = 'free' WHERE tavo_group_id = {} RETURNING 1", free));
  Agent(free, "free-1", "active", 0, "{ping}");
  auto retired = AddGroup("retired", 2);
  Agent(retired, "retired-1", "retired", 0, "{snmp}");

  EXPECT_EQ(store_->GetTavoGroupWithModule(Caller(1), nullptr, 1, "http", false)->TavoGroupID, own);
  EXPECT_EQ(store_->GetTavoGroupWithModule(Caller(1), nullptr, 1, "http", false)->Modules,
            (std::vector<std::string>{"http", "DNS"}));
  // Module names are matched with their case: the group offers "DNS", so "dns" finds nothing.
  EXPECT_EQ(store_->GetTavoGroupWithModule(Caller(1), nullptr, 1, "dns", false).error().Msg, "tavo group not found");
  // The group offering http belongs to account 1, so asking for account 2 does not reveal it.
  EXPECT_EQ(store_->GetTavoGroupWithModule(Caller(1), nullptr, 2, "http", false).error().Msg, "tavo group not found");
  EXPECT_EQ(store_->GetTavoGroupWithModule(Caller(1), nullptr, 2, "ping", false)->TavoGroupID, free);  // public
  // With the free-only flag set, the lookup works without an account.
  EXPECT_EQ(store_->GetTavoGroupWithModule(Caller(1), nullptr, 0, "ping", true)->TavoGroupID, free);
  EXPECT_FALSE(store_->GetTavoGroupWithModule(Caller(1), nullptr, 1, "http", true).has_value());  // not free
  EXPECT_FALSE(store_->GetTavoGroupWithModule(Caller(1), nullptr, 2, "snmp", false).has_value());  // all retired
  // An inactive group is no longer offered although its agent is still active. This comes last
  // because the earlier lookups need the group active.
  Side(fmt::format("UPDATE tavo_groups SET active = false WHERE tavo_group_id = {} RETURNING 1", own));
  EXPECT_FALSE(store_->GetTavoGroupWithModule(Caller(1), nullptr, 1, "http", false).has_value());
}

// The metric totals are chosen so that a wrong filter shows: "new" has 0 and "lonely" has 1, both
// below idle's 5, yet one is provisioned and the other has no aggregator. Idle therefore wins over
// busy's 10.
TEST_F(CheckPlacementTest, LeastUsedAgentAndAgentWithItsGroup) {
  auto group = AddGroup("g", 1);
  auto busy = Agent(group, "busy", "active", 10);
  auto idle = Agent(group, "idle", "active", 5);
  Agent(group, "new", "provisioned", 0);
  auto lonely = Agent(group, "lonely", "active", 1, "{http}", false);

  auto least = store_->GetLeastUsedTavo(Caller(1), nullptr, group);
  ASSERT_TRUE(least.has_value()) << least.error().Text();
  EXPECT_EQ(least->TavoID, idle);
  EXPECT_EQ(least->BrimcastExternalHost, "agg.example.test");
  EXPECT_EQ(least->BrimcastPort, 43191);
  // The group belongs to account 1, so account 2 gets the same answer as for a group with no
  // usable agent.
  EXPECT_EQ(store_->GetLeastUsedTavo(Caller(2), nullptr, group).error().Msg, "least used tavo not found");

  auto info = store_->GetTavoInfo(Caller(1), nullptr, busy);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Tavo.CN, "busy");
  EXPECT_EQ(info->Tavo.TavoGroupName, "g");
  EXPECT_EQ(info->Group.size(), 2u);  // idle and the provisioned one; the unlinked one is left out
  // An agent that exists but has no aggregator gives the same error as an unknown id.
  EXPECT_EQ(store_->GetTavoInfo(Caller(1), nullptr, lonely).error().Msg, "tavo not found");
  EXPECT_EQ(store_->GetTavoInfo(Caller(1), nullptr, 999999).error().Msg, "tavo not found");

  EXPECT_EQ(*store_->GetTavoIDByCN(Caller(1), nullptr, "idle"), idle);
  // A provisioned agent cannot be found by CN, although GetTavoInfo above counts it among the
  // group's members.
  EXPECT_EQ(store_->GetTavoIDByCN(Caller(1), nullptr, "new").error().Msg, "tavo cn not found");
  EXPECT_EQ(store_->GetTavoIDByCN(Caller(2), nullptr, "idle").error().Msg, "tavo cn not found");
  // An empty context has no account to search in, which is reported differently from a CN that was
  // not found.
  EXPECT_EQ(store_->GetTavoIDByCN(request::Context(), nullptr, "idle").error().Msg,
            "unable to get account id from context");
}

TEST_F(CheckPlacementTest, AccountInfoAndDuplicates) {
  // Only account 1 gets these values; account 2 stays without them for the bare lookup further
  // down.
  Side("UPDATE accounts SET account_owner = 7, payment_method = 'home', auto_add_multiplier = 1.5, "
       "account_url = 'one' WHERE account_id = 1 RETURNING 1");
  Side("INSERT INTO account_limits (account_id, metric_limit, metrics_used) VALUES (1, 500, 20), (2, 10, 0) "
       "RETURNING 1");
  auto three = AddGroup("three", 1);
  auto seven = AddGroup("seven", 1);
  auto other = AddGroup("other", 1);
  // This check and the next sit in the two groups that the duplicate query names, so they are the
  // expected matches.
  auto onThree = AddCheck(AddTavo(three, "t3", "10.0.0.3", 1), 1, "http", "<check/>", true, "web");
  AddCheck(AddTavo(seven, "t7", "10.0.0.7", 1), 1, "http", "<check/>", true, "web-too");
  // The same module and account, but in a group the query does not name, so it must not appear.
  AddCheck(AddTavo(other, "to", "10.0.0.8", 1), 1, "http", "<check/>", true, "elsewhere");
  // Its group is named in the query, but the check is created with the flag off, so it is left out
  // of the duplicates.
  AddCheck(AddTavo(seven, "t7b", "10.0.0.9", 1), 1, "http", "<check/>", false, "idle");

  auto byAccount = store_->GetAccountInfo(Caller(1), nullptr, 1, onThree.check);
  ASSERT_TRUE(byAccount.has_value()) << byAccount.error().Text();
  EXPECT_EQ(byAccount->AccountOwner, 7);
  EXPECT_EQ(byAccount->PaymentMethod, "home");
  EXPECT_EQ(byAccount->AutoAddMultiplier, 1.5);
  EXPECT_EQ(byAccount->MetricLimit, 500);
  EXPECT_EQ(byAccount->MetricsUsed, 20);
  EXPECT_EQ(byAccount->AccountURL, "one");
  // With account 0 the account is found through the check, and this works even with an empty
  // context.
  auto byCheck = store_->GetAccountInfo(request::Context(), nullptr, 0, onThree.check);
  ASSERT_TRUE(byCheck.has_value()) << byCheck.error().Text();
  EXPECT_EQ(byCheck->AccountID, 1);
  auto bare = store_->GetAccountInfo(Caller(1), nullptr, 2, 0);  // no owner, method or URL
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  EXPECT_FALSE(bare->AutoAddMultiplier.has_value());
  // With neither id given there is nothing to search by, so the request is refused instead of
  // reported as not found.
  EXPECT_EQ(store_->GetAccountInfo(Caller(1), nullptr, 0, 0).error().Msg, "invalid account_id and check_id specified");
  EXPECT_EQ(store_->GetAccountInfo(Caller(1), nullptr, 99, 0).error().Msg, "account info not found");

  // Groups may be given as a "/broker/<id>" path or as a bare number; one of each is passed here.
  auto dups = store_->GetDuplicateChecks(Caller(1), nullptr, 1, "http", "example.com",
                                         {fmt::format("/broker/{}", three), std::to_string(seven)});
  ASSERT_TRUE(dups.has_value()) << dups.error().Text();
  std::vector<std::string> names;
  for (const auto& d : *dups) names.push_back(d.DisplayName);
  // The names are sorted because the test does not depend on the order of the returned rows.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"web", "web-too"}));
  // An empty group list matches nothing; it does not mean all groups.
  EXPECT_TRUE(store_->GetDuplicateChecks(Caller(1), nullptr, 1, "http", "example.com", {})->empty());
  EXPECT_TRUE(store_->GetDuplicateChecks(Caller(1), nullptr, 2, "http", "example.com", {std::to_string(three)})->empty());
  // A path whose last part is not a number fails the whole query instead of being skipped.
  EXPECT_EQ(store_->GetDuplicateChecks(Caller(1), nullptr, 1, "http", "example.com", {"/broker/x"}).error().Msg,
            "unable to query check duplicates data");
}

}  // namespace
}  // namespace dravik::check::db
