// Limits, hosts, countries and contact groups against the real PostgreSQL.
#include <tuple>

#include "store_fixture.h"

namespace dravik::account::db::testing {
namespace {

using Limits = StoreTest;

// 0 is the edge case: it is refused together with negative ids, so the smallest valid id is 1.
// Each method names its own action in the message.
TEST_F(Limits, InvalidIdsFailBeforeAnyStatement) {
  for (std::int32_t id : {0, -1}) {
    EXPECT_EQ(store_->GetAccountLimits(ctx_, nullptr, id).error().Msg, "unable to get account limits, invalid account id");
    EXPECT_EQ(store_->CountAccountHosts(ctx_, id).error().Msg, "unable to count account hosts, invalid account id");
    EXPECT_EQ(store_->IsAccountHost(ctx_, id, "h").error().Msg, "unable to check account hosts, invalid account id");
  }
}

TEST_F(Limits, CreatedThenUpdatedWithHostsCounted) {
  std::int32_t id = insertAccount("limits");
  // An account without a limits row is a 404 error, not a set of zero limits, so callers can tell
  // "none stored" from "nothing allowed".
  auto missing = store_->GetAccountLimits(ctx_, nullptr, id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Msg, "account limits not found");
  EXPECT_EQ(missing.error().Status, 404);

  AccountLimits wanted;
  wanted.AccountID = id;
  // Only the metric limit is given; the usage counters of the new row come back as 0.
  wanted.MetricLimit = 100000;
  auto created = store_->CreateAccountLimits(ctx_, nullptr, wanted);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->AccountID, id);
  EXPECT_EQ(created->MetricLimit, 100000);
  EXPECT_EQ(created->MetricsUsed, 0);
  EXPECT_EQ(created->HostsUsed, 0);

  // These columns are changed behind the store's back so that the second create has something to
  // lose. Writing the whole record from wanted would reset them; instead metric_limit goes from
  // 100000 to 50 while metrics_used stays 12 and host_limit stays 9.
  exec(fmt::format("UPDATE account_limits SET metrics_used = 12, host_limit = 9 WHERE account_id = {}", id));
  exec(fmt::format("INSERT INTO account_hosts VALUES ({0}, 'a'), ({0}, 'b'), ({0}, 'c')", id));
  wanted.MetricLimit = 50;
  auto updated = store_->CreateAccountLimits(ctx_, nullptr, wanted);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->MetricLimit, 50);
  EXPECT_EQ(updated->MetricsUsed, 12);
  EXPECT_EQ(updated->HostLimit, 9);
  // HostsUsed comes from counting account_hosts, where three rows were just added. No column of
  // the limits row was set to 3.
  EXPECT_EQ(updated->HostsUsed, 3);
  // The second create changed the existing row instead of adding another.
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM account_limits WHERE account_id = {}", id)), 1);
}

TEST_F(Limits, HostsOfOtherAccountsDoNotCount) {
  std::int32_t mine = insertAccount("mine");
  std::int32_t theirs = insertAccount("theirs");
  exec(fmt::format("INSERT INTO account_hosts VALUES ({}, 'web1'), ({}, 'db1')", mine, theirs));
  EXPECT_EQ(store_->IsAccountHost(ctx_, mine, "web1").value(), true);
  // The host exists but belongs to the other account. The next line shows that names are compared
  // with their letter case, so "WEB1" is not "web1".
  EXPECT_EQ(store_->IsAccountHost(ctx_, mine, "db1").value(), false);
  EXPECT_EQ(store_->IsAccountHost(ctx_, mine, "WEB1").value(), false);
  EXPECT_EQ(store_->CountAccountHosts(ctx_, mine).value(), 1);
}

TEST_F(Limits, Countries) {
  EXPECT_EQ(store_->GetCountry(ctx_, "DE").value(), "Germany");
  // The code has to match exactly: it is neither trimmed nor brought to upper case, and an empty
  // code is simply an unknown one.
  for (const char* code : {"", "de", "XX", " DE"}) {
    auto missing = store_->GetCountry(ctx_, code);
    ASSERT_FALSE(missing) << code;
    EXPECT_EQ(missing.error().Msg, "country code not found") << code;
  }
}

TEST_F(Limits, ContactGroupsOnlyActiveOfTheAccount) {
  std::int32_t mine = insertAccount("cg");
  std::int32_t theirs = insertAccount("cg2");
  // Group 13 belongs to the other account and 12 is inactive, so of the four rows only 11 and 14
  // may come back.
  exec(fmt::format("INSERT INTO contact_groups (contact_group_id, account_id, active) VALUES "
                   "(11, {0}, true), (12, {0}, false), (13, {1}, true), (14, {0}, true)",
                   mine, theirs));
  auto groups = store_->GetContactGroups(ctx_, nullptr, mine);
  ASSERT_TRUE(groups) << groups.error().Text();
  std::vector<std::int32_t> ids;
  for (const auto& g : *groups) ids.push_back(g.ContactGroupID);
  // Sorting keeps the test from depending on the order in which the store lists the groups.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{11, 14}));
  // An account that does not exist has an empty list, not an error.
  EXPECT_TRUE(store_->GetContactGroups(ctx_, nullptr, base_ + 999).value().empty());
}

// The read that sends the four parts together gives what each part's getter gives.
TEST_F(Limits, AccountDetailsAreWhatEachGetterGives) {
  std::int32_t full = insertAccount("details");
  std::int32_t bare = insertAccount("details2");
  std::int32_t user = insertUser(fmt::format("details{}@example.com", base_));
  exec(fmt::format("INSERT INTO contact_groups (contact_group_id, account_id, active) VALUES "
                   "({1}, {0}, true), ({2}, {0}, false)",
                   full, base_ + 21, base_ + 22));
  exec(fmt::format("INSERT INTO invites (inviter_id, account_id, role, email) VALUES ({1}, {0}, 2, 'a@example.com'), "
                   "({1}, {0}, 3, 'b@example.com')",
                   full, user));
  exec(fmt::format("INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({}, {}, 1)", user, full));
  exec(fmt::format("INSERT INTO account_limits (account_id, metric_limit, metrics_used, host_limit) VALUES ({}, 70, 5, 4)",
                   full));
  exec(fmt::format("INSERT INTO account_hosts VALUES ({0}, 'a'), ({0}, 'b')", full));

  // full has rows for all four parts, bare has none, and 0 is an id the limits getter refuses. For
  // bare and 0 the three lists still succeed and only the limits are an error: "not found" for
  // bare, "invalid account id" for 0.
  for (std::int32_t id : {full, bare, 0}) {
    SCOPED_TRACE(id);
    auto details = store_->GetAccountDetails(ctx_, id);
    auto groups = store_->GetContactGroups(ctx_, nullptr, id);
    auto invites = store_->GetInvites(ctx_, nullptr, id);
    auto limits = store_->GetAccountLimits(ctx_, nullptr, id);
    auto roles = store_->GetUserAccountRoles(ctx_, nullptr, id);
    ASSERT_TRUE(groups && details.ContactGroups) << details.ContactGroups.error().Text();
    // The size is asserted before the loop so that indexing stays in range. Elements are compared
    // by position, so both reads also have to give the same order.
    ASSERT_EQ(details.ContactGroups->size(), groups->size());
    for (std::size_t i = 0; i < groups->size(); ++i) {
      EXPECT_EQ((*details.ContactGroups)[i].ContactGroupID, (*groups)[i].ContactGroupID);
    }
    ASSERT_TRUE(invites && details.Invites);
    ASSERT_EQ(details.Invites->size(), invites->size());
    for (std::size_t i = 0; i < invites->size(); ++i) {
      const auto& got = (*details.Invites)[i];
      const auto& want = (*invites)[i];
      EXPECT_EQ(std::tie(got.InviteID, got.Email, got.RoleName, got.RoleID, got.InviterID),
                std::tie(want.InviteID, want.Email, want.RoleName, want.RoleID, want.InviterID));
    }
    // Both reads have to agree on whether there are limits at all before either the values or the
    // errors can be compared.
    ASSERT_EQ(details.Limits.has_value(), limits.has_value());
    if (limits) {
      EXPECT_EQ(std::tie(details.Limits->MetricLimit, details.Limits->MetricsUsed, details.Limits->HostLimit,
                         details.Limits->HostsUsed),
                std::tie(limits->MetricLimit, limits->MetricsUsed, limits->HostLimit, limits->HostsUsed));
      // Of the three ids only full reaches this branch, and it has the two hosts 'a' and 'b'.
      EXPECT_EQ(details.Limits->HostsUsed, 2);
    } else {
      EXPECT_EQ(details.Limits.error().Msg, limits.error().Msg);
      EXPECT_EQ(details.Limits.error().Status, limits.error().Status);
    }
    ASSERT_TRUE(roles && details.Roles);
    ASSERT_EQ(details.Roles->size(), roles->size());
    for (std::size_t i = 0; i < roles->size(); ++i) {
      const auto& got = (*details.Roles)[i];
      const auto& want = (*roles)[i];
      EXPECT_EQ(std::tie(got.UserID, got.AccountID, got.RoleID, got.RoleName),
                std::tie(want.UserID, want.AccountID, want.RoleID, want.RoleName));
    }
  }
  // Two reads that both lost the invites would agree with each other, so the number of inserted
  // rows is checked once by itself.
  EXPECT_EQ(store_->GetAccountDetails(ctx_, full).Invites->size(), 2u);

  // An ended request gets its own error in every part, and nothing stays held.
  auto [ended, cancel] = ctx_.WithCancel();
  // The context is canceled before the call, so the read starts with a request that has already
  // ended.
  cancel();
  auto late = store_->GetAccountDetails(ended, full);
  for (const errors::Error* err : {&late.ContactGroups.error(), &late.Invites.error(), &late.Limits.error(),
                                   &late.Roles.error()}) {
    EXPECT_TRUE(err->Is(errors::ErrContextCanceled)) << err->Text();
  }
  EXPECT_EQ(store_->Stats().InUse, 0);
}

}  // namespace
}  // namespace dravik::account::db::testing
