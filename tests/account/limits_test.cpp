// Limits, hosts, countries and contact groups against the real PostgreSQL.
#include "store_fixture.h"

namespace dravik::account::db::testing {
namespace {

using Limits = StoreTest;

TEST_F(Limits, InvalidIdsFailBeforeAnyStatement) {
  for (std::int32_t id : {0, -1}) {
    EXPECT_EQ(store_->GetAccountLimits(ctx_, nullptr, id).error().Msg, "unable to get account limits, invalid account id");
    EXPECT_EQ(store_->CountAccountHosts(ctx_, id).error().Msg, "unable to count account hosts, invalid account id");
    EXPECT_EQ(store_->IsAccountHost(ctx_, id, "h").error().Msg, "unable to check account hosts, invalid account id");
  }
}

TEST_F(Limits, CreatedThenUpdatedWithHostsCounted) {
  std::int32_t id = insertAccount("limits");
  auto missing = store_->GetAccountLimits(ctx_, nullptr, id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Msg, "account limits not found");
  EXPECT_EQ(missing.error().Status, 404);

  AccountLimits wanted;
  wanted.AccountID = id;
  wanted.MetricLimit = 100000;
  auto created = store_->CreateAccountLimits(ctx_, nullptr, wanted);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->AccountID, id);
  EXPECT_EQ(created->MetricLimit, 100000);
  EXPECT_EQ(created->MetricsUsed, 0);
  EXPECT_EQ(created->HostsUsed, 0);

  exec(fmt::format("UPDATE account_limits SET metrics_used = 12, host_limit = 9 WHERE account_id = {}", id));
  exec(fmt::format("INSERT INTO account_hosts VALUES ({0}, 'a'), ({0}, 'b'), ({0}, 'c')", id));
  wanted.MetricLimit = 50;
  auto updated = store_->CreateAccountLimits(ctx_, nullptr, wanted);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->MetricLimit, 50);
  EXPECT_EQ(updated->MetricsUsed, 12);
  EXPECT_EQ(updated->HostLimit, 9);
  EXPECT_EQ(updated->HostsUsed, 3);
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM account_limits WHERE account_id = {}", id)), 1);
}

TEST_F(Limits, HostsOfOtherAccountsDoNotCount) {
  std::int32_t mine = insertAccount("mine");
  std::int32_t theirs = insertAccount("theirs");
  exec(fmt::format("INSERT INTO account_hosts VALUES ({}, 'web1'), ({}, 'db1')", mine, theirs));
  EXPECT_EQ(store_->IsAccountHost(ctx_, mine, "web1").value(), true);
  EXPECT_EQ(store_->IsAccountHost(ctx_, mine, "db1").value(), false);
  EXPECT_EQ(store_->IsAccountHost(ctx_, mine, "WEB1").value(), false);
  EXPECT_EQ(store_->CountAccountHosts(ctx_, mine).value(), 1);
}

TEST_F(Limits, Countries) {
  EXPECT_EQ(store_->GetCountry(ctx_, "DE").value(), "Germany");
  for (const char* code : {"", "de", "XX", " DE"}) {
    auto missing = store_->GetCountry(ctx_, code);
    ASSERT_FALSE(missing) << code;
    EXPECT_EQ(missing.error().Msg, "country code not found") << code;
  }
}

TEST_F(Limits, ContactGroupsOnlyActiveOfTheAccount) {
  std::int32_t mine = insertAccount("cg");
  std::int32_t theirs = insertAccount("cg2");
  exec(fmt::format("INSERT INTO contact_groups (contact_group_id, account_id, active) VALUES "
                   "(11, {0}, true), (12, {0}, false), (13, {1}, true), (14, {0}, true)",
                   mine, theirs));
  auto groups = store_->GetContactGroups(ctx_, nullptr, mine);
  ASSERT_TRUE(groups) << groups.error().Text();
  std::vector<std::int32_t> ids;
  for (const auto& g : *groups) ids.push_back(g.ContactGroupID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{11, 14}));
  EXPECT_TRUE(store_->GetContactGroups(ctx_, nullptr, base_ + 999).value().empty());
}

}  // namespace
}  // namespace dravik::account::db::testing
