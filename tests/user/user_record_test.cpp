/*
 * Checks the user record as plain data: the validation of a User and of a UserContactInfo, the
 * JSON text a record takes in the cache, the way back from that text, and the visibility test made
 * on a record. The two encoding tests share the record built by fullUser: one compares its text
 * with a literal, the other decodes the text and encodes it again. Errors are compared by code and
 * whole message, so a change of wording fails here too.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "user/db/contact_info.h"
#include "user/db/user_db.h"
#include "user/db/user_record.h"

namespace dravik::user::db {
namespace {

// An absent e-mail passes with ID 0, while a present but empty one is refused with ID 1, so the
// two are different inputs. The row with ID -1 and a bad address expects the ID's message, which
// fixes the order of the checks. A display name around one address is accepted, a list of two
// addresses is not.
TEST(UserRecord, ValidatesIDAndEmail) {
  struct Case {
    User user;
    std::string message;  // empty: valid
  } cases[] = {
      {{.UserID = 0}, ""},
      {{.UserID = 3, .Email = "ann@example.com"}, ""},
      {{.UserID = 3, .Email = "Ann Lee <ann@example.com>"}, ""},
      {{.UserID = -1, .Email = "nope"}, "invalid user ID"},
      {{.UserID = 1, .Email = "nope"}, "invalid user email nope"},
      {{.UserID = 1, .Email = ""}, "invalid user email "},
      {{.UserID = 1, .Email = "ann@example.com, bob@example.com"},
       "invalid user email ann@example.com, bob@example.com"},
      {{.UserID = 1, .Email = "ann..lee@example.com"}, "invalid user email ann..lee@example.com"},
  };
  for (const auto& c : cases) {
    auto st = c.user.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(st.has_value()) << c.user.Email.value_or("");
    } else {
      ASSERT_FALSE(st.has_value()) << c.message;
      EXPECT_EQ(st.error().CodeName, "InvalidValue");
      EXPECT_EQ(st.error().Msg, c.message);
    }
  }
}

// Methods match by exact case, so "Sms" fails where "sms" passes. The last row is refused for its
// LastModifiedBy of -1, yet the message carries the UserID, 5.
TEST(UserRecord, ContactInfoValidation) {
  struct Case {
    UserContactInfo info;
    std::string message;  // empty: valid
  } cases[] = {
      {{.UserID = 1, .ContactMethod = "sms"}, ""},
      {{.UserID = 1, .ContactMethod = "xmpp"}, ""},
      {{.UserID = 1, .ContactMethod = "victorops"}, ""},
      {{.UserID = 0, .ContactMethod = "sms"}, "invalid user contact info user id: 0"},
      {{.UserID = 1, .ContactMethod = "email"}, "invalid user contact info contact method email"},
      {{.UserID = 1, .ContactMethod = "Sms"}, "invalid user contact info contact method Sms"},
      {{.UserID = 5, .ContactMethod = "sms", .LastModifiedBy = -1}, "invalid user contact info user id: 5"},
  };
  for (const auto& c : cases) {
    auto st = c.info.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(st.has_value()) << c.info.ContactMethod;
    } else {
      ASSERT_FALSE(st.has_value()) << c.message;
      EXPECT_EQ(st.error().CodeName, "InvalidValue");
      EXPECT_EQ(st.error().Msg, c.message);
    }
  }
}

// Values are picked for the encoder: an unset last name, an empty AuthAccessTo, an ampersand in
// the account name, and IsAccountUser set to 0, which is still written because a set zero differs
// from an absent field.
User fullUser() {
  UserAccount account{.AccountName = "A&B", .AccountURL = "ab", .AuthAccessFrom = {3}, .AuthAccessTo = {},
                      .Roles = {Role{.RoleID = 1, .RoleName = "Admin", .Permissions = 7}}};
  // Accounts 10 and 9 tell text order from number order: as strings "10" comes before "9".
  return User{.UserID = 12,
              .Firstname = "Ann",
              .Email = "ann@example.com",
              .Password = "$2a$hash",
              .Active = 1,
              .CreatedOn = "2024-01-02 03:04:05+00",
              .ExtendedPermissions = 2,
              .Prefs = Preferences{{"z", 1}, {"a", json::Value::parse(R"({"y":true,"b":[1.5,null]})")}},
              .IsAccountUser = 0,
              .AuthorizedAccts = AuthorizedAccounts{{10, 1}, {9, 1}},
              .Roles = AccountRoles{{10, account}, {9, UserAccount{.Roles = {Role{.RoleID = 3}}}}}};
}

// The cache record's exact text: key order, maps keyed by decimal strings in text order, absent
// fields and empty lists left out, HTML characters escaped and a final newline.
TEST(UserRecord, EncodesTheCacheRecord) {
  auto text = EncodeUserRecord(fullUser());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"user_id":12,"firstname":"Ann","email":"ann@example.com","password":"$2a$hash","active":1,)"
            R"("created_on":"2024-01-02 03:04:05+00","extended_permissions":2,)"
            R"("preferences":{"a":{"b":[1.5,null],"y":true},"z":1},"is_account_user":0,)"
            R"("authorized_accounts":{"10":1,"9":1},)"
            R"("roles":{"10":{"account_name":"A\u0026B","account_url":"ab","authorized_access_from_accounts":[3],)"
            R"("roles":[{"role_id":1,"role_name":"Admin","permission_bitmask":7}]},"9":{"roles":[{"role_id":3}]}}})"
            "\n");

  // A map that is present but empty is left out like an absent one, while user_id is written even
  // when it is 0.
  auto bare = EncodeUserRecord(User{.Prefs = Preferences{}, .AuthorizedAccts = AuthorizedAccounts{}});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, "{\"user_id\":0}\n");
}

TEST(UserRecord, DecodesWhatItEncodes) {
  auto text = EncodeUserRecord(fullUser());
  auto back = DecodeUserRecord(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // A field lost in decoding would be absent from the second text, so one comparison covers the
  // whole encoded record.
  EXPECT_EQ(*EncodeUserRecord(*back), *text);
  EXPECT_EQ(back->Roles->at(10).AuthAccessFrom, std::vector<std::int32_t>{3});
  // Maps left out of the JSON come back absent, which makes readers load the roles again.
  auto bare = DecodeUserRecord("{\"user_id\":5}");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->Roles.has_value());
  EXPECT_FALSE(bare->AuthorizedAccts.has_value());
}

// Numbers are refused just past their range: 2147483648 is one more than a signed 32-bit ID holds,
// and 256 one more than eight bits hold. A second JSON value after the first also fails.
TEST(UserRecord, RefusesEntriesOfAnotherShape) {
  for (std::string text : {"", "not json", "[1]", "{\"user_id\":\"5\"}", "{\"user_id\":1.5}",
                           "{\"user_id\":2147483648}", "{\"active\":256}", "{\"roles\":{\"x\":{}}}",
                           "{\"authorized_accounts\":[1]}", "{\"preferences\":\"{}\"}", "{\"user_id\":1} {}"}) {
    EXPECT_FALSE(DecodeUserRecord(text).has_value()) << text;
  }
}

// Caller 7 is the user itself. Account 20 matches an authorized account, 30 the account of a role
// entry, and 40 an account in that entry's AuthAccessFrom. Account 50 is in none of them.
TEST(UserRecord, CachedVisibility) {
  User user{.UserID = 7,
            .AuthorizedAccts = AuthorizedAccounts{{20, 1}},
            .Roles = AccountRoles{{30, UserAccount{.AuthAccessFrom = {40}}}}};
  EXPECT_TRUE(CachedUserVisible(user, 7, 0));
  EXPECT_TRUE(CachedUserVisible(user, 1, 20));
  EXPECT_TRUE(CachedUserVisible(user, 1, 30));
  EXPECT_TRUE(CachedUserVisible(user, 1, 40));
  EXPECT_FALSE(CachedUserVisible(user, 1, 50));
  EXPECT_FALSE(CachedUserVisible(User{.UserID = 7}, 1, 0));
}

}  // namespace
}  // namespace dravik::user::db
