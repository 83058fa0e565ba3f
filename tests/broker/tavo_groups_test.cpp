/*
 * Checks how the store reads and writes agent groups, running its queries against database rows.
 * Each test inserts groups, agents, checks or aggregators through the base fixture's helpers and
 * raw SQL, then calls a store method as a chosen account and compares the merged result or the
 * error. Visibility underlies most expectations: a caller sees its own groups, those added with
 * account 0 and those shared with it. Results are looked up by ID or sorted before comparison,
 * since their order isn't defined. Slot creation and the agent lists served to aggregators are
 * covered at the end.
 */
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker_fixture.h"
#include "sqldb/query_request.h"

namespace dravik::broker::db {
namespace {

class TavoGroupsTest : public testing_broker::BrokerDBTest {
 protected:
  // Goes through the query parser, so a test can state its paging, search and order as one string.
  // The counts flag asks for check counts, which are otherwise left out.
  errors::Result<TavoGroupList> List(std::int32_t account, const std::string& query, bool counts = false) {
    auto req = sqldb::ParseQueryRequest(query);
    EXPECT_TRUE(req.has_value()) << query;
    return store_->GetTavoGroups(Caller(account), nullptr, *req, counts);
  }
  // The pointer refers into the list passed in and is valid only as long as that list is. Null
  // means the group isn't there, which is how tests check that one is hidden.
  static const TavoGroup* Find(const TavoGroupList& list, std::int32_t id) {
    for (const auto& g : list.Groups)
      if (g.TavoGroupID == id) return &g;
    return nullptr;
  }
};

TEST_F(TavoGroupsTest, MergesAgentsIntoVisibleGroupsWithDefaultModules) {
  std::int32_t pub = AddGroup("public", 0);
  std::int32_t own = AddGroup("own", 1);
  // The third argument is an SQL array literal, quotes included, that names the accounts the group
  // is shared with; here it makes a group of account 2 visible to account 1.
  std::int32_t shared = AddGroup("shared", 2, "'{1}'");
  std::int32_t foreign = AddGroup("foreign", 2);
  std::int32_t a1 = AddTavo(pub, "cn-a1");
  AddTavo(pub, "cn-a2");
  std::int32_t b1 = AddTavo(own, "cn-b1");
  AddTavo(shared, "cn-s1");
  AddTavo(foreign, "cn-f1");
  // Sets up the three module cases: a1 has a stored list, b1 an empty one, and cn-a2 no state row
  // at all. The doubled braces are format escapes, so '{{}}' reaches the database as '{}'.
  Side(fmt::format("INSERT INTO tavo_state (tavo_id, version, skew, modules) VALUES ({}, 7, 0.5, '{{ping_icmp,http}}'), "
                   "({}, 3, NULL, '{{}}')", a1, b1));
  // Covers tags of the caller, of another account and of no account, all of which show on the
  // public group. An empty value leaves the bare category, "app", and a value that has a colon
  // stays whole, so 'dc' with 'x:y' becomes "dc:x:y".
  Side(fmt::format("INSERT INTO tavo_group_tags (tavo_group_id, account_id, tag_category, tag_value) VALUES "
                   "({0}, 1, 'env', 'prod'), ({0}, 2, 'app', ''), ({0}, NULL, 'dc', 'x:y')", pub));
  // Owned by the caller yet absent from the result, because a group without agents yields nothing
  // to merge: public, own and shared make up the 3 groups expected below.
  AddGroup("agentless", 1);

  auto list = List(1, "");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->Groups.size(), 3u);
  EXPECT_FALSE(list->More);
  EXPECT_EQ(Find(*list, foreign), nullptr);
  const TavoGroup* p = Find(*list, pub);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Type, "qorvanta");
  ASSERT_EQ(p->Details.size(), 2u);
  EXPECT_EQ(p->Tags, (std::vector<std::string>{"app", "dc:x:y", "env:prod"}));
  for (const auto& d : p->Details) {
    if (d.TavoID == a1) {
      EXPECT_EQ(*d.Modules, (std::vector<std::string>{"ping_icmp", "http"}));
      EXPECT_EQ(d.Version, 7);
      EXPECT_EQ(d.Skew, 0.5);
    } else {
      EXPECT_EQ(d.Modules, SharedDefaultModules());  // no state row: the one shared list
      EXPECT_FALSE(d.Version.has_value());
    }
  }
  // Pins the length of the default list, so adding or removing a default module means changing
  // this number.
  EXPECT_EQ(DefaultModules().size(), 43u);
  const TavoGroup* o = Find(*list, own);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Type, "enterprise");
  EXPECT_EQ(*o->Details.at(0).Modules, DefaultModules());  // stored empty list
  EXPECT_NE(Find(*list, shared), nullptr);
  // Without the counts flag the key is left out of the JSON altogether, not written as an empty
  // object.
  EXPECT_EQ(json::Write(o->ToJSON()).find("\"check_counts\""), std::string::npos);
}

TEST_F(TavoGroupsTest, SizeCountsAgentRowsAndMoreCountsGroups) {
  for (int i = 0; i < 3; ++i) {
    std::int32_t g = AddGroup(fmt::format("g{}", i), 1);
    AddTavo(g, fmt::format("cn-{}-a", i));
    AddTavo(g, fmt::format("cn-{}-b", i));
  }
  // Passed as a variable because the store writes the default size back into the request, which is
  // checked below.
  sqldb::QueryRequest empty;
  auto all = store_->GetTavoGroups(Caller(1), nullptr, empty, false);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(empty.Size, 1000);
  EXPECT_EQ(all->Groups.size(), 3u);

  // The rows come in no defined order, so the groups a page forms vary; what holds is that the
  // page reads size + 1 agent rows (one for size 1) and "more" tells whether the groups outnumber
  // the size.
  struct Case {
    std::string query;
    std::int64_t size;
    // Agents read in total, out of the 6 that three groups of two make. Size 5 reads all 6, size 2
    // reads 3, and size 2 from offset 4 finds only the last 2.
    std::size_t rows;
  } cases[] = {{"size=1", 1, 1}, {"size=2", 2, 3}, {"size=3", 3, 4}, {"size=5", 5, 6}, {"size=2&from=4", 2, 2}};
  for (const auto& c : cases) {
    auto list = List(1, c.query);
    ASSERT_TRUE(list.has_value()) << c.query << list.error().Text();
    std::size_t rows = 0;
    for (const auto& g : list->Groups) rows += g.Details.size();
    EXPECT_EQ(rows, c.rows) << c.query;
    // With size 2, the 3 rows read may form two groups, and then nothing more is reported, or
    // three, and then more is.
    EXPECT_EQ(list->More, static_cast<std::int64_t>(list->Groups.size()) > c.size) << c.query;
  }
  auto one = List(1, "size=1");
  ASSERT_TRUE(one.has_value());
  // The page limit cuts through groups: this group has two agents, but only the one that was read
  // appears in it.
  EXPECT_EQ(one->Groups.at(0).Details.size(), 1u);

  // With one agent per group the extra row is a group of its own: more than the size.
  for (int i = 0; i < 3; ++i) AddTavo(AddGroup(fmt::format("single{}", i), 2), fmt::format("cn-single-{}", i));
  // Account 2 can't see the groups made above for account 1, so only the three single-agent groups
  // count.
  auto singles = List(2, "size=2");
  ASSERT_TRUE(singles.has_value());
  EXPECT_EQ(singles->Groups.size(), 3u);
  EXPECT_TRUE(singles->More);
}

TEST_F(TavoGroupsTest, SearchesByTypeStatusTagsAndRefusesBadOrders) {
  std::int32_t pub = AddGroup("public", 0);
  std::int32_t own = AddGroup("own", 1);
  std::int32_t retired = AddGroup("retired", 1);
  AddTavo(pub, "cn-p");
  AddTavo(own, "cn-o");
  // The group's only agent is retired, so the plain list leaves the group out, while a search that
  // names the status or the group's ID still finds it.
  AddTavo(retired, "cn-r", "retired");
  Side(fmt::format("INSERT INTO tavo_group_tags (tavo_group_id, account_id, tag_category, tag_value) "
                   "VALUES ({}, 1, 'env', 'prod')", own));

  struct Case {
    // Type searches ignore case, so QORVANTA finds the public group, and a tag is searched as
    // category:value.
    std::string query;
    std::vector<std::int32_t> groups;
  } cases[] = {
      {"", {pub, own}},
      {"search=(type:QORVANTA)", {pub}},
      {"search=(type:enterprise)", {own}},
      {"f__type=other", {own}},
      {"search=(_status:retired)", {retired}},
      {fmt::format("search=(tavo_group_id:{})", retired), {retired}},
      {"search=(tags:env:prod)", {own}},
      {"f_name=own", {own}},
  };
  for (const auto& c : cases) {
    auto list = List(1, c.query);
    ASSERT_TRUE(list.has_value()) << c.query << ": " << list.error().Text();
    std::vector<std::int32_t> ids;
    for (const auto& g : list->Groups) ids.push_back(g.TavoGroupID);
    // Both sides are sorted so that the comparison is about which groups match, not the order they
    // came in.
    std::sort(ids.begin(), ids.end());
    auto want = c.groups;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << c.query;
  }
  auto ordered = List(1, "order=name");
  EXPECT_TRUE(ordered.has_value());
  // The unknown field gets through the parser, as List expects, and is refused only when the store
  // builds its query.
  auto bad = List(1, "order=nosuchfield");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::ErrorHas(&bad.error(), "unable to parse query")) << bad.error().Text();

  sqldb::QueryRequest req;
  // A bare context carries no account, and without one the store can't decide what is visible, so
  // the call fails.
  auto anonymous = store_->GetTavoGroups(request::Context(), nullptr, req, false);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().Msg, "unable to get account id from context");
}

TEST_F(TavoGroupsTest, CountsChecksOfOwnGroupsWholeAndOfPublicGroupsForTheCaller) {
  std::int32_t pub = AddGroup("public", 0);
  std::int32_t own = AddGroup("own", 1);
  std::int32_t idle = AddGroup("idle", 1);
  std::int32_t p1 = AddTavo(pub, "cn-p1");
  std::int32_t p2 = AddTavo(pub, "cn-p2");
  std::int32_t o1 = AddTavo(own, "cn-o1");
  std::int32_t i1 = AddTavo(idle, "cn-i1");
  AddCheck(p1, 1, "http");
  AddCheck(p2, 1, "http");
  // Left out of the totals for account 1: on a public group, a caller's count takes in only its
  // own checks. That leaves http at 2, one on each agent, and dns at 1.
  AddCheck(p1, 2, "http");  // another account's check on a public group
  AddCheck(p1, 1, "dns");
  AddCheck(o1, 1, "ping_icmp");
  AddCheck(o1, 3, "ping_icmp");  // every check of an owned group counts
  // Neither this check, added with false, nor the one with status "inactive" below is counted, so
  // own stays at 2 and idle has no counts.
  AddCheck(o1, 1, "ping_icmp", false);
  AddCheck(i1, 1, "http", true, "inactive");

  auto list = List(1, "", true);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  const TavoGroup* p = Find(*list, pub);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Details.size(), 2u);
  // Counts are summed over the group and repeated on each agent, so p2 also shows dns 1 although
  // that check runs on p1.
  for (const auto& d : p->Details) {
    EXPECT_EQ(d.CheckCounts, (std::map<std::string, std::int64_t>{{"dns", 1}, {"http", 2}}));
  }
  EXPECT_EQ(Find(*list, own)->Details.at(0).CheckCounts, (std::map<std::string, std::int64_t>{{"ping_icmp", 2}}));
  EXPECT_TRUE(Find(*list, idle)->Details.at(0).CheckCounts.empty());

  auto byID = store_->GetTavoGroupByID(Caller(1), nullptr, own, true);
  ASSERT_TRUE(byID.has_value()) << byID.error().Text();
  EXPECT_EQ(byID->Details.at(0).CheckCounts.at("ping_icmp"), 2);
  // To an account that can't see the group, the answer is that it doesn't exist, not that access
  // is denied.
  auto hidden = store_->GetTavoGroupByID(Caller(2), nullptr, own, false);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().CodeName, "NotFound");
  EXPECT_EQ(hidden.error().Msg, "broker not found");
}

TEST_F(TavoGroupsTest, SlotsAreWrittenWholeOrNotAtAll) {
  TavoGroup group{.Name = "slot", .AccountID = 1, .Longitude = 1.5};
  group.Details.push_back({.Port = 43191, .CN = "cn-slot", .Name = "slot agent"});
  auto slot = store_->AddBrokerSlot(Caller(1), nullptr, group);
  ASSERT_TRUE(slot.has_value()) << slot.error().Text();
  EXPECT_EQ(slot->Name, "slot");
  // The input sets neither this flag nor the agent's status; a new slot starts inactive, with its
  // agent unprovisioned.
  EXPECT_EQ(slot->Active, false);
  ASSERT_EQ(slot->Details.size(), 1u);
  EXPECT_EQ(slot->Details[0].Status, "unprovisioned");
  EXPECT_EQ(slot->Details[0].CN, "cn-slot");

  // Taken after the first slot went in, so an equal count later shows that the refused duplicate
  // left no group row behind.
  std::string groups = Count("tavo_groups");
  auto duplicate = store_->AddBrokerSlot(Caller(1), nullptr, group);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().Msg, "unable to scan add unprovisioned broker slot result");
  EXPECT_TRUE(errors::ErrorHas(&duplicate.error(), "duplicate key value violates unique constraint"));
  EXPECT_EQ(Count("tavo_groups"), groups);

  auto none = store_->AddBrokerSlot(Caller(1), nullptr, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Msg, "invalid tavo group information for add unprovisioned broker slot");
  // A name alone isn't enough: this group has no account and no agent.
  auto empty = store_->AddBrokerSlot(Caller(1), nullptr, TavoGroup{.Name = "x"});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().CodeName, "InvalidValue");
}

TEST_F(TavoGroupsTest, AggregatorsServeTheirSwimlanesOrWhatNoSwimlaneClaims) {
  std::int32_t bg = std::stoi(Side("INSERT INTO brimcast_groups (status) VALUES ('active') RETURNING brimcast_group_id"));
  AddBrimcast(bg, "open");
  // This aggregator's swimlane is account 2, while the one above has none and so serves only what
  // no swimlane claims.
  AddBrimcast(bg, "lane", "'{2}'");
  std::string open = Side("SELECT brimcast_uuid FROM brimcasts WHERE cn = 'open'");
  std::string lane = Side("SELECT brimcast_uuid FROM brimcasts WHERE cn = 'lane'");

  std::int32_t pub = AddGroup("public", 0);
  std::int32_t two = AddGroup("two", 2);
  // Owned by account 3 but shared with account 2, which is enough for the lane aggregator to claim
  // it.
  std::int32_t sharedWithTwo = AddGroup("shared", 3, "'{2}'");
  AddTavo(pub, "cn-pub");
  Side(fmt::format("UPDATE tavo_groups SET cluster_seq = 9, cluster_definition = 'def' WHERE tavo_group_id = {}", pub));
  // This agent is pending and the next one has a decommission request; neither is served, which
  // leaves cn-pub as the open aggregator's only agent.
  AddTavo(pub, "cn-pub-pending", "pending");
  std::int32_t gone = AddTavo(pub, "cn-pub-gone");
  Side(fmt::format("UPDATE tavos SET decommission_requested_on = now() WHERE tavo_id = {}", gone));
  AddTavo(two, "cn-two");
  AddTavo(sharedWithTwo, "cn-shared");

  // Returns the sorted CNs for comparison along with the full list for checking other fields. It
  // also expects success, so the empty results at the end are true empty lists and not errors.
  auto cns = [&](const std::string& uuid) {
    // The caller is account 1 even for the lane of account 2: the aggregator's UUID decides the
    // result, not the caller's account.
    auto list = store_->GetBrimcastTavos(Caller(1), nullptr, uuid);
    EXPECT_TRUE(list.has_value()) << list.error().Text();
    std::vector<std::string> out;
    if (list)
      for (const auto& t : *list) out.push_back(t.CN);
    std::sort(out.begin(), out.end());
    return std::make_pair(out, list ? *list : std::vector<BrimcastTavos>{});
  };
  auto [openCNs, openList] = cns(open);
  EXPECT_EQ(openCNs, (std::vector<std::string>{"cn-pub"}));
  EXPECT_EQ(openList.at(0).ClusterSeq, 9);
  EXPECT_EQ(openList.at(0).ClusterDef, "def");
  // A public group belongs to no account, so the field comes back unset instead of as 0.
  EXPECT_FALSE(openList.at(0).AccountID.has_value());
  EXPECT_EQ(cns(lane).first, (std::vector<std::string>{"cn-shared", "cn-two"}));
  EXPECT_TRUE(cns("00000000-0000-4000-8000-000000000000").first.empty());
  // Text that isn't a UUID is treated like an unknown one: an empty list, with no database error.
  EXPECT_TRUE(cns("not a uuid").first.empty());
}

}  // namespace
}  // namespace dravik::broker::db
