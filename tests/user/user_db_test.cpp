/*
 * Runs the user store against a real database and checks who may see a user, what is cached and
 * when, and how roles, contact methods and deactivation come out. Each test inserts its rows with
 * the helpers of the shared fixture, builds a store on the fixture's connection and compares
 * results, error codes and stored values. The cache handed to the store sets the path under test:
 * none means plain database reads, memcached gives a real round trip, and the in-memory map lets a
 * test count writes, look at entries and force failures. Visibility depends on the user and
 * account ids in the request context, so tests that read a user build that context first.
 */
#include <set>

#include <gtest/gtest.h>

#include "cache/keys.h"
#include "store_fixture.h"
#include "user/db/user_db.h"

namespace dravik::user::db {
namespace {

using testing_store::CallerContext;
using testing_store::MapCache;

class UserDBTest : public testing_store::StoreTest {
 protected:
  // Without an argument the store has no cache and every read goes to the database. Each call
  // makes a new store, so what two stores share is the connection and whichever cache they are
  // both given.
  std::shared_ptr<UserDB> Store(std::shared_ptr<cache::MemcacheClient> cache = nullptr) {
    return NewUserDB(conn_, std::move(cache), nullptr);
  }
};

TEST_F(UserDBTest, ConstructorNeedsAnSQLHandle) {
  // A missing database handle yields a null store, while a missing cache is a supported setup that
  // most visibility and role checks here rely on.
  EXPECT_EQ(NewUserDB(nullptr, std::make_shared<MapCache>(), nullptr), nullptr);
  EXPECT_NE(NewUserDB(conn_, nullptr, nullptr), nullptr);
}

// Read from the database, a user is visible to itself and to callers of an account it has a role
// in, whatever that account's status.
TEST_F(UserDBTest, VisibilityThroughTheDatabase) {
  auto account = AddAccount("acme");
  auto closed = AddAccount("closed", "inactive");
  auto other = AddAccount("other");
  auto caller = AddUser("Cal", "cal@example.com");
  auto member = AddUser("Mem", "mem@example.com");
  auto outsider = AddUser("Out", "out@example.com");
  Link(caller, account);
  Link(member, account);
  Link(member, closed);
  Link(outsider, other);
  auto store = Store();

  // The caller has no role in the closed account, yet sees the member through it: what counts is
  // the account id in the context and the wanted user's link to it. Account 0 makes CallerContext
  // leave the account out altogether. Id 999 cannot exist, because the fixture starts the user
  // sequence at a million or more.
  struct Case {
    std::string name;
    std::int32_t caller, account, wanted;
    bool visible;
  } cases[] = {
      {"self", caller, account, caller, true},
      {"member of the current account", caller, account, member, true},
      {"member of an inactive current account", caller, closed, member, true},
      {"user of another account", caller, account, outsider, false},
      {"no current account sees only itself", caller, 0, member, false},
      {"no current account, self", caller, 0, caller, true},
      {"no such user", caller, account, 999, false},
  };
  for (const auto& c : cases) {
    auto user = store->GetUserByID(CallerContext(c.caller, c.account), nullptr, c.wanted);
    if (c.visible) {
      ASSERT_TRUE(user.has_value()) << c.name << ": " << user.error().Text();
      EXPECT_EQ(user->UserID, c.wanted) << c.name;
    } else {
      ASSERT_FALSE(user.has_value()) << c.name;
      // A hidden user and one that does not exist give the same error, so a caller cannot tell
      // them apart.
      EXPECT_EQ(user.error().CodeName, "NotFound") << c.name;
      EXPECT_EQ(user.error().Msg, "user not found") << c.name;
    }
  }

  // A context without a user id is refused outright, before it matters whether the wanted user
  // exists.
  auto noCaller = store->GetUserByID(request::Context(), nullptr, caller);
  ASSERT_FALSE(noCaller.has_value());
  EXPECT_EQ(noCaller.error().CodeName, "Forbidden");
}

// A cached record is judged by the accounts it names, so a user that shares only an access grant
// with the caller's account is found while it is cached and not otherwise.
TEST_F(UserDBTest, VisibilityThroughTheCache) {
  auto mine = AddAccount("mine");
  auto granting = AddAccount("granting");
  auto unrelated = AddAccount("unrelated");
  auto caller = AddUser("Cal", "cal@example.com");
  auto granted = AddUser("Gra", "gra@example.com");
  auto stranger = AddUser("Str", "str@example.com");
  Link(caller, mine);
  Link(granted, granting);
  Link(stranger, unrelated);
  // The granted user has a role only in the granting account, and that account opens itself to the
  // caller's. Nothing links the stranger to the caller's account.
  Grant(granting, mine);
  auto store = Store(Memcached());
  auto asCaller = CallerContext(caller, mine);

  // Nothing is cached yet, so the database decides, and there the grant alone does not make the
  // user visible.
  auto before = store->GetUserByID(asCaller, nullptr, granted);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().CodeName, "NotFound");

  // The users read themselves, which caches their records.
  ASSERT_TRUE(store->GetUserByID(CallerContext(granted, granting), nullptr, granted).has_value());
  ASSERT_TRUE(store->GetUserByID(CallerContext(stranger, unrelated), nullptr, stranger).has_value());

  auto cached = store->GetUserByID(asCaller, nullptr, granted);
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  EXPECT_EQ(cached->Firstname, "Gra");
  ASSERT_TRUE(cached->Roles.has_value());
  // The record lists, under the granting account, the accounts that may reach it. The caller's
  // account is in that list, which is why the cached read succeeds.
  EXPECT_EQ(cached->Roles->at(granting).AuthAccessFrom, std::vector<std::int32_t>{mine});

  // The stranger's record is cached as well, so this refusal comes from judging a record that
  // names no account of the caller.
  auto hidden = store->GetUserByID(asCaller, nullptr, stranger);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().Msg, "user not found");

  // The entry is the record's JSON as the codec writes it.
  auto entry = memcached_->Get(request::Context(), cache::KeyUser(granted));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Value, *EncodeUserRecord(*cached));
}

TEST_F(UserDBTest, ReadWritesTheCacheRecordForAnHour) {
  auto account = AddAccount("acme");
  // The keys are out of order and one value holds "<", to show below that the cached text has
  // sorted keys and writes that character as an escape.
  auto user = AddUser("Ann", "ann@example.com", R"({"b":{"y":1,"x":"<"},"a":[1,2]})");
  Link(user, account, 1);
  auto partner = AddAccount("partner");
  Grant(partner, account, "implicit");
  auto cache = std::make_shared<MapCache>();
  auto store = Store(cache);

  auto got = store->GetUserByID(CallerContext(user, account), nullptr, user);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // This refers to an element inside the map, so it must not be used after the clear further down.
  const auto& item = cache->items.at(cache::KeyUser(user));
  EXPECT_EQ(item.Expiration, 3600);
  EXPECT_EQ(item.Flags, 0u);
  auto decoded = DecodeUserRecord(item.Value);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Email, "ann@example.com");
  // The cached record carries the password column too; "hash" is what AddUser stores there.
  EXPECT_EQ(decoded->Password, "hash");
  EXPECT_EQ(decoded->Active, 1);
  EXPECT_EQ(decoded->IsAccountUser, 0);
  // The partner account is open to the user's account by an implicit grant, and so appears here
  // without any role link.
  EXPECT_EQ(decoded->AuthorizedAccts, (AuthorizedAccounts{{partner, 1}}));
  EXPECT_NE(item.Value.find(R"("preferences":{"a":[1,2],"b":{"x":"\u003c","y":1}})"), std::string::npos)
      << item.Value;
  // Role 1 carries the permission bits 4, 2 and 1, together 7.
  EXPECT_EQ(decoded->Roles->at(account).Roles.at(0).Permissions, 7u);

  // A hit with roles writes nothing.
  ASSERT_TRUE(store->GetUserByID(CallerContext(user, account), nullptr, user).has_value());
  // The count is still the one from the first read.
  EXPECT_EQ(cache->sets, 1);

  // A failed write is only logged.
  cache->items.clear();
  // The map was emptied first so that the read has to go to the database and try a write, which
  // now fails.
  cache->failSet = true;
  EXPECT_TRUE(store->GetUserByID(CallerContext(user, account), nullptr, user).has_value());
}

// Without role links the record's role maps are empty and left out of the JSON, so every read
// from the cache loads the roles again and writes the entry again.
TEST_F(UserDBTest, UserWithoutRolesIsRecachedOnEveryRead) {
  auto user = AddUser("Solo", "solo@example.com");
  auto cache = std::make_shared<MapCache>();
  auto store = Store(cache);
  // The first read misses and stores the entry. The second and third find it, but without roles,
  // and store it again, so the count follows the loop variable.
  for (int i = 1; i <= 3; ++i) {
    auto got = store->GetUserByID(CallerContext(user, 0), nullptr, user);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(cache->sets, i);
  }
}

TEST_F(UserDBTest, UndecodableCacheEntry) {
  auto user = AddUser("Ann", "ann@example.com");
  // Calling Memcached() also sets memcached_, which the direct Set and Get below use, so the store
  // has to be built first.
  auto store = Store(Memcached());
  auto ctx = CallerContext(user, 0);
  ASSERT_TRUE(memcached_->Set(ctx, {.Key = cache::KeyUser(user), .Value = "not json"}).has_value());

  auto got = store->GetUserByID(ctx, nullptr, user);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Firstname, "Ann");
  auto entry = memcached_->Get(ctx, cache::KeyUser(user));
  ASSERT_TRUE(entry.has_value());
  // The unreadable text has been replaced by a proper record, so the next read can use the cache
  // again.
  EXPECT_TRUE(DecodeUserRecord(entry->Value).has_value());

  // When the bad entry cannot be deleted, the read fails with the cache's error.
  auto broken = std::make_shared<MapCache>();
  // The entry is cut off after the key, so it fails to decode, and failDelete then makes its
  // removal fail.
  broken->items[cache::KeyUser(user)] = {.Key = cache::KeyUser(user), .Value = "{\"user_id\":"};
  broken->failDelete = true;
  auto failed = Store(broken)->GetUserByID(ctx, nullptr, user);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().CodeName, "Cache");
}

TEST_F(UserDBTest, UndecodablePreferencesInTheDatabase) {
  // "[1]" is valid JSON, but preferences have to be an object. The error quotes the stored text.
  auto user = AddUser("Ann", "ann@example.com", "[1]");
  auto got = Store()->GetUserByID(CallerContext(user, 0), nullptr, user);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().CodeName, "InvalidValue");
  EXPECT_EQ(got.error().Msg, "invalid user preferences data [1]");
}

TEST_F(UserDBTest, RolesByAccount) {
  auto a = AddAccount("a");
  auto b = AddAccount("b");
  auto gone = AddAccount("gone", "inactive");
  auto user = AddUser("Ann", "ann@example.com");
  // Account a gets two roles and must come back as one entry holding both. The link to the
  // inactive account is left out, which makes two accounts in all.
  Link(user, a, 1);
  Link(user, a, 3);
  Link(user, b, 2);
  Link(user, gone, 1);
  auto partner = AddAccount("partner");
  Grant(partner, a, "implicit");  // a's users reach partner without a role there
  Grant(a, b);                    // b reaches a explicitly

  auto roles = Store()->GetUserRoles(request::Context(), nullptr, user);
  ASSERT_TRUE(roles.has_value()) << roles.error().Text();
  ASSERT_EQ(roles->Roles.size(), 2u);
  const auto& first = roles->Roles.at(a);
  EXPECT_EQ(first.AccountName, "a");
  ASSERT_EQ(first.Roles.size(), 2u);
  // Collected into a set because the order of the roles within an account is not fixed.
  std::set<std::int32_t> ids{first.Roles[0].RoleID, first.Roles[1].RoleID};
  EXPECT_EQ(ids, (std::set<std::int32_t>{1, 3}));
  // Each grant is seen from both ends: b may enter a, so b stands in a's "from" list and a in b's
  // "to" list.
  EXPECT_EQ(first.AuthAccessFrom, std::vector<std::int32_t>{b});
  EXPECT_EQ(first.AuthAccessTo, std::vector<std::int32_t>{partner});
  EXPECT_EQ(roles->Roles.at(b).AuthAccessTo, std::vector<std::int32_t>{a});
  // Only the implicit grant counts here; the explicit one from a to b does not show up.
  EXPECT_EQ(roles->Authorized, (AuthorizedAccounts{{partner, 1}}));

  // An unknown user is not an error but gives two empty maps. 424242 lies below the range of ids
  // the fixture hands out.
  auto none = Store()->GetUserRoles(request::Context(), nullptr, 424242);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Roles.empty());
  EXPECT_TRUE(none->Authorized.empty());
}

TEST_F(UserDBTest, RolesBeyondTheDefaultPageAreCut) {
  auto user = AddUser("Ann", "ann@example.com");
  // Of 23 accounts with one role each, 21 come back and two are dropped without an error.
  for (int i = 0; i < 23; ++i) Link(user, AddAccount("acct" + std::to_string(i)));
  auto roles = Store()->GetUserRoles(request::Context(), nullptr, user);
  ASSERT_TRUE(roles.has_value());
  EXPECT_EQ(roles->Roles.size(), 21u);
}

TEST_F(UserDBTest, ContactInfoHoldsRowsAndExternalServices) {
  auto user = AddUser("Ann", "ann@example.com");
  // The INSERT names no columns, so the values follow the table's order: user, method, contact,
  // who changed it last and when.
  Side(fmt::format("INSERT INTO user_contact_info VALUES ({0}, 'sms', '+100', {0}, now())", user));
  Side(fmt::format("INSERT INTO user_external_services VALUES ({}, 'victorops', 'ann-vo', now())", user));
  auto info = Store()->GetUserContactInfo(request::Context(), nullptr, user);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ((*info)[0].ContactMethod, "sms");
  EXPECT_EQ((*info)[0].ContactInfo, "+100");
  // External services are appended after the ordinary contact rows. Their row has no column for
  // who changed it, so the user's own id stands in, as the last check shows.
  EXPECT_EQ((*info)[1].ContactMethod, "victorops");
  EXPECT_EQ((*info)[1].ContactInfo, "ann-vo");
  EXPECT_EQ((*info)[1].LastModifiedBy, user);

  auto none = Store()->GetUserContactInfo(request::Context(), nullptr, 424242);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A page's contact reads sent together give each user what the single read gives, in order,
// with the single read's page of 21 rows.
TEST_F(UserDBTest, ContactInfoOfAPageIsEachUsersOwn) {
  auto ann = AddUser("Ann", "ann@example.com");
  auto bob = AddUser("Bob", "bob@example.com");
  Side(fmt::format("INSERT INTO user_contact_info VALUES ({0}, 'sms', '+100', {0}, now())", ann));
  Side(fmt::format("INSERT INTO user_external_services VALUES ({}, 'victorops', 'ann-vo', now())", ann));
  for (int i = 0; i < 25; ++i) {
    Side(fmt::format("INSERT INTO user_contact_info VALUES ({0}, 'm{1}', 'v{1}', {0}, now())", bob, i));
  }
  // The result matches this list by position: bob, asked for twice, gets his full page both times,
  // and the unknown id gets an empty list instead of being skipped.
  const std::vector<std::int32_t> ids{bob, 424242, ann, bob};
  auto page = Store()->GetUsersContactInfo(request::Context(), ids);
  ASSERT_EQ(page.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    auto alone = Store()->GetUserContactInfo(request::Context(), nullptr, ids[i]);
    ASSERT_TRUE(alone.has_value() && page[i].has_value());
    ASSERT_EQ(page[i]->size(), alone->size());
    for (std::size_t k = 0; k < alone->size(); ++k) {
      EXPECT_EQ((*page[i])[k].UserID, (*alone)[k].UserID);
      EXPECT_EQ((*page[i])[k].ContactMethod, (*alone)[k].ContactMethod);
      EXPECT_EQ((*page[i])[k].ContactInfo, (*alone)[k].ContactInfo);
      EXPECT_EQ((*page[i])[k].LastModifiedBy, (*alone)[k].LastModifiedBy);
      EXPECT_EQ((*page[i])[k].LastModifiedOn, (*alone)[k].LastModifiedOn);
    }
  }
  // Bob's 25 rows are cut to 21. Ann's two are one contact row and one external service.
  EXPECT_EQ(page[0]->size(), 21u);
  EXPECT_EQ(page[2]->size(), 2u);
  EXPECT_TRUE(Store()->GetUsersContactInfo(request::Context(), {}).empty());
}

TEST_F(UserDBTest, Deactivate) {
  auto user = AddUser("Ann", "ann@example.com");
  auto cache = std::make_shared<MapCache>();
  auto store = Store(cache);
  // This read puts the record in the cache, so that its removal by the deactivation can be seen.
  ASSERT_TRUE(store->GetUserByID(CallerContext(user, 0), nullptr, user).has_value());
  ASSERT_TRUE(cache->items.contains(cache::KeyUser(user)));

  // The context names no caller: deactivating does not ask who may see the user. The result is the
  // number of rows changed, 1 here and 0 for an unknown id.
  auto changed = store->DeactivateUser(request::Context(), nullptr, user);
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(Side(fmt::format("SELECT active FROM users WHERE user_id = {}", user)), "f");
  EXPECT_FALSE(cache->items.contains(cache::KeyUser(user)));
  EXPECT_EQ(*store->DeactivateUser(request::Context(), nullptr, 424242), 0);

  // A failure of the database is the database's, not a refused statement.
  Side("UPDATE users SET active = true");
  Side("ALTER TABLE users ADD CONSTRAINT stay_active CHECK (active)");
  auto failed = store->DeactivateUser(request::Context(), nullptr, user);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().CodeName, "Database");
  EXPECT_EQ(failed.error().Status, 500);
}

}  // namespace
}  // namespace dravik::user::db
