/*
 * Covers the store calls behind setting up an agent: reading and saving its provisioning record,
 * finding and renaming groups, collecting check tags, finding the selfcheck, and choosing an
 * aggregator. Rows are prepared with plain SQL, the store is called as account 1, and the outcome
 * is checked in the returned value and often in the tables too. Several tests build on their own
 * earlier steps, passing one saved record into the next save or adding aggregators between
 * choices, so the order of statements within a test matters.
 */
#include <gtest/gtest.h>

#include "broker_fixture.h"

namespace dravik::broker::db {
namespace {

class ProvisioningTest : public testing_broker::BrokerDBTest {};

TEST_F(ProvisioningTest, ReadsAgentsThatAreNotRetiredWithAggregatorsRebuildAndTags) {
  std::int32_t g = AddGroup("cluster", 1);
  std::int32_t t = AddTavo(g, "cn-a");
  AddTavo(g, "cn-old", "retired");
  std::int32_t bg = std::stoi(Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id"));
  std::int32_t b = AddBrimcast(bg, "agg");
  // There is no column list, so the values rely on the table's column order: the aggregator's id
  // first, then the agent's.
  Side(fmt::format("INSERT INTO tavo_brimcast VALUES ({}, {})", b, t));
  // One tag belongs to account 2, yet the read for account 1 returns both. An empty value yields
  // the bare category, so the result is "env:prod" and "team".
  Side(fmt::format("INSERT INTO tavo_group_tags (tavo_group_id, account_id, tag_category, tag_value) VALUES "
                   "({0}, 1, 'env', 'prod'), ({0}, 2, 'team', '')", g));

  auto p = store_->GetProvisionBroker(Caller(1), nullptr, "cn-a");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->TavoID, t);
  EXPECT_EQ(p->ClusterID, g);
  EXPECT_EQ(p->ClusterName, "cluster");
  // An aggregator is described as CN, host, port, external host and external port, separated by
  // spaces.
  EXPECT_EQ(p->Brimcasts, (std::vector<std::string>{"agg h-agg 43191 x-agg 443"}));
  EXPECT_FALSE(p->Rebuild);
  EXPECT_EQ(p->Tags, (std::vector<std::string>{"env:prod", "team"}));
  EXPECT_EQ(p->AccountID, 1);

  // Rebuild is not part of the agent's row: a queue entry with its CN is enough to turn it on.
  Side("INSERT INTO tavo_reconstitute_queue (tavo_cn, check_id) VALUES ('cn-a', 12)");
  EXPECT_TRUE(store_->GetProvisionBroker(Caller(1), nullptr, "cn-a")->Rebuild);

  auto retired = store_->GetProvisionBroker(Caller(1), nullptr, "cn-old");
  ASSERT_FALSE(retired.has_value());
  EXPECT_EQ(retired.error().Msg, "provision broker not found");
}

TEST_F(ProvisioningTest, SavesAgentGroupAndTheAccountsTags) {
  std::int32_t g = AddGroup("cluster", 1);
  std::int32_t other = AddGroup("other", 1);
  AddTavo(g, "cn-a");
  // The two rows separate replaced from kept: saving for account 1 must drop 'old' and leave
  // account 2's 'keep' in place.
  Side(fmt::format("INSERT INTO tavo_group_tags (tavo_group_id, account_id, tag_category, tag_value) VALUES "
                   "({0}, 1, 'old', ''), ({0}, 2, 'keep', 'me')", other));

  auto p = store_->GetProvisionBroker(Caller(1), nullptr, "cn-a");
  ASSERT_TRUE(p.has_value());
  // The record now names another group, so one save moves the agent and also renames the group it
  // moves to.
  p->ClusterID = other;
  p->ClusterName = "renamed";
  p->IP = "192.0.2.7";
  p->Port = 43191;
  p->Status = "provisioned";
  // A tag splits at its first colon, so "role:db:primary" is stored as category role with value
  // db:primary. "bare" has no colon and gets an empty value.
  p->Tags = std::vector<std::string>{"env:prod", "role:db:primary", "bare"};
  auto saved = store_->SaveProvisionBroker(Caller(1), nullptr, *p);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->ClusterID, other);
  EXPECT_EQ(saved->ClusterName, "renamed");
  EXPECT_EQ(saved->IP, "192.0.2.7");
  EXPECT_EQ(saved->Status, "provisioned");
  // Sorting by category makes the joined text stable. The missing 'old' shows that the new list
  // replaced the account's tags instead of adding to them.
  EXPECT_EQ(Side(fmt::format("SELECT string_agg(tag_category || '=' || tag_value, ',' ORDER BY tag_category) FROM "
                             "tavo_group_tags WHERE tavo_group_id = {} AND account_id = 1", other)),
            "bare=,env=prod,role=db:primary");
  EXPECT_EQ(Count("tavo_group_tags", "account_id = 2 AND tag_category = 'keep'"), "1");

  // No tag list leaves the tags; an empty one clears the account's; no account makes the group public
  // and replaces the public rows only.
  saved->Tags.reset();
  ASSERT_TRUE(store_->SaveProvisionBroker(Caller(1), nullptr, *saved).has_value());
  // The three tags from the first save are still there, which sets an absent list apart from the
  // empty list saved next.
  EXPECT_EQ(Count("tavo_group_tags", fmt::format("tavo_group_id = {} AND account_id = 1", other)), "3");
  saved->Tags = std::vector<std::string>{};
  ASSERT_TRUE(store_->SaveProvisionBroker(Caller(1), nullptr, *saved).has_value());
  EXPECT_EQ(Count("tavo_group_tags", fmt::format("tavo_group_id = {} AND account_id = 1", other)), "0");
  saved->AccountID.reset();
  saved->Tags = std::vector<std::string>{"a:1"};
  ASSERT_TRUE(store_->SaveProvisionBroker(Caller(1), nullptr, *saved).has_value());
  // The second public save must remove "a:1", leaving only "b". Public rows have a NULL account,
  // which SQL finds with IS NULL and never with an equals sign.
  saved->Tags = std::vector<std::string>{"b:2"};
  auto pub = store_->SaveProvisionBroker(Caller(1), nullptr, *saved);
  ASSERT_TRUE(pub.has_value()) << pub.error().Text();
  EXPECT_FALSE(pub->AccountID.has_value());
  EXPECT_EQ(Side(fmt::format("SELECT string_agg(tag_category, ',') FROM tavo_group_tags "
                             "WHERE tavo_group_id = {} AND account_id IS NULL", other)),
            "b");

  // An unknown CN changes nothing, the group included.
  ProvisionBroker stranger = *pub;
  // Group g does exist and the new name is usable, so the unknown CN is the only reason to refuse.
  // Reading the name of g afterwards shows that no rename was left behind.
  stranger.CN = "cn-unknown";
  stranger.ClusterID = g;
  stranger.ClusterName = "hijacked";
  auto refused = store_->SaveProvisionBroker(Caller(1), nullptr, stranger);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "unable to scan provision broker save result");
  EXPECT_EQ(Side(fmt::format("SELECT name FROM tavo_groups WHERE tavo_group_id = {}", g)), "cluster");

  auto none = store_->SaveProvisionBroker(Caller(1), nullptr, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().CodeName, "InvalidValue");
}

TEST_F(ProvisioningTest, FindsRenamesAndReadsGroups) {
  // Two groups share a name and differ only in owner, so the lookups below must tell them apart by
  // account.
  std::int32_t pub = AddGroup("same", 0);
  std::int32_t own = AddGroup("same", 1);
  // A public group has no account and is reported as 0, while an unknown group id is an error.
  EXPECT_EQ(*store_->GetBrokerAccount(Caller(1), nullptr, pub), 0);
  EXPECT_EQ(*store_->GetBrokerAccount(Caller(1), nullptr, own), 1);
  auto missing = store_->GetBrokerAccount(Caller(1), nullptr, 999999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Msg, "broker account not found");

  // With no account the lookup finds the public group. Account 2 gets 0 even though a public
  // "same" exists, so a search for an account does not fall back to public groups. "SAME" also
  // gives 0, because case counts.
  EXPECT_EQ(*store_->FindClusterByName(Caller(1), nullptr, std::nullopt, "same"), pub);
  EXPECT_EQ(*store_->FindClusterByName(Caller(1), nullptr, 1, "same"), own);
  EXPECT_EQ(*store_->FindClusterByName(Caller(1), nullptr, 2, "same"), 0);
  EXPECT_EQ(*store_->FindClusterByName(Caller(1), nullptr, 1, "SAME"), 0);

  EXPECT_EQ(*store_->UpdateClusterName(Caller(1), nullptr, own, "new"), own);
  EXPECT_EQ(Side(fmt::format("SELECT name FROM tavo_groups WHERE tavo_group_id = {}", own)), "new");
  // Renaming an unknown group is not an error; the result is 0 in place of the group's id.
  EXPECT_EQ(*store_->UpdateClusterName(Caller(1), nullptr, 999999, "x"), 0);
}

TEST_F(ProvisioningTest, ClusterCheckTagsAndSelfchecks) {
  std::int32_t g = AddGroup("grp", 1);
  std::int32_t t = AddTavo(g, "cn-a");
  // A group without checks gives an empty map, not an error.
  EXPECT_TRUE(store_->GetClusterCheckTags(Caller(1), nullptr, g)->empty());
  // The check and its bundle refer to each other, so the check goes in first, then the bundle with
  // the check as parent, and then the check is updated with the bundle's id. The ids stay as text
  // because the expected tags are built by joining strings.
  std::string check = Side(fmt::format(
      "INSERT INTO checks (tavo_id, account_id, check_module, target, active) VALUES ({}, 1, 'http', 'example.com', "
      "true) RETURNING check_id", t));
  // The doubled braces are fmt escapes, so the database receives '{env:prod}', an array with one
  // tag.
  std::string bundle = Side(fmt::format("INSERT INTO check_bundles (display_name, parent_check_id, tags) VALUES "
                                        "('site', {}, '{{env:prod}}') RETURNING check_bundle_id", check));
  Side(fmt::format("UPDATE checks SET check_bundle_id = {} WHERE check_id = {}", bundle, check));
  std::string uuid = Side(fmt::format("SELECT check_uuid FROM checks WHERE check_id = {}", check));

  auto tags = store_->GetClusterCheckTags(Caller(1), nullptr, g);
  ASSERT_TRUE(tags.has_value()) << tags.error().Text();
  ASSERT_EQ(tags->size(), 1u);
  // The map is keyed by check UUID. The comparison includes order: the tags derived from the check
  // come first and the bundle's own tag comes last.
  EXPECT_EQ(tags->at(uuid), (std::vector<std::string>{
                                 "__check_id:" + check, "__check_bundle_id:" + bundle, "__check_name:site",
                                 "__check_broker:grp", "__check_target:example.com", "__check_module:http",
                                 "__account:1", "env:prod"}));

  // The agent already has a check, but its module is http, so it does not count as a selfcheck.
  auto none = store_->GetSelfcheck(Caller(1), nullptr, t);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Msg, "broker selfcheck not found");
  // The active flag is true here, but the status is 'inactive', and that alone keeps the check
  // from being found.
  AddCheck(t, 1, "selfcheck", true, "inactive");
  EXPECT_FALSE(store_->GetSelfcheck(Caller(1), nullptr, t).has_value());
  // This check belongs to account 3 and is found for a caller of account 1, so the lookup goes by
  // agent and not by the caller's account.
  AddCheck(t, 3, "selfcheck");
  auto self = store_->GetSelfcheck(Caller(1), nullptr, t);
  ASSERT_TRUE(self.has_value()) << self.error().Text();
  EXPECT_EQ(self->AccountID, 3);
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(self->CheckUUID.size(), 36u);
}

TEST_F(ProvisioningTest, PicksTheLeastUsedAggregatorAndCountsRepeatsAsDone) {
  std::int32_t bg = std::stoi(Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id"));
  // This retired group is here for the group listing further down, which must leave it out.
  Side("INSERT INTO brimcast_groups (status) VALUES ('retired')");
  std::int32_t g = AddGroup("g", 1);
  // Creates n new agents and links each to the aggregator. The CN is built from aggregator, status
  // and index, so the two calls for open1 do not clash.
  auto assign = [&](std::int32_t brimcast, int n, const std::string& status) {
    for (int i = 0; i < n; ++i) {
      std::int32_t t = AddTavo(g, fmt::format("cn-{}-{}-{}", brimcast, status, i), status);
      Side(fmt::format("INSERT INTO tavo_brimcast VALUES ({}, {})", brimcast, t));
    }
  };
  std::int32_t open3 = AddBrimcast(bg, "open3");
  std::int32_t open1 = AddBrimcast(bg, "open1");
  assign(open3, 3, "active");
  assign(open1, 1, "active");
  // Now open1 has 6 agents in total but 1 active, against 3 active for open3. Counting every agent
  // would pick open3, so the expected open1 proves that pending ones are ignored.
  assign(open1, 5, "pending");  // only active agents count
  auto least = store_->GetLeastUsedBrimcast(Caller(1), nullptr, bg, 1);
  ASSERT_TRUE(least.has_value()) << least.error().Text();
  EXPECT_EQ(least->BrimcastID, open1);
  EXPECT_EQ(least->Description, "open1 h-open1 43191 x-open1 443");

  // Reserved for account 1, this aggregator wins for that account with ten active agents against
  // one on open1, so a reservation outranks load. Account 3 is not on its list and still gets
  // open1.
  std::int32_t lane = AddBrimcast(bg, "lane", "'{1}'");
  assign(lane, 10, "active");
  // It has no agents at all and would win on load alone, but its list admits only account 2.
  AddBrimcast(bg, "others", "'{2}'");
  EXPECT_EQ(store_->GetLeastUsedBrimcast(Caller(1), nullptr, bg, 1)->BrimcastID, lane);
  EXPECT_EQ(store_->GetLeastUsedBrimcast(Caller(1), nullptr, bg, 3)->BrimcastID, open1);

  std::int32_t onlyOthers = std::stoi(Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id"));
  AddBrimcast(onlyOthers, "elsewhere", "'{2}'");
  // A group whose only aggregator is reserved for another account gives an error, not that
  // aggregator.
  auto none = store_->GetLeastUsedBrimcast(Caller(1), nullptr, onlyOthers, 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Msg, "least used brimcast not found");

  auto groups = store_->GetBrimcastGroups(Caller(1), nullptr);
  ASSERT_TRUE(groups.has_value());
  // The two are bg and onlyOthers.
  EXPECT_EQ(groups->size(), 2u);

  std::int32_t t = AddTavo(g, "cn-new");
  // The second pass repeats both calls with the same arguments and must return the same values as
  // the first.
  for (int i = 0; i < 2; ++i) {
    auto added = store_->AddTavoToBrimcast(Caller(1), nullptr, open1, t);
    ASSERT_TRUE(added.has_value()) << added.error().Text();
    EXPECT_EQ(*added, std::make_pair(open1, t));
    auto queued = store_->MarkForReconstitute(Caller(1), nullptr, "cn-new");
    ASSERT_TRUE(queued.has_value()) << queued.error().Text();
    EXPECT_EQ(*queued, "cn-new");
  }
  // One row in each table shows that the repeats were accepted without storing duplicates.
  EXPECT_EQ(Count("tavo_brimcast", fmt::format("tavo_id = {}", t)), "1");
  EXPECT_EQ(Count("tavo_reconstitute_queue", "tavo_cn = 'cn-new'"), "1");
}

}  // namespace
}  // namespace dravik::broker::db
