// Saving, creating, cancelling and linking accounts against the real PostgreSQL and memcached.
#include <future>
#include <thread>

#include "cache/keys.h"
#include "store_fixture.h"

namespace dravik::account::db::testing {
namespace {

// Drives the store's account writes against a live database and cache, then checks the returned
// record, the stored columns and the cached entries. Rows are seeded with insertAccount or made by
// the store itself, and SQL helpers read them back without going through the store. A null
// transaction argument leaves the call to stand alone; one from BeginTx ties it to the test's own
// commit or rollback. A recurring theme is what an unset field means: a save keeps the stored
// value, while a create puts its default over it where it has one. Ids are taken relative to
// base_, with base_ + 999 used as an id that has no row.
class AccountWrite : public StoreTest {
 protected:
  // Fills just the name, URL and UUID, so whatever else appears in a created account comes from
  // the store's defaults or from a row it matched. The UUID is drawn fresh on each call, so two
  // records built for the same URL can meet only through that URL.
  Account newAccount(const std::string& url) const {
    Account a;
    a.AccountName = "Account " + url;
    a.AccountURL = url;
    a.AccountUUID = value("SELECT gen_random_uuid()");
    return a;
  }
  // Reads the column straight from the table, so a check on it can't be satisfied by a stale cache
  // entry. The name is pasted into the statement as it stands and has to be a literal column name.
  std::string column(std::int32_t id, const std::string& name) const {
    return value(fmt::format("SELECT {} FROM accounts WHERE account_id = {}", name, id));
  }
};

TEST_F(AccountWrite, SaveMergesWithStoredValues) {
  // The last two arguments are extra column names and their values, which must agree in number and
  // order. Each seeded value is one that a save could wrongly wipe.
  std::int32_t id = insertAccount("merge", ", preferences, permissions, city",
                                  ", '{\"keep\":true}', '{old}', 'Berlin'");
  // Puts the account in the cache before the save. That old entry can't contain "changed", so
  // finding the word there later proves the entry was replaced.
  ASSERT_TRUE(store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(cached(cache::KeyAccount(id)));

  Account v;
  v.AccountID = id;
  v.Description = "changed";
  auto saved = store_->SaveAccount(ctx_, nullptr, &v);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Description, "changed");
  EXPECT_EQ(saved->City, "Berlin");
  EXPECT_EQ(saved->Preferences, (PreferenceMap{{"keep", "true"}}));  // empty preferences keep the stored ones
  EXPECT_EQ(saved->Permissions, (std::vector<std::string>{"old"}));
  // The read-back wrote the entry anew.
  auto entry = cached(cache::KeyAccount(id));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("changed"), std::string::npos);

  // A non-empty map replaces the stored one whole instead of merging key by key: "keep" is gone
  // afterwards and just "only" remains.
  v.Preferences = {{"only", "1"}};
  // A set but empty list clears the column, unlike the unset list in the first save, which kept
  // {old}. Preferences have no such distinction, since an empty map there means keep.
  v.Permissions = std::vector<std::string>{};
  saved = store_->SaveAccount(ctx_, nullptr, &v);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Preferences, (PreferenceMap{{"only", "1"}}));
  // The text "1" is stored as the JSON number 1, the reverse of the stored true that was read back
  // above as the text "true".
  EXPECT_EQ(column(id, "preferences"), R"({"only": 1})");
  EXPECT_EQ(column(id, "permissions"), "{}");
}

// Two saves of one account at once, each naming a different field: the later one merges with
// what the earlier committed, so it does not write back the field the earlier one changed.
TEST_F(AccountWrite, ConcurrentSavesKeepEachOthersFields) {
  const std::int32_t id = insertAccount(fmt::format("both{}", base_), ", description", ", 'before'");
  // This transaction stays open across the second save, so its uncommitted update keeps the row
  // locked and forces the two saves to overlap.
  auto first = store_->BeginTx(ctx_);
  ASSERT_TRUE(first);
  Account described;
  described.AccountID = id;
  described.Description = "described";
  auto saved = store_->SaveAccount(ctx_, first->get(), &described);
  EXPECT_TRUE(saved) << saved.error().Text();

  // The second save needs a thread of its own because it blocks until the first commits. Errors
  // come back as text, since a fatal assertion can't be used in a lambda that returns a value.
  // Don't leave the test between here and the commit: the future's destructor waits for the
  // thread, which would be waiting for a row that first still holds.
  auto second = std::async(std::launch::async, [&]() -> std::string {
    auto tx = store_->BeginTx(ctx_);
    if (!tx) return tx.error().Text();
    Account renamed;
    renamed.AccountID = id;
    renamed.AccountName = "renamed";
    auto done = store_->SaveAccount(ctx_, tx->get(), &renamed);
    if (!done) return done.error().Text();
    if (auto st = (*tx)->Commit(); !st) return st.error().Text();
    return "";
  });
  // Time for the second save to reach the account's row, which the first still holds.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE((*first)->Commit());
  // Waits for the second commit, so the columns must be read after this line. An empty text means
  // that no step in the thread failed.
  EXPECT_EQ(second.get(), "");
  EXPECT_EQ(column(id, "description"), "described");
  EXPECT_EQ(column(id, "account_name"), "renamed");
}

TEST_F(AccountWrite, SaveFillsNullTimeZoneAndStatusAndKeepsUUIDAndCluster) {
  std::int32_t id = insertAccount("nulls");
  // With both columns NULL and neither field set in the record, the values in the answer can come
  // only from the save's own fallbacks.
  exec(fmt::format("UPDATE accounts SET account_timezone = NULL, status = NULL WHERE account_id = {}", id));
  std::string uuid = column(id, "account_uuid");
  Account v;
  v.AccountID = id;
  v.AccountUUID = value("SELECT gen_random_uuid()");
  // Neither this cluster nor the new UUID above reaches the row: the save succeeds and ignores
  // both.
  v.TolvarClusterID = 7;
  auto saved = store_->SaveAccount(ctx_, nullptr, &v);
  ASSERT_TRUE(saved) << saved.error().Text();
  // A save falls back to "Etc/UTC", whereas a create defaults to "UTC"; the two spellings are
  // pinned separately.
  EXPECT_EQ(saved->AccountTimezone, "Etc/UTC");
  EXPECT_EQ(saved->Status, "active");
  EXPECT_EQ(saved->AccountUUID, uuid);
  EXPECT_FALSE(saved->TolvarClusterID);

  // Zero is refused even though a save doesn't store the cluster: 7 passes silently, 0 is an
  // error.
  v.TolvarClusterID = 0;
  auto refused = store_->SaveAccount(ctx_, nullptr, &v);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "invalid account tolvar cluster ID: 0");
}

TEST_F(AccountWrite, SaveRefusals) {
  EXPECT_EQ(store_->SaveAccount(ctx_, nullptr, nullptr).error().Msg, "invalid account");

  Account zero;
  // An id left unset gives a different error from a nonzero id without a row, which is reported
  // below as "account not found".
  auto noRow = store_->SaveAccount(ctx_, nullptr, &zero);
  ASSERT_FALSE(noRow);
  EXPECT_EQ(noRow.error().Msg, "unable to scan account save result");
  EXPECT_EQ(noRow.error().Status, 500);

  Account country;
  country.AccountID = insertAccount("country");
  // "ZZ" has the right length for a country code, so the refusal shows that the check looks at
  // more than the form. The same record passes once it says "FR".
  country.CountryCode = "ZZ";
  EXPECT_EQ(store_->SaveAccount(ctx_, nullptr, &country).error().Msg, "invalid account country code: ZZ");
  country.CountryCode = "FR";
  EXPECT_TRUE(store_->SaveAccount(ctx_, nullptr, &country));

  Account missing;
  missing.AccountID = base_ + 999;
  EXPECT_EQ(store_->SaveAccount(ctx_, nullptr, &missing).error().Msg, "account not found");
}

TEST_F(AccountWrite, WritesComputeTimesInTheLocalZone) {
  // A fixed instant and zone make the computed times predictable. The end of January is chosen
  // because adding a month to it overflows February.
  store_->SetClock({.Now = [] { return std::chrono::sys_days(std::chrono::year(2024) / 1 / 31) + std::chrono::hours(6); },
                    .Zone = "Asia/Kolkata"});
  Account v = newAccount("zoned");
  auto created = store_->CreateAccount(ctx_, nullptr, &v);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(number(fmt::format("SELECT EXTRACT(EPOCH FROM created_on)::bigint FROM accounts WHERE account_id = {}",
                               created->AccountID)),
            1706680800);  // 2024-01-31 06:00 UTC = 11:30+05:30
  // One month after 31 January is taken as 31 February, which runs over into March: 2024 has 29
  // days in February, so 31 - 29 = 2 March, at the same local time of 11:30. PostgreSQL's own
  // month arithmetic would stop at 29 February instead.
  EXPECT_EQ(value(fmt::format("SELECT (ended_on AT TIME ZONE 'Asia/Kolkata')::text FROM accounts WHERE account_id = {}",
                              created->AccountID)),
            "2024-03-02 11:30:00");
}

TEST_F(AccountWrite, CreateNewAccountWithDefaults) {
  // A URL of this test's own: an entry left in memcached by an earlier run would pass the check below.
  const std::string url = fmt::format("fresh{}", base_);
  Account v = newAccount(url);
  auto created = store_->CreateAccount(ctx_, nullptr, &v);
  ASSERT_TRUE(created) << created.error().Text();
  // An id above base_ shows that a new row was inserted.
  EXPECT_GT(created->AccountID, base_);
  EXPECT_EQ(created->Status, "active");
  EXPECT_EQ(created->AccountTimezone, "UTC");
  EXPECT_EQ(created->PaymentMethod, "po");
  EXPECT_EQ(created->AccountOwner, 1);
  EXPECT_EQ(created->TolvarClusterID, 1);
  // This is how PostgreSQL prints an interval of one month, so the text is the database's and not
  // the caller's.
  EXPECT_EQ(created->BillingCycle, "1 mon");
  EXPECT_EQ(created->AccountUUID, v.AccountUUID);
  EXPECT_TRUE(created->Preferences.empty());
  EXPECT_EQ(column(created->AccountID, "preferences"), "{}");
  EXPECT_TRUE(cached(cache::KeyAccountURL(url)));
}

TEST_F(AccountWrite, CreateOverExistingURLUpdatesIt) {
  // Each seeded value differs from the creation default, so the checks below can tell an
  // overwritten column from a kept one.
  std::int32_t id = insertAccount("taken", ", payment_method, account_owner, city", ", 'card', 55, 'Paris'");
  exec(fmt::format("UPDATE accounts SET status = 'canceled', account_timezone = 'Europe/Paris' WHERE account_id = {}", id));
  Account v = newAccount("taken");
  // The record carries a new UUID and no id, so the match is made on the URL alone. Fields left
  // unset still take the creation defaults: 'card' becomes "po", owner 55 becomes 1 and the
  // canceled account is active again.
  auto created = store_->CreateAccount(ctx_, nullptr, &v);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->AccountID, id);
  EXPECT_EQ(created->Status, "active");
  EXPECT_EQ(created->AccountTimezone, "UTC");
  EXPECT_EQ(created->PaymentMethod, "po");
  EXPECT_EQ(created->AccountOwner, 1);
  EXPECT_EQ(created->City, "Paris");  // no creation default: the stored value stays
  EXPECT_EQ(number("SELECT count(*) FROM accounts WHERE account_url = 'taken'"), 1);
}

TEST_F(AccountWrite, CreateByIdOrUUIDUpdatesThatAccount) {
  std::int32_t id = insertAccount("byid");
  exec(fmt::format("UPDATE accounts SET account_uuid = NULL WHERE account_id = {}", id));
  Account byID = newAccount("byid-renamed");
  // With an id given, the id picks the row and the new URL is simply a value to store, so the
  // account is renamed.
  byID.AccountID = id;
  auto created = store_->CreateAccount(ctx_, nullptr, &byID);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->AccountID, id);
  EXPECT_EQ(created->AccountURL, "byid-renamed");
  ASSERT_TRUE(created->AccountUUID);
  EXPECT_NE(created->AccountUUID, byID.AccountUUID);  // a stored NULL UUID gets a fresh one
  EXPECT_EQ(created->AccountUUID->size(), 36u);

  std::int32_t other = insertAccount("byuuid");
  Account byUUID = newAccount("byuuid-moved");
  // Here there is no id and the URL is new, which leaves the UUID to find the row. The count at
  // the end shows that no second account was inserted with it.
  byUUID.AccountUUID = column(other, "account_uuid");
  created = store_->CreateAccount(ctx_, nullptr, &byUUID);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->AccountID, other);
  EXPECT_EQ(created->AccountURL, "byuuid-moved");
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM accounts WHERE account_uuid = '{}'", *byUUID.AccountUUID)), 1);
}

TEST_F(AccountWrite, CreateRefusals) {
  Account missing = newAccount("ghost");
  // A create that names an id doesn't insert when that id has no row.
  missing.AccountID = base_ + 999;
  EXPECT_EQ(store_->CreateAccount(ctx_, nullptr, &missing).error().Msg, "account not found");

  std::int32_t first = insertAccount("first");
  insertAccount("second");
  Account clash = newAccount("second");
  // The id selects the first account, so a URL held by the second is a conflict. Without the id,
  // the same URL would have matched the second account and updated it.
  clash.AccountID = first;
  EXPECT_EQ(store_->CreateAccount(ctx_, nullptr, &clash).error().Msg,
            "invalid account account_url: account_url exists for another account");

  Account cluster = newAccount("cluster");
  // A create does check the cluster and refuses an unknown one, whereas a save ignores a nonzero
  // value.
  cluster.TolvarClusterID = 4242;
  auto noCluster = store_->CreateAccount(ctx_, nullptr, &cluster);
  ASSERT_FALSE(noCluster);
  EXPECT_EQ(noCluster.error().Msg, "invalid account _tolvar_cluster_id: 4242");
  EXPECT_EQ(noCluster.error().Status, 400);

  Account noName;
  EXPECT_EQ(store_->CreateAccount(ctx_, nullptr, &noName).error().Msg, "invalid account account_name: must not be null");
}

TEST_F(AccountWrite, CreateAndSaveTestTheDefaultDashboard) {
  std::string dash = value("SELECT gen_random_uuid()");
  Account v = newAccount("dash");
  v.DefaultDashboardUUID = dash;
  v.DefaultDashboardType = "custom";
  auto refused = store_->CreateAccount(ctx_, nullptr, &v);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "invalid account default_dashboard_uuid: " + dash + " is not a valid custom dashboard");

  // An empty UUID skips the dashboard check, although the type still says "custom", and is stored
  // as an empty text.
  v.DefaultDashboardUUID = "";
  auto created = store_->CreateAccount(ctx_, nullptr, &v);
  ASSERT_TRUE(created) << created.error().Text();
  std::int32_t id = created->AccountID;
  EXPECT_EQ(column(id, "default_dashboard_uuid"), "");

  // The dashboard row needs the account's id, which is why the account is first created without a
  // dashboard and gets it by a save.
  exec(fmt::format("INSERT INTO custom_dashboards (custom_dashboard_uuid, account_id) VALUES ('{}', {})", dash, id));
  Account save;
  save.AccountID = id;
  save.DefaultDashboardUUID = dash;
  save.DefaultDashboardType = "custom";
  auto saved = store_->SaveAccount(ctx_, nullptr, &save);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->DefaultDashboardUUID, dash);

  // A legacy test of a custom dashboard's UUID fails; so does a create by URL that keeps it.
  EXPECT_EQ(store_->verifyDefaultDashboardExists(ctx_, nullptr, dash, id, "legacy").error().Msg,
            "default dashboard uuid not found");
  // A malformed UUID has its own message, apart from the one for a well-formed UUID that isn't
  // found.
  EXPECT_EQ(store_->verifyDefaultDashboardExists(ctx_, nullptr, "nope", id, "custom").error().Msg,
            "invalid dashboard UUID");
  Account again = newAccount("dash");
  again.DefaultDashboardType = "custom";
  EXPECT_FALSE(store_->CreateAccount(ctx_, nullptr, &again));
}

TEST_F(AccountWrite, CancelTwiceRecordsTheStatusChange) {
  std::int32_t id = insertAccount("cancel");
  // A starting status other than "active" shows that the recorded previous status is read from the
  // row.
  exec(fmt::format("UPDATE accounts SET status = 'inactive' WHERE account_id = {}", id));
  ASSERT_TRUE(store_->GetAccountByID(ctx_, nullptr, id, std::nullopt, std::nullopt, false));

  // ctx_ carries no user, so the cancel is refused. The row must stay as it was: the next cancel
  // still records "inactive" as the previous status.
  EXPECT_EQ(store_->DeleteAccount(ctx_, nullptr, id, std::nullopt, std::nullopt, false).error().Msg,
            "unable to get user id from context");
  ASSERT_TRUE(store_->DeleteAccount(asUser(77), nullptr, id, std::nullopt, std::nullopt, false));
  EXPECT_EQ(column(id, "status"), "canceled");
  EXPECT_FALSE(cached(cache::KeyAccount(id)));
  // The URL key has to go as well, or a lookup by URL could still answer with the account as it
  // was before the cancel.
  EXPECT_FALSE(cached(cache::KeyAccountURL("cancel")));
  EXPECT_EQ(value(fmt::format("SELECT concat_ws(',', user_id, reason, previous_status, current_status) "
                              "FROM account_status_updates WHERE account_id = {}",
                              id)),
            "77,account deleted,inactive,canceled");

  // With id 0 and no UUID, the URL finds the account. Cancelling a canceled account succeeds.
  ASSERT_TRUE(store_->DeleteAccount(asUser(78), nullptr, 0, std::nullopt, std::string("cancel"), false));
  // The second cancel replaces the account's status record instead of adding one, so user 78 and
  // "canceled" stand where 77 and "inactive" were.
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM account_status_updates WHERE account_id = {}", id)), 1);
  EXPECT_EQ(value(fmt::format("SELECT concat_ws(',', user_id, previous_status) FROM account_status_updates "
                              "WHERE account_id = {}",
                              id)),
            "78,canceled");

  auto missing = store_->DeleteAccount(asUser(77), nullptr, base_ + 999, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Msg, "unable to scan delete account result");
}

TEST_F(AccountWrite, LinkTwiceLeavesOneRow) {
  std::int32_t a = insertAccount("link-a");
  std::int32_t b = insertAccount("link-b");
  ASSERT_TRUE(store_->CreateAccountsAuthorizedAccess(ctx_, nullptr, a, b));
  ASSERT_TRUE(store_->CreateAccountsAuthorizedAccess(ctx_, nullptr, a, b));
  // Counts the whole table, so it holds only while no other links are present.
  EXPECT_EQ(number("SELECT count(*) FROM accounts_authorized_access"), 1);
  auto got = store_->GetAccountByID(ctx_, nullptr, a, std::nullopt, std::nullopt, true);
  // The link has a direction: the first id passed is the account that lists the second one in its
  // map.
  EXPECT_EQ(got->AuthAccessFrom, (std::map<std::int32_t, std::uint8_t>{{b, 1}}));
}

TEST_F(AccountWrite, CreateInsideATransactionRollsBack) {
  auto tx = store_->BeginTx(ctx_);
  ASSERT_TRUE(tx);
  Account v = newAccount("rolled");
  // The create must work inside the caller's transaction and not commit by itself; otherwise the
  // row would survive the rollback below.
  auto created = store_->CreateAccount(ctx_, tx->get(), &v);
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE((*tx)->Rollback());
  EXPECT_EQ(number("SELECT count(*) FROM accounts WHERE account_url = 'rolled'"), 0);
}

}  // namespace
}  // namespace dravik::account::db::testing
