// The authentication store against the real PostgreSQL and memcached: token lookups from the
// database and from the cache record, refusals, application names, permission bits, shared
// objects and the bulk load.
#include <gtest/gtest.h>

#include "auth/db/auth_db.h"
#include "auth/db/token_record.h"
#include "pg_fixture.h"

namespace dravik::auth::db {
namespace {

// Works on the store directly, without a server. Tests change rows through SQL and records through
// the cache client behind the store's back, then look at which of the two its answer came from.
class StoreTest : public ::testing::Test, public testing::PGFixture {
 protected:
  void SetUp() override {
    Start();
    store = NewAuthDB(sql, nullptr, cache);
    ASSERT_TRUE(store);
  }
  void TearDown() override { Stop(); }

  // Reads the record under the store's own key without going through the store, so looking does
  // not write anything. A failed read and a missing entry both give nullopt.
  std::optional<std::string> cached(const std::string& token) {
    auto item = cache->Get(ctx, TokenRecordKey(token));
    if (!item) return std::nullopt;
    return item->Value;
  }
  std::int64_t count(const std::string& sqlText) {
    auto row = sql->QueryRowContext(ctx, sqlText);
    // No count can be -1, so a failed scan cannot pass for a result.
    std::int64_t n = -1;
    EXPECT_TRUE(row->Scan(&n));
    return n;
  }

  request::Context ctx;
  std::shared_ptr<AuthDB> store;
};

// The SQL handle is required, while the second argument may be null, as it is in SetUp().
TEST_F(StoreTest, NoStoreWithoutSQLHandle) { EXPECT_FALSE(NewAuthDB(nullptr, nullptr, cache)); }

TEST_F(StoreTest, TokenFromTheDatabaseIsCachedAndThenServedFromTheCache) {
  auto token = store->GetAuthToken(ctx, personal);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->AuthTokenID, 1);
  EXPECT_EQ(token->AccountID, 10);
  EXPECT_EQ(token->UserID, 44);
  EXPECT_EQ(token->Role, (Role{2, "Normal", 6, std::nullopt}));
  EXPECT_EQ(token->Salt, "salt44");
  EXPECT_EQ(token->Apps, (std::map<std::string, std::string>{{"known", "allow"}}));
  EXPECT_EQ(token->Version, AuthTokenVersion);
  // The short form holds account, user, token id and permission bits, the last taken from the
  // role. Its final field stays empty for a token; a lookup by user id puts the password hash
  // there.
  EXPECT_EQ(token->AuthData(), (AuthData{10, 44, 1, 6, ""}));

  auto record = cached(personal);
  ASSERT_TRUE(record);
  // The record has to be exactly the store's encoding of the token just returned, so that decoding
  // it later yields an equal token.
  EXPECT_EQ(*record, EncodeTokenRecord(*token, AuthStoreForm));

  // Served from the record: the row is no longer looked at.
  sql->ExecContext(ctx, "UPDATE api_auth_tokens SET status = 'retired' WHERE auth_token_id = 1");
  auto again = store->GetAuthToken(ctx, personal);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *token);
}

// A record is used only if it decodes, has the current version and holds a role. Any other is
// treated like a miss: the database answers and the record is replaced.
TEST_F(StoreTest, StaleOrIncompleteRecordsArePassedOverAndWrittenAnew) {
  // The first record is complete but of version 3, the second is of version 4 and lacks the role,
  // the third is cut off. The first also claims permission 7, so getting 6 proves that the
  // database was asked.
  for (std::string stale : {R"({"auth_token_id":1,"user_id":44,"role_id":2,"role":{"role_id":2,"permission_bitmask":7},"_VERSION":3})",
                            R"({"auth_token_id":1,"user_id":44,"role_id":2,"_VERSION":4})", "{broken"}) {
    // Set anew in each round, because the lookup of the round before left a valid record under
    // this key.
    ASSERT_TRUE(cache->Set(ctx, cache::Item{TokenRecordKey(personal), stale, 0, 60, 0}));
    auto token = store->GetAuthToken(ctx, personal);
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ(token->Role->Permissions, 6u) << stale;
    auto rewritten = DecodeTokenRecord(*cached(personal));
    EXPECT_EQ(rewritten.Record.Version, 4u);
    EXPECT_TRUE(ValidTokenRecord(rewritten.Record));
  }
}

TEST_F(StoreTest, Refusals) {
  struct Case {
    std::string token;
    std::string message;
  };
  // Retired, suspended, unknown and malformed tokens share one message, so the answer does not
  // tell which it was. Text that is no uuid also ends in this 401 and not in a database error.
  // Only a token that does exist gets the more exact message about its user.
  const Case cases[] = {
      {retired, "invalid authentication token"},
      {suspended, "invalid authentication token"},
      {toolkit::NewUUID(), "invalid authentication token"},
      {"not-a-uuid", "invalid authentication token"},
      {inactiveUser, "user not active"},
      {unconfirmed, "user not confirmed"},
  };
  for (const auto& c : cases) {
    auto got = store->GetAuthToken(ctx, c.token);
    ASSERT_FALSE(got) << c.token;
    EXPECT_EQ(got.error().Msg, c.message);
    EXPECT_EQ(got.error().Status, 401);
  }
  // The state of the user is checked for personal tokens but not for account tokens. The bulk load
  // is stricter and leaves this same token out.
  auto account = store->GetAuthToken(ctx, accountToken);
  ASSERT_TRUE(account) << "an account token of an inactive user passes: " << account.error().Text();
  EXPECT_EQ(account->Role->Permissions, 7u);
}

// The lookup itself succeeds and leaves the refusal to the caller, who sees no permission bits. A
// record is written, but it does not count as valid without a role, so the next lookup goes to the
// database again and notices a role given in the meantime.
TEST_F(StoreTest, TokenWithoutRoleIsNeverServedFromTheCache) {
  auto token = store->GetAuthToken(ctx, noRole);
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->Role);
  EXPECT_EQ(token->AuthData().Perm, 0u);
  EXPECT_FALSE(ValidTokenRecord(DecodeTokenRecord(*cached(noRole)).Record));
}

TEST_F(StoreTest, ApplicationNamesAreCappedAndRecordedOnce) {
  // Adds app00 to app20, which with the fixture's "known" makes 22 rows, one more than the store
  // reads for a token.
  for (int i = 0; i < 21; ++i)
    sql->ExecContext(ctx, "INSERT INTO api_applications (auth_token_id, app_name) VALUES (1, $1)",
                     fmt::format("app{:02}", i));
  auto apps = store->GetApplications(ctx, 1);
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->size(), 21u);
  auto token = store->GetAuthToken(ctx, personal);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Apps.size(), 21u);
  // Which of the 22 names falls to the cap is not fixed, so the test searches for it: first
  // "known", then the numbered ones until one is absent.
  std::string missing;
  for (const auto& name : {std::string("known")})
    if (!token->Apps.contains(name)) missing = name;
  for (int i = 0; i < 21 && missing.empty(); ++i)
    if (!token->Apps.contains(fmt::format("app{:02}", i))) missing = fmt::format("app{:02}", i);
  ASSERT_FALSE(missing.empty());

  // The name is in the table but was cut from the record. Adding it must leave the 22 rows as they
  // are and still put the name in the cached record.
  store->AddApplication(ctx, 1, personal, Application{missing});
  EXPECT_EQ(count("SELECT count(*) FROM api_applications WHERE auth_token_id = 1"), 22);
  EXPECT_TRUE(DecodeTokenRecord(*cached(personal)).Record.Apps.contains(missing));

  // Adding the same new name twice must neither fail on nor repeat the row of the first call.
  store->AddApplication(ctx, 1, personal, Application{"brand new"});
  store->AddApplication(ctx, 1, personal, Application{"brand new"});
  EXPECT_EQ(count("SELECT count(*) FROM api_applications WHERE app_name = 'brand new'"), 1);
  EXPECT_TRUE(DecodeTokenRecord(*cached(personal)).Record.Apps.contains("brand new"));
}

TEST_F(StoreTest, PermissionBitsOfUsersByIDAndByExternalLogin) {
  // The user's own bits are now 2 and the role is number 3. The result of 6 below is both joined,
  // so the role contributes bit 4.
  db->Exec("UPDATE users SET extended_permissions = 2 WHERE user_id = 44; "
           "UPDATE user_account_role SET role_id = 3 WHERE user_id = 44");
  auto byID = store->GetAuthDataFromUserID(ctx, 44, 10);
  ASSERT_TRUE(byID) << byID.error().Text();
  EXPECT_EQ(*byID, (AuthData{10, 44, 0, 6, "hash44"}));
  // The same person found by the provider's id gets the same bits, but the password hash stays
  // empty.
  auto external = store->GetAuthDataFromExternalID(ctx, "jo@example.test", "oauth2", 10);
  ASSERT_TRUE(external) << external.error().Text();
  EXPECT_EQ(*external, (AuthData{10, 44, 0, 6, ""}));
  // In account 0 the user has no role, so just the extended bit 2 is left. A user with neither
  // role nor extended bits gets 0 as a normal answer and not an error; the caller has to refuse
  // it.
  EXPECT_EQ(store->GetAuthDataFromUserID(ctx, 44, 0)->Perm, 2u);
  EXPECT_EQ(store->GetAuthDataFromUserID(ctx, 46, 99)->Perm, 0u);

  EXPECT_EQ(store->GetAuthDataFromUserID(ctx, 45, 10).error().Msg, "user auth not found");
  // The provider type is part of the lookup: the same remote id under "saml" is a different login.
  EXPECT_EQ(store->GetAuthDataFromExternalID(ctx, "jo@example.test", "saml", 10).error().Msg,
            "external user login not found");
  auto tokens = store->GetExternalTokens(ctx, "jo@example.test");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->RefreshToken, "ref44");
  EXPECT_EQ(store->GetExternalTokens(ctx, "jo-saml").error().Status, 404);
}

TEST_F(StoreTest, SharedObjectsByUUID) {
  const std::string graph = toolkit::NewUUID(), dash = toolkit::NewUUID(), inactive = toolkit::NewUUID(),
                    empty = toolkit::NewUUID();
  // One dashboard is usable, one is switched off and one has NULL for its document, to tell the
  // three outcomes apart.
  db->Exec("INSERT INTO saved_graphs (graphid, json, account_id) VALUES ('" + graph + "', '{\"access_keys\":{}}', 10);"
           "INSERT INTO dashboards (dashboard_uuid, options, account_id, active) VALUES ('" + dash + "', '{}', 10, true),"
           " ('" + inactive + "', '{}', 10, false), ('" + empty + "', NULL, 10, true);");
  auto g = store->GetGraphByUUID(ctx, nullptr, graph);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->AccountID, 10);
  EXPECT_EQ(g->JSON, "{\"access_keys\":{}}");
  EXPECT_TRUE(store->GetDashboardByUUID(ctx, nullptr, dash));
  // A dashboard that is switched off is reported exactly like one that does not exist.
  EXPECT_EQ(store->GetDashboardByUUID(ctx, nullptr, inactive).error().Msg, "dashboard not found");
  // A row without a document does exist, so it is a server error, 500, and not a "not found".
  auto nullDoc = store->GetDashboardByUUID(ctx, nullptr, empty);
  EXPECT_EQ(nullDoc.error().Msg, "unable to scan dashboard row");
  EXPECT_EQ(nullDoc.error().Status, 500);
  // Malformed text gets a message of its own. A well-formed uuid that belongs to a graph is simply
  // not found, since each kind is looked up in its own table.
  EXPECT_EQ(store->GetWorksheetByUUID(ctx, nullptr, "nope").error().Msg, "invalid worksheet UUID");
  EXPECT_EQ(store->GetWorksheetByUUID(ctx, nullptr, graph).error().Msg, "worksheet not found");
}

TEST_F(StoreTest, BulkLoadTakesTokensOfActiveConfirmedUsers) {
  // Already there: a valid record of the token's older role, a reader's claim, and an entry of a
  // token the load does not take.
  auto older = store->GetAuthToken(ctx, personal);
  ASSERT_TRUE(older) << older.error().Text();
  // Gives the record an outdated role but keeps it valid in form and version. A lookup would serve
  // it as it is, so only a load that overwrites existing records can correct it.
  older->RoleID = 1;
  older->Role = Role{1, "Admin", 7, std::nullopt};
  ASSERT_TRUE(cache->Set(ctx, cache::Item{TokenRecordKey(personal), EncodeTokenRecord(*older), 0, 60, 0}));
  // Stands for a reader that missed the cache and is about to fetch the row. A token other than 0
  // means the claim was granted.
  auto claim = cache->Lease(ctx, TokenRecordKey(noRole));
  ASSERT_NE(claim.Token, 0u);
  ASSERT_TRUE(cache->Set(ctx, cache::Item{TokenRecordKey(retired), "kept", 0, 60, 0}));

  ASSERT_TRUE(store->SyncAuthTokens(ctx));
  EXPECT_TRUE(cached(personal));
  // A token without a role is loaded as well: the load selects by the state of token and user, not
  // by the role.
  EXPECT_TRUE(cached(noRole));
  EXPECT_FALSE(cached(inactiveUser));
  EXPECT_FALSE(cached(accountToken)) << "an account token of an inactive user is not loaded";
  EXPECT_FALSE(cached(unconfirmed));
  EXPECT_EQ(cached(retired), "kept") << "a token the load does not take keeps what its key holds";
  EXPECT_FALSE(cached(suspended));
  auto loaded = DecodeTokenRecord(*cached(personal));
  EXPECT_TRUE(ValidTokenRecord(loaded.Record));
  EXPECT_TRUE(loaded.Record.Apps.contains("known"));
  EXPECT_EQ(loaded.Record.Role, (Role{2, "Normal", 6, std::nullopt})) << "the role the database holds";
  // The load wrote the key after the claim was given, so the claim is void and the late fill is
  // turned down. Otherwise a reader with an older row could undo the load.
  EXPECT_EQ(cache->Fill(ctx, cache::Item{TokenRecordKey(noRole), "read before the load"}, claim), false);
  EXPECT_NE(cached(noRole), "read before the load");
}

// The servers word the error with or without "type" before "uuid", and both must be recognised.
// The same sentence about an integer must not be, or a different fault would pass for a bad uuid.
TEST(InvalidUUIDWording, BothServerVersions) {
  EXPECT_TRUE(IsInvalidUUIDError(errors::New(errors::ErrDatabase, "invalid input syntax for uuid: \"x\"")));
  EXPECT_TRUE(IsInvalidUUIDError(errors::New(errors::ErrDatabase, "invalid input syntax for type uuid: \"x\"")));
  EXPECT_FALSE(IsInvalidUUIDError(errors::New(errors::ErrDatabase, "invalid input syntax for type integer")));
}

}  // namespace
}  // namespace dravik::auth::db
