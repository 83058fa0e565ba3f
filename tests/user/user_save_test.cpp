/*
 * Runs SaveUser against a database and a map-backed cache, then checks the returned record, the
 * table rows and the cache entry. A user without an ID is inserted; one with an ID is merged with
 * its stored record, and contact entries replace rows by kind. The fixture puts the caller and the
 * saved user in one account, which is what lets the caller see and save that user. Rows reads the
 * contact tables with its own SQL, so the tests don't rely on the store's report of what it wrote.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "store_fixture.h"
#include "user/db/user_db.h"

namespace dravik::user::db {
namespace {

using testing_store::CallerContext;
using testing_store::MapCache;

class UserSaveTest : public testing_store::StoreTest {
 protected:
  // The base fixture goes first, since the connection used below comes from it. The user must
  // exist before its contact row is inserted, as the row carries the new ID.
  void SetUp() override {
    StoreTest::SetUp();
    account_ = AddAccount("acme");
    caller_ = AddUser("Cal", "cal@example.com");
    Link(caller_, account_, 1);
    user_ = AddUser("Ann", "ann@example.com", R"({"theme":"dark"})");
    Link(user_, account_);
    // What the account store writes for each user it creates.
    Side(fmt::format("INSERT INTO user_contact_info VALUES ({0}, 'email', 'ann@example.com', {0}, now())", user_));
    store_ = NewUserDB(conn_, cache_, nullptr);
    ctx_ = CallerContext(caller_, account_);
  }

  // The entries name user_ whichever user is being saved, and leave LastModifiedBy unset.
  std::vector<UserContactInfo> Contacts(std::vector<std::pair<std::string, std::string>> entries) const {
    std::vector<UserContactInfo> out;
    for (auto& [method, info] : entries) out.push_back({.UserID = user_, .ContactMethod = method, .ContactInfo = info});
    return out;
  }

  // "method=info" of the user's rows, contact rows first, each part sorted.
  std::string Rows(std::int32_t id) {
    // string_agg over no rows gives NULL and concat_ws skips NULLs, so a user without services
    // yields "email=..." with no trailing separator. Expected texts hold " | " just where both
    // tables have rows.
    return Side(fmt::format(
        "SELECT concat_ws(' | ', (SELECT string_agg(contact_method || '=' || contact_info, ',' ORDER BY contact_method) "
        "FROM user_contact_info WHERE user_id = {0}), (SELECT string_agg(service_name || '=' || service_id, ',') "
        "FROM user_external_services WHERE user_id = {0}))",
        id));
  }

  // Shared with the store, so a test can plant an entry before a save and read the one left after
  // it.
  std::shared_ptr<MapCache> cache_ = std::make_shared<MapCache>();
  std::shared_ptr<UserDB> store_;
  request::Context ctx_;
  std::int32_t account_ = 0, caller_ = 0, user_ = 0;
};

TEST_F(UserSaveTest, UpdateMergesWithTheStoredRecord) {
  // The row gets values unlike those of a new user, so a field reset to its default instead of
  // merged would show.
  Side(fmt::format("UPDATE users SET active = false, extended_permissions = 3, "
                   "confirmed_on = '2024-05-01 10:00:00+00' WHERE user_id = {}", user_));
  // Fields left absent mean "keep what is stored", not "clear it".
  User change{.UserID = user_, .Firstname = "Anne"};
  auto saved = store_->SaveUser(ctx_, nullptr, change, {});
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->Firstname, "Anne");
  EXPECT_EQ(saved->Lastname, "L");
  EXPECT_EQ(saved->Email, "ann@example.com");
  EXPECT_EQ(saved->Password, "hash");
  EXPECT_EQ(saved->Active, 1);  // saving a deactivated user makes it active again
  EXPECT_EQ(saved->ExtendedPermissions, 3);
  EXPECT_EQ(saved->ConfirmedOn, "2024-05-01 10:00:00+00");
  ASSERT_TRUE(saved->Prefs.has_value());
  EXPECT_EQ(saved->Prefs->at("theme"), "dark");
  EXPECT_EQ(Side(fmt::format("SELECT preferences FROM users WHERE user_id = {}", user_)), R"({"theme":"dark"})");
  // The record read back is cached again.
  EXPECT_TRUE(cache_->items.contains(cache::KeyUser(user_)));
  // An empty contact list leaves the contact rows alone; it doesn't delete them.
  EXPECT_EQ(Rows(user_), "email=ann@example.com");
}

// The steps build on one another, so their order matters. The third removes the email row but
// keeps ann-vo, as it brings no service entry; the fourth drops xmpp, because the one sms entry
// stands for the full new set of contact methods.
TEST_F(UserSaveTest, ContactReplacementRules) {
  // With nothing but the ID set, the user's own fields stay as they are and the contact entries
  // are the change under test.
  User same{.UserID = user_};
  struct Step {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  } steps[] = {
      {"nothing changes without entries", {}, "email=ann@example.com"},
      {"a service alone replaces the services only", {{"victorops", "ann-vo"}}, "email=ann@example.com | victorops=ann-vo"},
      {"a contact method replaces every contact row", {{"sms", "+100"}, {"xmpp", "ann@chat"}},
       "sms=+100,xmpp=ann@chat | victorops=ann-vo"},
      {"both at once", {{"sms", "+200"}, {"victorops", "ann-vo2"}}, "sms=+200 | victorops=ann-vo2"},
      {"nothing again", {}, "sms=+200 | victorops=ann-vo2"},
  };
  for (const auto& step : steps) {
    auto saved = store_->SaveUser(ctx_, nullptr, same, Contacts(step.entries));
    ASSERT_TRUE(saved.has_value()) << step.name << ": " << saved.error().Text();
    EXPECT_EQ(Rows(user_), step.want) << step.name;
  }
  // One contact row, sms=+200, is left by now, so the query gives a single value. It is the ID of
  // the calling user, although the entries named no modifier.
  EXPECT_EQ(Side(fmt::format("SELECT last_modified_by FROM user_contact_info WHERE user_id = {}", user_)),
            std::to_string(caller_));
}

TEST_F(UserSaveTest, RefusedBeforeAnyStatement) {
  // Taken before the refusals, so the comparison after the loop shows that none of them touched
  // the contact rows.
  const std::string before = Rows(user_);
  // In the capitals case the first entry is valid and the second is not: the whole list has to
  // pass before any of it is written. The ID 424242 passes validation and fails later, when the
  // stored user is looked up.
  struct Case {
    std::string name;
    User user;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string code, message;
  } cases[] = {
      {"contact method email", {.UserID = user_}, {{"email", "x@example.com"}}, "InvalidValue",
       "invalid user contact info contact method email"},
      {"contact method in capitals", {.UserID = user_}, {{"sms", "1"}, {"SMS", "2"}}, "InvalidValue",
       "invalid user contact info contact method SMS"},
      {"bad e-mail", {.UserID = user_, .Email = "not an address"}, {}, "InvalidValue",
       "invalid user email not an address"},
      {"negative id", {.UserID = -1}, {}, "InvalidValue", "invalid user ID"},
      {"no such user", {.UserID = 424242}, {{"sms", "1"}}, "NotFound", "user not found"},
  };
  for (const auto& c : cases) {
    auto saved = store_->SaveUser(ctx_, nullptr, c.user, Contacts(c.entries));
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().CodeName, c.code) << c.name;
    EXPECT_EQ(saved.error().Msg, c.message) << c.name;
  }
  EXPECT_EQ(Rows(user_), before);

  // A user outside the caller's view cannot be saved.
  auto outsider = AddUser("Out", "out@example.com");
  // The outsider is linked to no account. The message equals the one for an ID that doesn't exist,
  // so a caller can't tell the two apart.
  auto hidden = store_->SaveUser(ctx_, nullptr, User{.UserID = outsider, .Firstname = "X"}, {});
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().Msg, "user not found");
  EXPECT_EQ(Side(fmt::format("SELECT firstname FROM users WHERE user_id = {}", outsider)), "Out");

  // The user exists and the change is valid; the context without a caller is what gets refused.
  auto noCaller = store_->SaveUser(request::Context(), nullptr, User{.UserID = user_}, {});
  ASSERT_FALSE(noCaller.has_value());
  EXPECT_EQ(noCaller.error().CodeName, "Forbidden");
  EXPECT_EQ(noCaller.error().Msg, "unable to get user id from context");
}

TEST_F(UserSaveTest, InsertWithContactsAndDefaults) {
  // The ID stays 0, which selects an insert, and the address may carry a display name.
  User fresh{.Firstname = "New", .Email = "New <new@example.com>"};
  // Validation refuses a contact with user ID 0 and the new ID isn't known yet, so the entries
  // carry 1. Rows finds them under the new user, which shows that the store puts in the generated
  // ID.
  std::vector<UserContactInfo> contacts = {{.UserID = 1, .ContactMethod = "sms", .ContactInfo = "+300"},
                                           {.UserID = 1, .ContactMethod = "victorops", .ContactInfo = "new-vo"}};
  auto saved = store_->SaveUser(ctx_, nullptr, fresh, contacts);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  // The store made this row, not AddUser, so its ID is added to the fixture's list by hand.
  created_.push_back(saved->UserID);
  EXPECT_GT(saved->UserID, user_);
  EXPECT_EQ(saved->Firstname, "New");
  // Last name and password were absent and come back as empty strings, while the confirmation time
  // stays absent.
  EXPECT_EQ(saved->Lastname, "");
  EXPECT_EQ(saved->Password, "");
  EXPECT_EQ(saved->Active, 1);
  EXPECT_TRUE(saved->CreatedOn.has_value());
  EXPECT_FALSE(saved->ConfirmedOn.has_value());
  EXPECT_EQ(Side(fmt::format("SELECT preferences FROM users WHERE user_id = {}", saved->UserID)), "{}");
  EXPECT_EQ(Rows(saved->UserID), "sms=+300 | victorops=new-vo");

  // An address already taken in another letter case fails as a whole.
  auto dup = store_->SaveUser(ctx_, nullptr, User{.Email = "ANN@example.com"}, contacts);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().CodeName, "Database");
  EXPECT_EQ(dup.error().Msg, "unable to scan user save result");
  // The failed save was given the same contacts. The one row found is from the first insert; a
  // second would mean part of the failed save had stayed.
  EXPECT_EQ(Side("SELECT count(*) FROM user_contact_info WHERE contact_info = '+300'"), "1");
}

// Given preferences replace the stored object as a whole: "theme" is gone, not merged. The stored
// text has its keys sorted and the angle brackets escaped.
TEST_F(UserSaveTest, PreferencesOfTheRequestWin) {
  User change{.UserID = user_, .Prefs = Preferences{{"b", 2}, {"a", "<x>"}}};
  auto saved = store_->SaveUser(ctx_, nullptr, change, {});
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(Side(fmt::format("SELECT preferences FROM users WHERE user_id = {}", user_)),
            R"({"a":"\u003cx\u003e","b":2})");
}

// The stored record comes through the cache: a fresh entry is read and an undecodable one is
// replaced by the database's row.
TEST_F(UserSaveTest, UndecodableCacheEntryIsReplaced) {
  cache_->items[cache::KeyUser(user_)] = {.Key = cache::KeyUser(user_), .Value = "garbage"};
  auto saved = store_->SaveUser(ctx_, nullptr, User{.UserID = user_, .Lastname = "Lee"}, {});
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  // The planted text holds no name, so this value shows that the merge fell back to the database
  // row.
  EXPECT_EQ(saved->Firstname, "Ann");
  EXPECT_EQ(saved->Lastname, "Lee");
  // Decoding the entry shows that the save put a readable record with the new last name in place
  // of the planted text.
  auto entry = DecodeUserRecord(cache_->items.at(cache::KeyUser(user_)).Value);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Lastname, "Lee");
}

TEST_F(UserSaveTest, SaveInsideATransactionRollsBackWithIt) {
  auto tx = store_->BeginTx(ctx_);
  ASSERT_TRUE(tx.has_value());
  // Given a transaction, SaveUser works inside it and leaves ending it to the caller. The result
  // shows "Temp" before any commit, and the rollback undoes both the user row and the replaced
  // contacts.
  auto saved = store_->SaveUser(ctx_, tx->get(), User{.UserID = user_, .Firstname = "Temp"}, Contacts({{"sms", "9"}}));
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->Firstname, "Temp");
  ASSERT_TRUE((*tx)->Rollback().has_value());
  EXPECT_EQ(Side(fmt::format("SELECT firstname FROM users WHERE user_id = {}", user_)), "Ann");
  EXPECT_EQ(Rows(user_), "email=ann@example.com");
}

}  // namespace
}  // namespace dravik::user::db
