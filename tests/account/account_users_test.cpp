// Account users against PostgreSQL and memcached: creation rules, the upsert by address, the
// e-mail contact row, and reads through the user cache record that this store never lets expire.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "store_fixture.h"

namespace dravik::account::db::testing {
namespace {

// Passes every call to the real cache and keeps what was set and which keys were read.
class RecordingCache final : public cache::MemcacheClient {
 public:
  explicit RecordingCache(std::shared_ptr<cache::MemcacheClient> inner) : inner_(std::move(inner)) {}
  errors::Status Delete(const request::Context& ctx, std::string_view key) override {
    // Deletes are passed on without a record, so no test can count them here.
    return inner_->Delete(ctx, key);
  }
  errors::Result<cache::Item> Get(const request::Context& ctx, std::string_view key) override {
    // Noted before the call goes on, so a key counts as read even when the cache misses or fails.
    gets.emplace_back(key);
    return inner_->Get(ctx, key);
  }
  errors::Status Set(const request::Context& ctx, const cache::Item& item) override {
    // Keeps the whole item and not just its key, because tests check the expiration as well.
    sets.push_back(item);
    return inner_->Set(ctx, item);
  }
  std::vector<std::string> gets;
  std::vector<cache::Item> sets;

 private:
  std::shared_ptr<cache::MemcacheClient> inner_;
};

class AccountUsersTest : public StoreTest {
 protected:
  void SetUp() override {
    // Must run first: conn_, cache_ and log_ used below come from the base fixture.
    StoreTest::SetUp();
    recording_ = std::make_shared<RecordingCache>(cache_);
    // Only calls made through users_ pass the recorder, so gets and sets show nothing of what
    // store_ does.
    users_ = NewAccountDB(conn_, recording_, log_);
  }

  // Sets just the three fields that ValidateCreate insists on; a test adds others where it needs
  // them.
  static User newUser(const std::string& email) {
    User u;
    u.Firstname = "Account";
    u.Lastname = "User";
    u.Email = email;
    return u;
  }

  // Fills the columns that newUser leaves unset and gives the others values unlike its own, so
  // that a test can tell what a create kept from what it replaced. The user is stored as inactive.
  std::int32_t insertFullUser(const std::string& email) const {
    return inserted(fmt::format(
        "INSERT INTO users (firstname, lastname, email, password, active, created_on, confirmed_on, ended_on, "
        "extended_permissions, preferences, is_account_user) VALUES ('Old', 'Name', '{}', 'stored-hash', false, "
        "'2020-01-02 03:04:05+00', '2020-02-03 04:05:06+00', '2030-01-01 00:00:00+00', 5, '{{\"theme\":\"dark\"}}', "
        "false) RETURNING user_id",
        email));
  }

  std::shared_ptr<RecordingCache> recording_;
  std::shared_ptr<AccountDB> users_;
};

TEST_F(AccountUsersTest, ValidateCreateRequiresNamesAndAddressThenFillsDefaults) {
  struct Case {
    std::optional<std::string> first, last, email;
    std::string message;
  };
  // The second case lacks all three fields and still names only the first name: the checks run
  // first name, last name, address and stop at the first failure. The last case has an address
  // that is present but malformed, which gives a message of another form that quotes the value.
  const Case cases[] = {
      {std::nullopt, "L", "a@example.com", "invalid user firstname: must not be null"},
      {std::nullopt, std::nullopt, std::nullopt, "invalid user firstname: must not be null"},
      {"F", std::nullopt, "a@example.com", "invalid user lastname: must not be null"},
      {"F", "L", std::nullopt, "invalid user email: must not be null"},
      {"F", "L", "not an address", "invalid user email not an address"},
  };
  for (const auto& c : cases) {
    User u;
    u.Firstname = c.first;
    u.Lastname = c.last;
    u.Email = c.email;
    auto st = u.ValidateCreate();
    ASSERT_FALSE(st) << c.message;
    EXPECT_TRUE(st.error().Is(errors::ErrInvalidValue));
    EXPECT_EQ(st.error().Msg, c.message);
  }

  User u = newUser("a@example.com");
  // A successful check also changes the user: it fills in the missing password, active flag and
  // account-user flag tested below.
  ASSERT_TRUE(u.ValidateCreate());
  EXPECT_EQ(u.Password, "");
  EXPECT_EQ(u.Active, 1);
  EXPECT_EQ(u.IsAccountUser, 0);

  // Refused before anything is read or written.
  User missing;
  missing.Lastname = "L";
  missing.Email = "b@example.com";
  auto created = users_->CreateUser(ctx_, nullptr, missing);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Msg, "invalid user firstname: must not be null");
  EXPECT_EQ(number("SELECT count(*) FROM users"), 0);
}

TEST_F(AccountUsersTest, CreateWritesTheUserItsContactRowAndACacheEntryWithoutExpiry) {
  User v = newUser("fresh@example.com");
  v.Password = "hash-value";
  v.IsAccountUser = 1;
  v.Prefs = user::db::Preferences{{"tz", json::Value("UTC")}};
  auto created = users_->CreateUser(ctx_, nullptr, v);
  ASSERT_TRUE(created) << created.error().Text();
  const auto id = created->UserID;
  EXPECT_GT(id, base_);
  EXPECT_EQ(created->Email, "fresh@example.com");
  EXPECT_EQ(created->Active, 1);
  EXPECT_EQ(created->IsAccountUser, 1);
  ASSERT_TRUE(created->Prefs);
  EXPECT_EQ(created->Prefs->at("tz"), "UTC");
  // Read as text, so this also fixes the stored form: compact, without blanks.
  EXPECT_EQ(value(fmt::format("SELECT preferences FROM users WHERE user_id = {}", id)), R"({"tz":"UTC"})");

  // Joins two columns so that one query checks both: the contact row names the new user as the one
  // who last modified it.
  EXPECT_EQ(value(fmt::format("SELECT contact_info || '|' || last_modified_by FROM user_contact_info "
                              "WHERE user_id = {} AND contact_method = 'email'",
                              id)),
            fmt::format("fresh@example.com|{}", id));

  // The whole create writes the cache exactly once, under the key of the id the database gave out.
  ASSERT_EQ(recording_->sets.size(), 1u);
  EXPECT_EQ(recording_->sets[0].Key, cache::KeyUser(id));
  // Zero means no expiry in memcached, so the entry stays until it is replaced, deleted or
  // evicted.
  EXPECT_EQ(recording_->sets[0].Expiration, 0);
  auto entry = cached(cache::KeyUser(id));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->back(), '\n');
  // The id is a bare number here, while account entries hold theirs as a string.
  EXPECT_NE(entry->find(fmt::format("\"user_id\":{}", id)), std::string::npos);

  // Without preferences, where none are stored, the row holds an empty object.
  auto plain = users_->CreateUser(ctx_, nullptr, newUser("plain@example.com"));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(value(fmt::format("SELECT preferences FROM users WHERE user_id = {}", plain->UserID)), "{}");
}

TEST_F(AccountUsersTest, CreateOverAnAddressReusesStoredValuesInAnyLetterCase) {
  for (const std::string given : {"same@example.com", "SAME@Example.COM"}) {
    SCOPED_TRACE(given);
    // Each round needs a single stored user with this address, so the one from the round before is
    // removed. The insert after it gives out a new id.
    exec("DELETE FROM users");
    const auto id = insertFullUser("same@example.com");
    // Read before the create, to be compared as the same text afterwards.
    const std::string createdOn = value(fmt::format("SELECT created_on FROM users WHERE user_id = {}", id));

    User v = newUser(given);
    // Unlike the stored password, so that the check below can show which of the two survives.
    v.Password = "new-hash";
    auto created = users_->CreateUser(ctx_, nullptr, v);
    ASSERT_TRUE(created) << created.error().Text();
    // The same id shows that the stored row was updated and no second one added, also when only
    // the letter case differs.
    EXPECT_EQ(created->UserID, id);
    EXPECT_EQ(created->Firstname, "Account");
    // The row was stored as inactive. The new user sets no flag, so the default of 1 from
    // ValidateCreate replaces the stored value, unlike the fields checked next.
    EXPECT_EQ(created->Active, 1);
    // Address, password and creation time stay; the values the new user lacks are kept.
    EXPECT_EQ(created->Email, "same@example.com");
    EXPECT_EQ(created->Password, "stored-hash");
    EXPECT_EQ(value(fmt::format("SELECT created_on FROM users WHERE user_id = {}", id)), createdOn);
    // The comparison runs inside the database, so the result does not depend on how its session
    // prints time zones.
    EXPECT_EQ(value(fmt::format("SELECT confirmed_on = '2020-02-03 04:05:06+00' AND ended_on = '2030-01-01 "
                                "00:00:00+00' AND extended_permissions = 5 FROM users WHERE user_id = {}",
                                id)),
              "true");
    ASSERT_TRUE(created->Prefs);
    EXPECT_EQ(created->Prefs->at("theme"), "dark");
    // The contact row holds the address as given.
    EXPECT_EQ(value(fmt::format("SELECT contact_info FROM user_contact_info WHERE user_id = {}", id)), given);
  }
}

TEST_F(AccountUsersTest, CreateByIDReadsThatUserAndAnUnknownIDFails) {
  const auto id = insertFullUser("byid@example.com");
  User v = newUser("byid@example.com");
  v.UserID = id;
  // The stored value is 5, so a 7 in the result proves that a given value wins over a stored one.
  v.ExtendedPermissions = 7;
  auto created = users_->CreateUser(ctx_, nullptr, v);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->ExtendedPermissions, 7);
  // Not set in the new user, so it can only come from the stored row.
  EXPECT_TRUE(created->ConfirmedOn);

  // The address still belongs to a stored user, yet the create must fail: once an id is given, it
  // alone decides, with no fallback to the address.
  v.UserID = id + 100;
  auto missing = users_->CreateUser(ctx_, nullptr, v);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errors::ErrNotFound));
  EXPECT_EQ(missing.error().Msg, "user not found");
}

TEST_F(AccountUsersTest, CreateInsideATransactionLeavesNothingAfterRollback) {
  auto tx = conn_->BeginTx(ctx_, {});
  ASSERT_TRUE(tx);
  // Runs on the caller's transaction, so the create must not commit by itself.
  auto created = users_->CreateUser(ctx_, tx->get(), newUser("tx@example.com"));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->Email, "tx@example.com");
  // CloseTx rolls back when it is handed an error. The rollback itself works, so CloseTx still
  // reports success.
  const errors::Error failure = errors::New(errors::ErrDatabase, "later step failed");
  ASSERT_TRUE((*tx)->CloseTx(&failure));
  // Both tables are checked, since a create writes the user and the contact row.
  EXPECT_EQ(number("SELECT count(*) FROM users"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM user_contact_info"), 0);
}

TEST_F(AccountUsersTest, ReadsFillRolesAndRereadThemWhileTheUserHasNone) {
  const auto id = insertUser("roles@example.com");
  auto first = users_->GetUserByID(ctx_, nullptr, id, std::nullopt, false);
  ASSERT_TRUE(first) << first.error().Text();
  // Roles is present but empty: they were looked up and none were found.
  ASSERT_TRUE(first->Roles);
  EXPECT_TRUE(first->Roles->empty());
  ASSERT_EQ(recording_->sets.size(), 1u);

  // The entry leaves the empty maps out, so the next read from the cache asks for roles again and
  // sees the role given meanwhile.
  const auto account = insertAccount("rolesacct");
  exec(fmt::format("INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({}, {}, 1)", id, account));
  // Another account, numbered 1000 higher, opens itself implicitly to the account in which the
  // user now has a role.
  exec(fmt::format("INSERT INTO accounts_authorized_access (account_id, authorized_account_id, default_user_access) "
                   "VALUES ({}, {}, 'implicit')",
                   account + 1000, account));
  auto second = users_->GetUserByID(ctx_, nullptr, id, std::nullopt, false);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(second->Roles);
  ASSERT_EQ(second->Roles->count(account), 1u);
  EXPECT_EQ(second->Roles->at(account).AccountURL, "rolesacct");
  // The second read wrote the entry again, this time with roles and authorized accounts in it.
  EXPECT_EQ(recording_->sets.size(), 2u);

  // The key is the account that grants the access, not the one in which the user has the role.
  EXPECT_EQ(second->AuthorizedAccts, (AuthorizedAccounts{{account + 1000, 1}}));

  // Now cached with both maps, a read changes nothing in the cache although the database did.
  exec(fmt::format("UPDATE users SET firstname = 'Changed' WHERE user_id = {}", id));
  auto third = users_->GetUserByID(ctx_, nullptr, id, std::nullopt, false);
  ASSERT_TRUE(third);
  // "F" is the first name the user was inserted with, so this answer came from the cache and not
  // from the changed row.
  EXPECT_EQ(third->Firstname, "F");
  EXPECT_EQ(recording_->sets.size(), 2u);

  // The no-cache flag reads the database and writes nothing.
  auto fresh = users_->GetUserByID(ctx_, nullptr, id, std::nullopt, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Firstname, "Changed");
  EXPECT_EQ(recording_->sets.size(), 2u);
}

TEST_F(AccountUsersTest, RolesAreCutToTheBuildersDefaultPage) {
  const auto id = insertUser("many@example.com");
  // More roles than one page holds, each in an account of its own because the result is keyed by
  // account.
  for (int i = 0; i < 23; ++i) {
    const auto account = insertAccount(fmt::format("many{}", i));
    exec(fmt::format("INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({}, {}, 1)", id, account));
  }
  auto roles = users_->GetUserRoles(ctx_, nullptr, id);
  ASSERT_TRUE(roles) << roles.error().Text();
  // 21 of the 23 come back and the call reports no error, so a caller gets no sign of the cut.
  EXPECT_EQ(roles->Roles.size(), 21u);
}

TEST_F(AccountUsersTest, RolesCarryAccessListsAndLeaveInactiveAccountsOut) {
  const auto id = insertUser("access@example.com");
  const auto a = insertAccount("accessa");
  const auto b = insertAccount("accessb");
  const auto gone = insertAccount("accessgone");
  // The user gets a role in this account below, so only its status can keep it out of the result.
  exec(fmt::format("UPDATE accounts SET status = 'inactive' WHERE account_id = {}", gone));
  for (auto account : {a, gone}) {
    exec(fmt::format("INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({}, {}, 1)", id, account));
  }
  // A second role in the same account must join the existing entry, which then holds two roles,
  // and not make another.
  exec(fmt::format("INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({}, {}, 2)", id, a));
  // The placeholders expand to (b, a, 'implicit') and (a, b, 'explicit'): links in both
  // directions, but with different default access.
  exec(fmt::format("INSERT INTO accounts_authorized_access (account_id, authorized_account_id, default_user_access) "
                   "VALUES ({0}, {1}, 'implicit'), ({1}, {0}, 'explicit')",
                   b, a));
  auto roles = users_->GetUserRoles(ctx_, nullptr, id);
  ASSERT_TRUE(roles) << roles.error().Text();
  ASSERT_EQ(roles->Roles.size(), 1u);
  const auto& entry = roles->Roles.at(a);
  EXPECT_EQ(entry.Roles.size(), 2u);
  // The links run both ways, so b stands in both lists although the user has no role in it.
  EXPECT_EQ(entry.AuthAccessFrom, std::vector<std::int32_t>{b});
  EXPECT_EQ(entry.AuthAccessTo, std::vector<std::int32_t>{b});
  // This comes from the row in which b grants a implicit access.
  EXPECT_EQ(roles->Authorized, (AuthorizedAccounts{{b, 1}}));
}

TEST_F(AccountUsersTest, AnUndecodableEntryIsDeletedAndTheUserReadAgain) {
  const auto id = insertUser("broken@example.com");
  // Text that cannot be parsed must neither fail the read nor stay in the cache.
  putCache(cache::KeyUser(id), "not json");
  auto user = users_->GetUserByID(ctx_, nullptr, id, std::nullopt, false);
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->Email, "broken@example.com");
  auto entry = cached(cache::KeyUser(id));
  ASSERT_TRUE(entry);
  EXPECT_NE(*entry, "not json");
}

// An entry that decodes but names no user is replaced by the record read, as it was read: the
// reader's claim takes its place instead of waiting behind it.
TEST_F(AccountUsersTest, AnEntryWithoutAUserIDIsReplacedByTheRecordRead) {
  const auto id = insertUser("nameless@example.com");
  // Parses well, unlike the text in the test before, so it is the absent user id that rules the
  // entry out.
  putCache(cache::KeyUser(id), "{}");
  auto user = store_->GetUserByID(ctx_, nullptr, id, std::nullopt, false);
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->UserID, id);
  auto entry = cached(cache::KeyUser(id));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find(fmt::format("\"user_id\":{}", id)), std::string::npos) << *entry;
}

TEST_F(AccountUsersTest, AnAddressLookupNeverReadsTheCacheButWritesIt) {
  const auto id = insertUser("lookup@example.com");
  // An id of 0 leaves the address as the only thing to look for, and its letter case differs from
  // the stored one on purpose.
  auto user = users_->GetUserByID(ctx_, nullptr, 0, std::string("Lookup@Example.com"), false);
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->UserID, id);
  // Entries are keyed by user id, which is unknown until the database has answered.
  EXPECT_TRUE(recording_->gets.empty());
  ASSERT_EQ(recording_->sets.size(), 1u);
  // The entry goes under the id that was found, so later reads by id can use it.
  EXPECT_EQ(recording_->sets[0].Key, cache::KeyUser(id));

  auto missing = users_->GetUserByID(ctx_, nullptr, 0, std::string("nobody@example.com"), false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errors::ErrNotFound));
  EXPECT_EQ(missing.error().Msg, "user not found");
}

TEST_F(AccountUsersTest, StoredPreferencesThatAreNoObjectGiveAUserWithoutThemAndAWarning) {
  const auto id = insertUser("prefs@example.com");
  // Not even complete JSON, yet the column accepts it, so the reader has to cope with such text.
  exec(fmt::format("UPDATE users SET preferences = '[1,2' WHERE user_id = {}", id));
  auto user = users_->GetUserByID(ctx_, nullptr, id, std::nullopt, true);
  // The read succeeds without the preferences, whereas bad preferences of an account fail the
  // account's read.
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_FALSE(user->Prefs);
  // Without this flag a log that lacks the warning would pass, since the checks inside the loop
  // would not run.
  bool warned = false;
  for (const auto& line : log_->Lines()) {
    if (line.message == "invalid user preferences data in database") {
      warned = true;
      EXPECT_EQ(line.level, logger::LvlWarn);
      const std::string fields = testsupport::FieldsText(line.data);
      // The warning carries the raw stored text, so that the bad value can be found from the log.
      EXPECT_NE(fields.find("preferences=\"[1,2\""), std::string::npos);
      // The warning is about a user row, so its fields must not take the password along.
      EXPECT_EQ(fields.find("password"), std::string::npos);
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(AccountUsersTest, AFailingCacheNeitherFailsReadsNorCreates) {
  auto dead = storeWithDeadCache();
  const auto id = insertUser("dead@example.com");
  auto user = dead->GetUserByID(ctx_, nullptr, id, std::nullopt, false);
  ASSERT_TRUE(user) << user.error().Text();
  // The user was still returned; the failed write shows only as a log line with the id.
  EXPECT_TRUE(log_->Has(fmt::format("unable to cache user: {}", id)));
  auto created = dead->CreateUser(ctx_, nullptr, newUser("deadnew@example.com"));
  ASSERT_TRUE(created) << created.error().Text();
  // A create also tries to delete the entry of the user it wrote, and that failure must not undo
  // the create either.
  EXPECT_TRUE(log_->Has(fmt::format("unable to delete cache user: {}", created->UserID)));
  // Searches the whole log and not one line, so the password text may not appear with either
  // failure.
  EXPECT_EQ(log_->All().find("stored-hash"), std::string::npos);
}

}  // namespace
}  // namespace dravik::account::db::testing
