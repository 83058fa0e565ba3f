// Reading accounts through the cache, against the real PostgreSQL and memcached.
#include "cache/keys.h"
#include "store_fixture.h"

namespace dravik::account::db::testing {
namespace {

using AccountRead = StoreTest;

// The last argument is the no-cache flag, false here, so the read was free to write an entry. A
// miss must leave none, since later reads look under this key before the database.
TEST_F(AccountRead, MissingAccountIsNotFoundAndNotCached) {
  auto got = store_->GetAccountByID(ctx_, nullptr, base_ + 999, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Msg, "account not found");
  EXPECT_EQ(got.error().Status, 404);
  EXPECT_FALSE(cached(cache::KeyAccount(base_ + 999)));
}

TEST_F(AccountRead, DatabaseReadFillsRecordAndBothEntries) {
  std::int32_t owner = insertUser("owner@example.com");
  // memcached outlives the test's database: a URL of this test's own, so that no entry an earlier
  // run or another process left for it stands in the way of the one this read writes.
  const std::string url = fmt::format("acme{}", base_);
  // The doubled braces are for fmt: the database receives {beta,gamma}, an array literal. The
  // preferences are given with b before a and with angle brackets, so that the entry checked below
  // shows sorted keys and escaping.
  std::int32_t id = insertAccount(url, ", account_owner, permissions, preferences, billing_cycle",
                                  fmt::format(", {}, '{{beta,gamma}}', '{{\"b\":1,\"a\":\"<x>\"}}', '1 year 2 mons'", owner));
  std::int32_t other = insertAccount("other");
  exec(fmt::format("INSERT INTO account_limits (account_id, metric_limit, metrics_used) VALUES ({}, 500, 7)", id));
  // The numbered placeholders use each id twice and link the two accounts in both directions, so
  // that both access sets have something to hold.
  exec(fmt::format("INSERT INTO accounts_authorized_access (account_id, authorized_account_id) VALUES ({0}, {1}), "
                   "({1}, {0})",
                   id, other));

  auto got = store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->AccountID, id);
  EXPECT_EQ(got->AccountOwnerEmail, "owner@example.com");
  EXPECT_EQ(got->Permissions, (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_EQ(got->BillingCycle, "1 year 2 mons");
  // Only the month part of the interval counts here: one year and two months give 2, not 14.
  EXPECT_EQ(got->BillingCycleMonths, 2);
  EXPECT_EQ(got->MetricLimit, 500);
  EXPECT_EQ(got->MetricsUsed, 7);
  EXPECT_EQ(got->AuthAccessFrom, (std::map<std::int32_t, std::uint8_t>{{other, 1}}));
  EXPECT_EQ(got->AuthAccessTo, (std::map<std::int32_t, std::uint8_t>{{other, 1}}));
  // The version an entry must carry to be used; the test of old versions below shows that 1 is not
  // enough.
  EXPECT_EQ(got->Version, 2u);
  ASSERT_TRUE(got->CreatedOnEpoch);
  EXPECT_FALSE(got->EndedOn);

  auto byID = cached(cache::KeyAccount(id));
  auto byURL = cached(cache::KeyAccountURL(url));
  ASSERT_TRUE(byID);
  // One read stores the same text under the id and under the URL.
  EXPECT_EQ(byID, byURL);
  // The entry writes the account id as a string, in quotes.
  EXPECT_NE(byID->find(fmt::format("\"account_id\":\"{}\"", id)), std::string::npos);
  EXPECT_NE(byID->find("\"billing_cycle_months\":\"2\""), std::string::npos);
  EXPECT_NE(byID->find(fmt::format("\"authorized_access_from_accounts\":{{\"{}\":1}}", other)), std::string::npos);
  EXPECT_NE(byID->find(R"("preferences":{"a":"\u003cx\u003e","b":1})"), std::string::npos);
  EXPECT_EQ(byID->back(), '\n');
}

// The name in the entry differs from the one in the database, so the result shows which of the two
// answered. The entry needs the matching id and version 2 to be accepted.
TEST_F(AccountRead, CacheHitIsUsedWithoutTheDatabase) {
  std::int32_t id = insertAccount("hit");
  putCache(cache::KeyAccount(id), fmt::format(R"({{"account_id":"{}","account_name":"From cache","VERSION":2}})", id));
  auto got = store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AccountName, "From cache");
}

TEST_F(AccountRead, OldVersionsAndIdMismatchReadTheDatabaseAgain) {
  std::int32_t id = insertAccount("old");
  // Each entry fails for one reason: no version, version 1, another account's id under the current
  // version, and JSON that is no object.
  const std::string entries[] = {
      fmt::format(R"({{"account_id":"{}","account_name":"Stale"}})", id),
      fmt::format(R"({{"account_id":"{}","account_name":"Stale","VERSION":1}})", id),
      fmt::format(R"({{"account_id":"{}","account_name":"Stale","VERSION":2}})", id + 1),
      "null",
  };
  for (const auto& entry : entries) {
    // Overwrites the good entry that the previous round's read left, so each round starts from its
    // own bad one.
    putCache(cache::KeyAccount(id), entry);
    auto got = store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(got) << entry;
    EXPECT_EQ(got->AccountName, "Name old") << entry;
    auto rewritten = cached(cache::KeyAccount(id));
    ASSERT_TRUE(rewritten) << entry;
    // A right answer alone is not enough: the bad entry must be replaced too, or each later read
    // would go to the database again.
    EXPECT_NE(rewritten->find("\"VERSION\":2"), std::string::npos) << entry;
    EXPECT_NE(rewritten->find("Name old"), std::string::npos) << entry;
  }
}

TEST_F(AccountRead, UndecodableEntryIsDeletedAndReplaced) {
  std::int32_t id = insertAccount("garbled");
  putCache(cache::KeyAccount(id), "{not json");
  // The true skips the cache, so the broken text is neither noticed nor touched.
  auto got = store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(got);
  // With the cache skipped nothing is read, so the entry stays; with it allowed it is replaced.
  EXPECT_EQ(cached(cache::KeyAccount(id)), "{not json");
  got = store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AccountName, "Name garbled");
  auto entry = cached(cache::KeyAccount(id));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Name garbled"), std::string::npos);
}

TEST_F(AccountRead, NoCacheNeitherReadsNorWrites) {
  std::int32_t id = insertAccount("nocache");
  auto got = store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(got);
  // Both keys are checked, because a normal read fills the one by id and the one by URL.
  EXPECT_FALSE(cached(cache::KeyAccount(id)));
  EXPECT_FALSE(cached(cache::KeyAccountURL("nocache")));
}

TEST_F(AccountRead, URLEntryRules) {
  std::int32_t empty = insertAccount("");
  ASSERT_TRUE(store_->GetAccountByID(ctx_, nullptr, empty, std::nullopt, std::nullopt, false));
  EXPECT_TRUE(cached(cache::KeyAccount(empty)));
  // Accounts without a URL would all share this key, so none of them may write it; the entry by id
  // is written as usual.
  EXPECT_FALSE(cached(cache::KeyAccountURL("")));

  // An account whose URL is the decimal id of another account must not overwrite that one's entry.
  std::int32_t victim = insertAccount("victim");
  // Fills the victim's entry first, so that a clash of keys in the next read would overwrite it.
  // If the victim's id were 41, the other account's URL would be "41".
  ASSERT_TRUE(store_->GetAccountByID(ctx_, nullptr, victim, std::nullopt, std::nullopt, false));
  std::int32_t squatter = insertAccount(std::to_string(victim));
  ASSERT_TRUE(store_->GetAccountByID(ctx_, nullptr, squatter, std::nullopt, std::nullopt, false));
  auto entry = cached(cache::KeyAccount(victim));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Name victim"), std::string::npos);
}

TEST_F(AccountRead, ByUUIDAndURLSkipTheCacheRead) {
  std::int32_t id = insertAccount("byurl");
  std::string uuid = value(fmt::format("SELECT account_uuid FROM accounts WHERE account_id = {}", id));
  // Lookups by URL or UUID pass 0 as the id, so a read of the cache would look under this key and
  // come upon the name "Wrong".
  putCache(cache::KeyAccount(0), fmt::format(R"({{"account_id":"{}","account_name":"Wrong","VERSION":2}})", id));
  auto byURL = store_->GetAccountByID(ctx_, nullptr, 0, std::nullopt, std::string("byurl"), false);
  ASSERT_TRUE(byURL);
  EXPECT_EQ(byURL->AccountID, id);
  EXPECT_EQ(byURL->AccountName, "Name byurl");
  auto byUUID = store_->GetAccountByID(ctx_, nullptr, 0, uuid, std::nullopt, true);
  ASSERT_TRUE(byUUID);
  EXPECT_EQ(byUUID->AccountID, id);
}

TEST_F(AccountRead, DefaultDashboardOnlyWhileActiveAndOfItsKind) {
  struct Kind {
    // The value of default_dashboard_type that goes with the table the insert below writes to.
    const char* type;
    const char* insert;  // makes an object of the kind with the UUID $uuid for the account $id
    const char* deactivate;
  };
  const Kind kinds[] = {
      {"custom", "INSERT INTO custom_dashboards (custom_dashboard_uuid, account_id) VALUES ('{0}', {1})",
       "UPDATE custom_dashboards SET is_active = false WHERE custom_dashboard_uuid = '{0}'"},
      {"legacy", "INSERT INTO dashboards (dashboard_uuid, account_id, options) VALUES ('{0}', {1}, '{{}}')",
       "UPDATE dashboards SET active = false WHERE dashboard_uuid = '{0}'"},
      {"service", "INSERT INTO checks (check_uuid, account_id) VALUES ('{0}', {1})",
       "UPDATE checks SET active = false WHERE check_uuid = '{0}'"},
  };
  for (const auto& kind : kinds) {
    // A new UUID for each kind, so that the object exists in that kind's table alone.
    std::string uuid = value("SELECT gen_random_uuid()");
    std::int32_t id = insertAccount(std::string("dash-") + kind.type, ", default_dashboard_uuid, default_dashboard_type",
                                    fmt::format(", '{}', '{}'", uuid, kind.type));
    // The SQL text is picked at run time, and fmt accepts such a format string only through
    // fmt::runtime.
    exec(fmt::format(fmt::runtime(kind.insert), uuid, id));
    // The cache is skipped in all reads of this test, so each update to the tables shows at once.
    auto got = store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(got) << kind.type;
    EXPECT_EQ(got->DefaultDashboardUUID, uuid) << kind.type;
    EXPECT_EQ(got->DefaultDashboardType, kind.type);

    // Another kind's type hides it.
    exec(fmt::format("UPDATE accounts SET default_dashboard_type = '{}' WHERE account_id = {}",
                     std::string(kind.type) == "custom" ? "legacy" : "custom", id));
    // The object is still active here, so the type alone hides it.
    EXPECT_FALSE(store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, true)->DefaultDashboardUUID)
        << kind.type;
    // The type is put back before the object is switched off, so that the second check depends on
    // the inactive state alone.
    exec(fmt::format("UPDATE accounts SET default_dashboard_type = '{}' WHERE account_id = {}", kind.type, id));
    exec(fmt::format(fmt::runtime(kind.deactivate), uuid));
    EXPECT_FALSE(store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, true)->DefaultDashboardUUID)
        << kind.type;
  }
}

TEST_F(AccountRead, WithoutLinksNoSetsAndBadPreferencesFail) {
  std::int32_t id = insertAccount("alone");
  auto got = store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->AuthAccessFrom.empty());
  EXPECT_TRUE(got->AuthAccessTo.empty());
  auto entry = cached(cache::KeyAccount(id));
  ASSERT_TRUE(entry);
  // Empty sets are left out of the entry. The search text is the start that the names of both sets
  // share.
  EXPECT_EQ(entry->find("authorized_access"), std::string::npos);

  // Valid JSON, but an array and not an object, which fails the whole read.
  exec(fmt::format("UPDATE accounts SET preferences = '[1,2]' WHERE account_id = {}", id));
  // The read above cached the account, so the cache must be skipped for the new value to be seen
  // at all.
  auto bad = store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Msg, "invalid account preferences data [1, 2]");
}

TEST_F(AccountRead, CacheFailuresAreLoggedNeverFatal) {
  std::int32_t id = insertAccount("deadcache");
  auto store = storeWithDeadCache();
  auto got = store->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->AccountName, "Name deadcache");
  EXPECT_TRUE(log_->Has("unable to cache account"));
  Account v;
  v.AccountID = id;
  v.City = "Oslo";
  // The save itself must succeed even though the entry cannot be removed; the failure shows only
  // in the log.
  ASSERT_TRUE(store->SaveAccount(ctx_, nullptr, &v));
  EXPECT_TRUE(log_->Has("unable to invalidate cache account"));
}

TEST_F(AccountRead, EndedContextGivesContextError) {
  std::int32_t id = insertAccount("ended");
  auto [ctx, cancel] = ctx_.WithCancel();
  // Cancelled before the call, so the outcome does not hang on timing. The error must name the
  // context and not read as a missing account or a database failure.
  cancel();
  auto got = store_->GetAccountByID(ctx, nullptr, id, std::nullopt, std::nullopt, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().CodeName, "ContextCanceled");
}

}  // namespace
}  // namespace dravik::account::db::testing
