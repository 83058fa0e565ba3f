// Member roles, token retirement, permission reads and invites against the real PostgreSQL.
#include "cache/keys.h"
#include "store_fixture.h"

namespace dravik::account::db::testing {
namespace {

// Checks what ties users to an account: role links, the retirement of tokens when a user's last
// role goes, permission bits, and invites. SetUp provides an account and a user, token() plants
// token rows and roles() counts links; the invite tests use the same fixture under another suite
// name. Calls go through the store and the tables are then read with plain SQL, so that a wrong
// answer and a wrong row both show. For lists, the store is held to the result of saving the items
// one after another.
class Members : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    account_ = insertAccount("members");
    user_ = insertUser("member@example.com");
  }
  // accountToken is put into the SQL unquoted, as NULL, true or false, and the role is fixed at 2.
  // A failed insert is recorded without ending the test, because a function that returns a value
  // cannot use a fatal assertion.
  std::string token(std::int32_t user, const std::string& accountToken, const std::string& status = "active") const {
    std::string out;
    auto st = conn_->QueryRowContext(ctx_, fmt::format("INSERT INTO api_auth_tokens (auth_token, account_id, role_id, "
                                                       "status, user_id, is_account_token) VALUES (gen_random_uuid(), "
                                                       "{}, 2, '{}', {}, {}) RETURNING auth_token::text",
                                                       account_, status, user, accountToken))
                  ->Scan(&out);
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
  std::int64_t roles(std::int32_t user) const {
    // This counts rows and not distinct roles, so a link stored twice shows up as a higher number.
    return number(fmt::format("SELECT count(*) FROM user_account_role WHERE account_id = {} AND user_id = {}", account_, user));
  }

  std::int32_t account_ = 0;
  std::int32_t user_ = 0;
};

TEST_F(Members, ValidateLinks) {
  struct Case {
    UserAccountRole link;
    const char* message;
  };
  // The fields are user, account, role id and role name. A role id of 0 passes because saving
  // finds the role by its name; only a negative one is refused.
  const Case cases[] = {
      {{0, 1, 1, "Admin"}, "invalid account role user ID value: 0"},
      {{1, 0, 1, "Admin"}, "invalid user role account ID value: 0"},
      {{1, 1, -1, "Admin"}, "invalid user account role ID value: -1"},
      {{1, 1, 0, "Admin"}, ""},
  };
  for (const auto& c : cases) {
    auto st = c.link.Validate();
    if (*c.message == '\0') {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Msg, c.message);
    }
  }
}

TEST_F(Members, SaveReplacesAnExistingLinkAndListsRoles) {
  // The role id is left at 0 and the role is looked up by name, so the 2 in the answer comes from
  // the store.
  UserAccountRole link{user_, account_, 0, "Normal"};
  auto saved = store_->SaveUserAccountRole(ctx_, nullptr, link);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->RoleID, 2);
  EXPECT_EQ(saved->RoleName, "Normal");
  // Saving the same link again succeeds and leaves one row, so callers need not check first
  // whether the link exists.
  saved = store_->SaveUserAccountRole(ctx_, nullptr, link);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(roles(user_), 1);

  auto unknown = store_->SaveUserAccountRole(ctx_, nullptr, {user_, account_, 0, "Owner"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Msg, "user account role not found Owner");
  EXPECT_EQ(unknown.error().Status, 404);

  UserAccountRole admin{user_, account_, 0, "Admin"};
  // A null pointer in the list is skipped and is not an error.
  const UserAccountRole* list[] = {&admin, nullptr};
  ASSERT_TRUE(store_->SaveUserAccountRoles(ctx_, nullptr, list));
  auto listed = store_->GetUserAccountRoles(ctx_, nullptr, account_);
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> names;
  for (const auto& l : *listed) {
    EXPECT_EQ(l.AccountID, account_);
    names.push_back(l.RoleName);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Admin", "Normal"}));
}

// A list is stored as saving its links one after another stores it: a link listed twice or already
// stored ends as one row, and a refused link or an unknown role ends the list after the links
// before it are saved.
TEST_F(Members, AListIsSavedAsOneLinkAfterAnother) {
  const std::int32_t other = insertUser("other-member@example.com");
  // One of the links in the list below is already stored, with role 2, before the list is saved.
  exec(fmt::format("INSERT INTO user_account_role VALUES ({}, {}, 2)", user_, account_));
  UserAccountRole normal{user_, account_, 0, "Normal"};
  UserAccountRole admin{user_, account_, 0, "Admin"};
  UserAccountRole theirs{other, account_, 0, "Normal"};
  const UserAccountRole* list[] = {&normal, &admin, nullptr, &normal, &theirs};
  auto saved = store_->SaveUserAccountRoles(ctx_, nullptr, list);
  ASSERT_TRUE(saved) << saved.error().Text();
  std::vector<std::string> shown;
  for (const auto& l : *saved) {
    shown.push_back(fmt::format("{} {} {}", l.UserID == user_ ? "u" : "o", l.RoleID, l.RoleName));
  }
  // The answer has one entry for each link that is not null, in the order of the list and with
  // repeats kept: five entries with one null give four answers. The table holds only three rows
  // for them, two for user_ and one for other.
  EXPECT_EQ(shown, (std::vector<std::string>{"u 2 Normal", "u 1 Admin", "u 2 Normal", "o 2 Normal"}));
  EXPECT_EQ(roles(user_), 2);
  EXPECT_EQ(roles(other), 1);

  UserAccountRole theirAdmin{other, account_, 0, "Admin"};
  UserAccountRole unknown{other, account_, 0, "Owner"};
  UserAccountRole refused{0, account_, 0, "Read Only"};
  const UserAccountRole* withUnknown[] = {&theirAdmin, &unknown, &refused};
  EXPECT_EQ(store_->SaveUserAccountRoles(ctx_, nullptr, withUnknown).error().Msg, "user account role not found Owner");
  // The Admin link in front of the unknown role was saved and stays, which takes the other user
  // from one role to two. The refused link comes after the unknown role, so its error is not the
  // one reported.
  EXPECT_EQ(roles(other), 2);
  // With the two faulty links the other way round, the error of the refused link is reported: the
  // first fault in list order decides.
  const UserAccountRole* withRefused[] = {&refused, &unknown};
  EXPECT_EQ(store_->SaveUserAccountRoles(ctx_, nullptr, withRefused).error().Msg,
            "invalid account role user ID value: 0");
  // Two links for each of the two users; the list that began with a refused link added nothing.
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM user_account_role WHERE account_id = {}", account_)), 4);
}

TEST_F(Members, LastRoleRemovedRetiresPersonalTokens) {
  // The user starts with two roles so that removing the first is not yet removing the last.
  exec(fmt::format("INSERT INTO user_account_role VALUES ({0}, {1}, 1), ({0}, {1}, 2)", user_, account_));
  std::string personal = token(user_, "NULL");
  std::string alreadyRetired = token(user_, "false", "retired");
  std::string accountLevel = token(user_, "true");
  // The text of the entries does not matter here; they only show which keys are cleared later.
  putCache(cache::KeyAuthToken(personal), "cached");
  putCache(cache::KeyAuthToken(accountLevel), "cached");

  std::vector<UserAccountRole> first = {{user_, account_, 1, ""}};
  EXPECT_EQ(store_->DeleteUserAccountRoles(ctx_, nullptr, first).value(), 1);
  // The user still holds role 2 in the account, so nothing is retired. Retirement depends on the
  // links left in the table, which is why the delete has to come before it.
  EXPECT_EQ(store_->RetireUserAuthTokens(ctx_, nullptr, first).value(), 0);
  EXPECT_EQ(value(fmt::format("SELECT status FROM api_auth_tokens WHERE auth_token = '{}'", personal)), "active");

  std::vector<UserAccountRole> last = {{user_, account_, 2, ""}, {user_, account_, 2, ""}};
  // The link is listed twice but there is only one row to delete, so the count is 1.
  EXPECT_EQ(store_->DeleteUserAccountRoles(ctx_, nullptr, last).value(), 1);
  // Two links of one user count that user's tokens twice.
  EXPECT_EQ(store_->RetireUserAuthTokens(ctx_, nullptr, last).value(), 4);
  EXPECT_EQ(value(fmt::format("SELECT status FROM api_auth_tokens WHERE auth_token = '{}'", personal)), "retired");
  EXPECT_EQ(value(fmt::format("SELECT status FROM api_auth_tokens WHERE auth_token = '{}'", alreadyRetired)), "retired");
  EXPECT_EQ(value(fmt::format("SELECT status FROM api_auth_tokens WHERE auth_token = '{}'", accountLevel)), "active");
  // The entry of the retired token has to go, or lookups would still be answered from the cache.
  // The entry of the account-level token is left as it was.
  EXPECT_FALSE(cached(cache::KeyAuthToken(personal)));
  EXPECT_EQ(cached(cache::KeyAuthToken(accountLevel)), "cached");
}

TEST_F(Members, PermissionReads) {
  std::int32_t plain = insertUser("plain@example.com");
  // 263 is 256 + 7, and only the low eight bits come back, which gives 7. A user without extra
  // permissions and a user that does not exist both give 0.
  std::int32_t extended = insertUser("extended@example.com", true, true, "263");
  std::int32_t inactive = insertUser("inactive@example.com", false);
  EXPECT_EQ(store_->GetUserExtPerms(ctx_, nullptr, plain).value(), 0);
  EXPECT_EQ(store_->GetUserExtPerms(ctx_, nullptr, extended).value(), 7);
  EXPECT_EQ(store_->GetUserExtPerms(ctx_, nullptr, base_ + 999).value(), 0);

  // The roles are inserted before the links that select them by name. Role 'Extra 1' has a NULL
  // bitmask and the other 21 have 260, which is 256 + 4. The inactive user gets a real role, so an
  // empty answer for that user comes from the user's state and not from a missing link.
  exec(fmt::format("INSERT INTO roles (role_name, permission_bitmask) SELECT 'Extra ' || n, CASE WHEN n = 1 THEN NULL "
                   "ELSE 260 END FROM generate_series(1, 22) n; "
                   "INSERT INTO user_account_role SELECT {0}, {1}, role_id FROM roles WHERE role_name LIKE 'Extra %'; "
                   "INSERT INTO user_account_role VALUES ({2}, {1}, 1)",
                   plain, account_, inactive));
  auto perms = store_->GetUserAccountRolePerms(ctx_, nullptr, account_, plain);
  ASSERT_TRUE(perms) << perms.error().Text();
  // 22 links give 21 entries, because the read stops at that number without an error.
  EXPECT_EQ(perms->size(), 21u);
  // A NULL bitmask reads as 0 and 260 is cut to its low eight bits, 4. Either value is accepted
  // since the role that was left out is not fixed.
  for (auto p : *perms) EXPECT_TRUE(p == 0 || p == 4) << int(p);
  EXPECT_TRUE(store_->GetUserAccountRolePerms(ctx_, nullptr, account_, inactive).value().empty());
}

using Invites = Members;

TEST_F(Invites, ValidateInvites) {
  struct Case {
    Invite invite;
    const char* message;
  };
  // The arguments follow the order in which the faults are listed in the table below, so each case
  // sets one bad value among good ones.
  auto make = [](std::int32_t id, std::int32_t inviter, std::int32_t account, std::int32_t role, std::string name,
                 std::string email) {
    Invite v;
    v.InviteID = id;
    v.InviterID = inviter;
    v.AccountID = account;
    v.RoleID = role;
    v.RoleName = std::move(name);
    v.Email = std::move(email);
    return v;
  };
  // An inviter of 0 and an empty address both pass. A role may be given by name or by id, as the
  // last two cases show; saving is stricter and needs the name. The messages about ids end in a
  // space, which is part of the comparison.
  const Case cases[] = {
      {make(-1, 0, 1, 0, "Admin", ""), "invalid account invite ID: -1 "},
      {make(0, -1, 1, 0, "Admin", ""), "invalid account inviter ID: -1 "},
      {make(0, 0, -1, 0, "Admin", ""), "invalid invite account ID: -1 "},
      {make(0, 0, 1, -1, "Admin", ""), "invalid account invite role ID: -1 "},
      {make(0, 0, 1, 0, "", ""), "account invite must have a role"},
      {make(0, 0, 1, 0, "Admin", "nobody"), "invalid account invite email nobody"},
      {make(0, 0, 1, 0, "Admin", ""), ""},
      {make(0, 0, 1, 3, "", "Jo <jo@example.com>"), ""},
  };
  for (const auto& c : cases) {
    auto st = c.invite.Validate();
    if (*c.message == '\0') {
      EXPECT_TRUE(st) << st.error().Msg;
    } else {
      ASSERT_FALSE(st) << c.message;
      EXPECT_EQ(st.error().Msg, c.message);
    }
  }
}

TEST_F(Invites, RenewOrInsertByLetterCaseAndRole) {
  // The inviter is taken from the context and not from the invite, so saving needs a context that
  // carries a user. The plain ctx_ is refused for that reason.
  auto as = asUser(user_);
  Invite v;
  v.AccountID = account_;
  v.RoleName = "Normal";
  v.Email = "Guest@Example.com";
  EXPECT_EQ(store_->SaveInvite(ctx_, nullptr, v).error().Msg, "unable to get user id from context");

  auto first = store_->SaveInvite(as, nullptr, v);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_GT(first->InviteID, 0);
  EXPECT_EQ(first->InviterID, user_);
  EXPECT_EQ(first->RoleID, 2);
  EXPECT_EQ(first->RoleName, "Normal");
  EXPECT_EQ(first->Active, true);
  EXPECT_TRUE(first->InvitedOn.Valid);

  // Withdrawn, then the same address in other letters and the same role: the row comes back.
  exec(fmt::format("UPDATE invites SET active = false, invited_on = '2020-01-01' WHERE invite_id = {}", first->InviteID));
  std::int32_t renewer = insertUser("renewer@example.com");
  v.Email = "guest@example.com";
  auto renewed = store_->SaveInvite(asUser(renewer), nullptr, v);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(renewed->InviteID, first->InviteID);
  EXPECT_EQ(renewed->InviterID, renewer);
  EXPECT_EQ(renewed->Email, "guest@example.com");
  EXPECT_EQ(renewed->Active, true);
  // 1577836800 is 2020-01-01 00:00 UTC, the date set above. A renewal takes over the new inviter
  // and the new spelling of the address and makes the invite active again, but it keeps the
  // original date.
  EXPECT_EQ(renewed->InvitedOn.Value, 1577836800);

  // Another role inserts a second open invite.
  v.RoleName = "Read Only";
  auto second = store_->SaveInvite(as, nullptr, v);
  ASSERT_TRUE(second);
  // The role is part of what identifies an invite, so the same address with another role is a new
  // row and not a renewal.
  EXPECT_NE(second->InviteID, first->InviteID);
  auto open = store_->GetInvites(ctx_, nullptr, account_);
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(open->size(), 2u);

  // An answered invite is neither listed nor renewed.
  exec(fmt::format("UPDATE invites SET accepted_on = now() WHERE invite_id = {}", second->InviteID));
  EXPECT_EQ(store_->GetInvites(ctx_, nullptr, account_)->size(), 1u);
  auto third = store_->SaveInvite(as, nullptr, v);
  ASSERT_TRUE(third);
  EXPECT_NE(third->InviteID, second->InviteID);

  // A role id without a name is no role.
  Invite byID;
  byID.AccountID = account_;
  byID.RoleID = 1;
  byID.Email = "x@example.com";
  // Validation lets an id without a name pass, but saving looks the role up by its name. The empty
  // name is what leaves the message ending in a space.
  EXPECT_EQ(store_->SaveInvite(as, nullptr, byID).error().Msg, "account invite role not found ");

  // An invite without an address is stored with an empty string and is not refused.
  Invite empty;
  empty.AccountID = account_;
  empty.RoleName = "Admin";
  auto stored = store_->SaveInvite(as, nullptr, empty);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Email, "");
}

TEST_F(Invites, WithdrawCountsEveryRoleOfTheAddress) {
  auto as = asUser(user_);
  Invite v;
  v.AccountID = account_;
  v.Email = "guest@example.com";
  for (const char* role : {"Admin", "Normal"}) {
    v.RoleName = role;
    ASSERT_TRUE(store_->SaveInvite(as, nullptr, v));
  }
  Invite gone;
  gone.AccountID = account_;
  // No role is set, and the letters differ in case from the stored address. Both stored invites
  // are still withdrawn, so only account and address decide.
  gone.Email = "GUEST@example.com";
  Invite none;
  none.AccountID = account_;
  none.Email = "nobody@example.com";
  EXPECT_EQ(store_->DeleteInvites(ctx_, nullptr, std::vector<Invite>{gone}).value(), 2);
  EXPECT_EQ(store_->DeleteInvites(ctx_, nullptr, std::vector<Invite>{none}).value(), 0);
  EXPECT_TRUE(store_->GetInvites(ctx_, nullptr, account_)->empty());
  // The two rows are still in the table after the withdrawal; it only takes them out of the open
  // list.
  EXPECT_EQ(number("SELECT count(*) FROM invites"), 2);

  Invite first;
  first.AccountID = account_;
  first.RoleName = "Admin";
  first.Email = "a@example.com";
  Invite bad = first;
  bad.RoleName = "Nope";
  // The null entry is skipped and the list goes on to the unknown role, whose error is the answer
  // for the whole call.
  const Invite* list[] = {&first, nullptr, &bad};
  auto saved = store_->SaveInvites(as, nullptr, list);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Msg, "account invite role not found Nope");
}

// A list is stored and answered as saving its invites one after another stores and answers them:
// renewals across letter case, an identity listed twice, an answered invite, an empty address, and
// a refused invite after which nothing is written.
TEST_F(Invites, AListIsSavedAsOneInviteAfterAnother) {
  auto as = asUser(user_);
  // The second account gets the same starting rows, so that saving the list at once in one account
  // can be compared with saving it invite by invite in the other.
  const std::int32_t other = insertAccount("members-one-by-one");
  for (std::int32_t account : {account_, other}) {
    // The first row is withdrawn but unanswered, so it can be renewed. The second has been
    // accepted, so an invite for the same address and role has to become a new row.
    exec(fmt::format("INSERT INTO invites (inviter_id, account_id, role, email, invited_on, active, accepted_on) "
                     "VALUES (0, {0}, 2, 'Old@Example.com', '2020-01-01', false, NULL), "
                     "(0, {0}, 2, 'answered@example.com', '2020-01-01', true, '2020-02-01')",
                     account));
  }
  auto listOf = [](std::int32_t account) {
    std::vector<Invite> list;
    // The first invite renews the withdrawn row and the second inserts. The third renews the
    // second's row, as only the letter case differs. The fourth inserts because the older invite
    // was answered, the fifth because the role differs, and the sixth has an empty address.
    for (auto [email, role] : {std::pair{"old@example.com", "Normal"}, {"new@example.com", "Admin"},
                               {"NEW@example.com", "Admin"}, {"answered@example.com", "Normal"},
                               {"new@example.com", "Normal"}, {"", "Admin"}}) {
      Invite v;
      v.AccountID = account;
      v.Email = email;
      v.RoleName = role;
      list.push_back(v);
    }
    return list;
  };
  auto shown = [](const Invite& v) {
    // Row ids differ between the accounts and current times differ between calls, so ids are left
    // out and the date is reduced to "kept", "now" or "-".
    return fmt::format("{} {} {} {} {} {}", v.Email, v.RoleID, v.RoleName, v.InviterID, v.Active.value_or(false),
                       v.InvitedOn.Value == 1577836800 ? "kept" : v.InvitedOn.Valid ? "now" : "-");
  };
  auto stored = [&](std::int32_t account) {
    // Ordering by invite_id lists the rows in the order they were inserted. The date becomes true
    // or false, which makes the text equal for both accounts.
    return value(fmt::format("SELECT string_agg(concat_ws(' ', email, role, inviter_id, active, accepted_on IS NULL, "
                             "invited_on = '2020-01-01'), ', ' ORDER BY invite_id) FROM invites WHERE account_id = {}",
                             account));
  };

  const auto atOnce = listOf(account_);
  std::vector<const Invite*> pointers;
  // The pointers refer to elements of atOnce, which is const and outlives the call, so they stay
  // valid.
  for (const auto& v : atOnce) pointers.push_back(&v);
  auto saved = store_->SaveInvites(as, nullptr, pointers);
  ASSERT_TRUE(saved) << saved.error().Text();
  std::vector<std::string> answered;
  for (const auto& v : listOf(other)) {
    auto one = store_->SaveInvite(as, nullptr, v);
    ASSERT_TRUE(one) << one.error().Text();
    answered.push_back(shown(*one));
  }
  ASSERT_EQ(saved->size(), answered.size());
  for (std::size_t i = 0; i < answered.size(); ++i) EXPECT_EQ(shown((*saved)[i]), answered[i]) << i;
  // The second and third invites differ only in letter case, so within one call they have to end
  // as the same row.
  EXPECT_EQ((*saved)[1].InviteID, (*saved)[2].InviteID);
  EXPECT_EQ(stored(account_), stored(other));
  EXPECT_EQ(stored(account_),
            fmt::format("old@example.com 2 {0} t t t, answered@example.com 2 0 t f t, NEW@example.com 1 {0} t t f, "
                        "answered@example.com 2 {0} t t f, new@example.com 2 {0} t t f,  1 {0} t t f",
                        user_));

  Invite ok;
  ok.AccountID = account_;
  ok.RoleName = "Normal";
  ok.Email = "ok@example.com";
  Invite unknown = ok;
  unknown.RoleName = "Nope";
  Invite later = ok;
  later.Email = "later@example.com";
  Invite refused = ok;
  refused.Email = "not an address";
  // The invite in front of the unknown role is saved and stays. The unknown role then ends the
  // list, so the malformed address behind it is not what gets reported.
  const Invite* withUnknown[] = {&ok, &unknown, &refused, &later};
  EXPECT_EQ(store_->SaveInvites(as, nullptr, withUnknown).error().Msg, "account invite role not found Nope");
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM invites WHERE account_id = {} AND email = 'ok@example.com'",
                               account_)),
            1);
  const Invite* withRefused[] = {&later, &refused, &unknown};
  EXPECT_EQ(store_->SaveInvites(as, nullptr, withRefused).error().Msg, "invalid account invite email not an address");
  // Eight rows are the six from before plus ok and later, each the first entry of its list and
  // saved before the fault.
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM invites WHERE account_id = {}", account_)), 8);

  // Each listed invite withdraws every invite of its address, and counts them, as its own
  // statement would: an address listed twice counts twice.
  Invite gone;
  gone.AccountID = account_;
  gone.Email = "NEW@example.com";
  Invite again = gone;
  again.Email = "new@example.com";
  Invite none = gone;
  none.Email = "nobody@example.com";
  // Two rows match the address in either spelling, one with role 1 and one with role 2. The three
  // entries therefore count 2, 2 and 0, which makes 4 although only two rows changed.
  EXPECT_EQ(store_->DeleteInvites(ctx_, nullptr, std::vector<Invite>{gone, again, none}).value(), 4);
  // An empty list is a success with a count of 0.
  EXPECT_EQ(store_->DeleteInvites(ctx_, nullptr, std::vector<Invite>{}).value(), 0);
}

}  // namespace
}  // namespace dravik::account::db::testing
