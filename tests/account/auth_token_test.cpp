// API tokens of the account store against the real PostgreSQL and memcached, and the shared cache
// record read across the two stores that write it.
#include "auth/db/auth_db.h"
#include "cache/keys.h"
#include "store_fixture.h"

namespace dravik::account::db::testing {
namespace {

// Plants token rows directly in PostgreSQL and entries directly in memcached, then compares what
// the account store answers with what both of them hold. SetUp gives each test one account and one
// user, insertToken hangs its rows on them, and cached() reads an entry back under KeyAuthToken.
// The last argument of a lookup is the no-cache flag: tests of the SQL side pass true so that no
// entry can answer, tests of the cache pass false. The last test builds a second store over the
// same connection, log and cache to show that a record written by one can be read by the other.
class Tokens : public StoreTest {
 protected:
  // The base SetUp has to run first, since both inserts go through the base fixture. The two ids
  // are the defaults behind insertToken and most of the tests.
  void SetUp() override {
    StoreTest::SetUp();
    account_ = insertAccount("tokens");
    user_ = insertUser("member@example.com");
  }

  // A token row; gives its text.
  std::string insertToken(std::int32_t user, const std::string& role = "2", const std::string& accountToken = "NULL",
                          const std::string& status = "active", std::int32_t account = 0) const {
    // accountToken goes into the SQL without quotes, so "NULL" and "true" arrive as SQL literals,
    // while status is quoted. An account of 0 stands for the fixture's own account_. The default
    // role 2 is the one that reads back as "Normal" with permissions 6, and the salt is a fixed
    // word so that a test can search the log for it.
    return value(fmt::format("INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, salt, "
                             "is_account_token) VALUES (gen_random_uuid(), {}, {}, '{}', {}, 'pepper', {}) "
                             "RETURNING auth_token",
                             account == 0 ? account_ : account, role, status, user, accountToken));
  }
  // value() wraps its text in a SELECT, which an INSERT cannot stand in; run it plainly.
  std::string value(const std::string& sql) const {
    // This hides StoreTest::value, so unqualified calls from these tests arrive here first. The
    // prefix test is case-sensitive: a text starting with "INSERT" runs as it stands and its
    // RETURNING column is scanned, and other text, such as "SELECT gen_random_uuid()", goes on to
    // the base version.
    if (!sql.starts_with("INSERT")) return StoreTest::value(sql);
    std::string out;
    auto st = conn_->QueryRowContext(ctx_, sql)->Scan(&out);
    // A fatal assertion needs a function that returns void, so a failed insert is recorded without
    // ending the test and the caller still gets out.
    if (!st) ADD_FAILURE() << sql << ": " << st.error().Text();
    return out;
  }
  std::int32_t tokenID(const std::string& token) const {
    // api_applications refers to a token by its number and not by its text, so a test that adds
    // applications has to turn one into the other.
    return static_cast<std::int32_t>(number(fmt::format("SELECT auth_token_id FROM api_auth_tokens WHERE auth_token = '{}'", token)));
  }

  std::int32_t account_ = 0;
  std::int32_t user_ = 0;
};

TEST_F(Tokens, ReadFromTheDatabaseAndCached) {
  std::string token = insertToken(user_);
  // {0} is used twice so that both rows take the same token id. Each name comes back as a key of
  // Apps with the value "allow".
  exec(fmt::format("INSERT INTO api_applications VALUES ({0}, 'grafana'), ({0}, 'cli')", tokenID(token)));
  // The token was generated a moment ago and has no entry yet, so this lookup has to go to the
  // database. It then leaves the record that is read back below.
  auto got = store_->GetAuthToken(ctx_, nullptr, token, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->AuthToken, token);
  EXPECT_EQ(got->AccountID, account_);
  EXPECT_EQ(got->UserID, user_);
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->Salt, "pepper");
  ASSERT_TRUE(got->Role);
  EXPECT_EQ(got->Role->RoleName, "Normal");
  EXPECT_EQ(got->Role->Permissions, 6u);
  EXPECT_EQ(got->Apps, (std::map<std::string, std::string>{{"cli", "allow"}, {"grafana", "allow"}}));
  // 4 is the version the lookup puts on its records; CachedRecordVersions shows that a cached
  // record of version 3 is not accepted.
  EXPECT_EQ(got->Version, 4u);
  auto entry = cached(cache::KeyAuthToken(token));
  ASSERT_TRUE(entry);
  // The entry is compared byte for byte with the encoding of the returned token, so a field that
  // is answered but not cached, or cached differently, fails here. The form argument matters
  // because the two stores write a missing salt in different ways.
  EXPECT_EQ(*entry, auth::db::EncodeTokenRecord(*got, auth::db::AccountStoreForm));
  // The lines of the lookup never hold the token or its salt.
  EXPECT_EQ(log_->All().find(token), std::string::npos);
  EXPECT_EQ(log_->All().find("pepper"), std::string::npos);
}

TEST_F(Tokens, CachedRecordVersions) {
  std::string token = insertToken(user_);
  // The flag is true, so the record comes from the database. Changing only its status gives a
  // record that is valid but can be told from the row: "from-cache" means the cache answered,
  // "active" means the database did.
  auto fresh = store_->GetAuthToken(ctx_, nullptr, token, true);
  ASSERT_TRUE(fresh);
  AuthToken stale = *fresh;
  stale.Status = "from-cache";

  // A valid record is the answer without the database.
  putCache(cache::KeyAuthToken(token), auth::db::EncodeTokenRecord(stale, auth::db::AccountStoreForm));
  EXPECT_EQ(store_->GetAuthToken(ctx_, nullptr, token, false)->Status, "from-cache");

  // Records that are old or lack the role or its bits are read again and rewritten.
  auto oldVersion = stale;
  // Each copy departs from the valid record in one point, which shows that each of the three
  // conditions forces a new read by itself. All three keep the status "from-cache", so a record
  // accepted by mistake would give itself away.
  oldVersion.Version = 3;
  auto noRole = stale;
  noRole.Role.reset();
  auto noBits = stale;
  noBits.Role->Permissions.reset();
  for (const auto* record : {&oldVersion, &noRole, &noBits}) {
    putCache(cache::KeyAuthToken(token), auth::db::EncodeTokenRecord(*record, auth::db::AccountStoreForm));
    auto got = store_->GetAuthToken(ctx_, nullptr, token, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, "active");
    auto entry = cached(cache::KeyAuthToken(token));
    ASSERT_TRUE(entry);
    // Answering from the database is not enough: the entry itself has to be replaced by a version
    // 4 record without the planted status, or the next lookup would have to read the row again.
    EXPECT_NE(entry->find("\"_VERSION\":4"), std::string::npos);
    EXPECT_EQ(entry->find("from-cache"), std::string::npos);
  }

  // With the no-cache flag the cache is neither read nor written.
  putCache(cache::KeyAuthToken(token), auth::db::EncodeTokenRecord(stale, auth::db::AccountStoreForm));
  EXPECT_EQ(store_->GetAuthToken(ctx_, nullptr, token, true)->Status, "active");
  EXPECT_NE(cached(cache::KeyAuthToken(token))->find("from-cache"), std::string::npos);
}

// Text that is no UUID, an unknown token, a retired token and a token of a canceled account have
// the same message, so the answer does not tell the caller which of them applied.
TEST_F(Tokens, RefusalsOfTheLookup) {
  const char* notUUID = "not-a-token-secret";
  auto bad = store_->GetAuthToken(ctx_, nullptr, notUUID, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Msg, "invalid authentication token");
  EXPECT_EQ(bad.error().Status, 401);
  EXPECT_TRUE(log_->Has("invalid authentication token format"));
  // The log names the fault but leaves out the text that was sent, which could be a real secret in
  // the wrong place.
  EXPECT_EQ(log_->All().find(notUUID), std::string::npos);

  // A form the parser takes but the database does not is refused the same way, unlogged text.
  std::string urn = "urn:uuid:" + value("SELECT gen_random_uuid()");
  auto syntax = store_->GetAuthToken(ctx_, nullptr, urn, true);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().Status, 401);
  EXPECT_EQ(log_->All().find(urn), std::string::npos);

  EXPECT_EQ(store_->GetAuthToken(ctx_, nullptr, value("SELECT gen_random_uuid()"), true).error().Msg,
            "invalid authentication token");
  std::string retired = insertToken(user_, "2", "NULL", "retired");
  EXPECT_EQ(store_->GetAuthToken(ctx_, nullptr, retired, true).error().Msg, "invalid authentication token");
  // The account is inserted as an argument, so it exists before the token that refers to it. The
  // token stays active and only the account is canceled afterwards, so the refusal comes from the
  // account's status alone.
  std::string ofCanceled = insertToken(user_, "2", "NULL", "active", insertAccount("gone"));
  exec("UPDATE accounts SET status = 'canceled' WHERE account_url = 'gone'");
  EXPECT_EQ(store_->GetAuthToken(ctx_, nullptr, ofCanceled, true).error().Msg, "invalid authentication token");
}

TEST_F(Tokens, InactiveAndUnconfirmedUsers) {
  // The two booleans of insertUser are active and confirmed, in that order. Each user fails one of
  // them, so each message has a single cause.
  std::int32_t inactive = insertUser("inactive@example.com", false, true);
  std::int32_t unconfirmed = insertUser("unconfirmed@example.com", true, false);
  EXPECT_EQ(store_->GetAuthToken(ctx_, nullptr, insertToken(inactive), true).error().Msg, "user not active");
  EXPECT_EQ(store_->GetAuthToken(ctx_, nullptr, insertToken(unconfirmed), true).error().Msg, "user not confirmed");
  // The same two users pass when the token is flagged as an account token, here with role 1: the
  // state of the user does not count against such a token.
  EXPECT_TRUE(store_->GetAuthToken(ctx_, nullptr, insertToken(inactive, "1", "true"), true));
  EXPECT_TRUE(store_->GetAuthToken(ctx_, nullptr, insertToken(unconfirmed, "1", "true"), true));
}

TEST_F(Tokens, AtMost21Applications) {
  std::string token = insertToken(user_);
  // 22 applications, app1 to app22, are one more than the lookup gives back. The surplus is
  // dropped without an error, and the test does not fix which one is missing.
  exec(fmt::format("INSERT INTO api_applications SELECT {}, 'app' || n FROM generate_series(1, 22) n", tokenID(token)));
  auto got = store_->GetAuthToken(ctx_, nullptr, token, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Apps.size(), 21u);
}

TEST_F(Tokens, CreateWritesANewTokenOrRefusesUnknownText) {
  AuthToken unknown;
  // This is a well-formed UUID that no row holds. A text given by the caller has to exist already,
  // so create refuses it instead of storing it. The count of 0 covers the whole table and so
  // relies on the test starting without token rows.
  unknown.AuthToken = value("SELECT gen_random_uuid()");
  unknown.AccountID = account_;
  unknown.UserID = user_;
  auto refused = store_->CreateAuthToken(ctx_, nullptr, &unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "invalid authentication token");
  EXPECT_EQ(number("SELECT count(*) FROM api_auth_tokens"), 0);
  // A null token is answered with the same error and is not dereferenced.
  EXPECT_EQ(store_->CreateAuthToken(ctx_, nullptr, nullptr).error().Msg, "invalid authentication token");

  AuthToken plain;
  plain.AccountID = account_;
  plain.UserID = user_;
  plain.Status = "active";
  auto created = store_->CreateAuthToken(ctx_, nullptr, &plain);
  // Without a role the stored row has role id 0, which names no role: the read-back still works.
  ASSERT_TRUE(created) << created.error().Text();
  // Without a text from the caller, create makes one: 36 is the length of a UUID's text, 32 hex
  // digits and 4 hyphens.
  EXPECT_EQ(created->AuthToken.size(), 36u);
  // concat_ws skips NULL but keeps empty strings, so "0,,t" pins three things at once: role id 0,
  // a salt stored as an empty string (NULL would give "0,t"), and an account-token flag that is
  // NULL.
  EXPECT_EQ(value(fmt::format("SELECT concat_ws(',', role_id, salt, is_account_token IS NULL) FROM api_auth_tokens "
                              "WHERE auth_token = '{}'",
                              created->AuthToken)),
            "0,,t");
}

TEST_F(Tokens, CreateReusesTheAccountTokenOfUserAndRole) {
  // The user is unconfirmed, which would get a personal token refused, so the created token reads
  // back only because it counts as an account token.
  std::int32_t accountUser = insertUser("account-user@example.com", true, false);
  AuthToken v;
  v.AccountID = account_;
  v.UserID = accountUser;
  v.RoleID = 1;
  v.Status = "active";
  v.IsAccountToken = RawJSON::Int(1);
  auto first = store_->CreateAuthToken(ctx_, nullptr, &v);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(IsAccountTokenFlag(first->IsAccountToken));
  EXPECT_EQ(first->Role->RoleName, "Admin");
  ASSERT_TRUE(cached(cache::KeyAuthToken(first->AuthToken)));

  // Junk under the token's key shows whether the second create touches the cache. The comparison
  // below also passes when the entry is gone, so create may either delete it or replace it.
  putCache(cache::KeyAuthToken(first->AuthToken), "stale");
  auto second = store_->CreateAuthToken(ctx_, nullptr, &v);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->AuthToken, first->AuthToken);
  EXPECT_EQ(second->AuthTokenID, first->AuthTokenID);
  EXPECT_EQ(number("SELECT count(*) FROM api_auth_tokens"), 1);
  EXPECT_NE(cached(cache::KeyAuthToken(first->AuthToken)), "stale");

  // The arguments are user, role and account. The user has no token for role 2, and that gives
  // "not found" instead of the message used for a refused token text.
  auto byRole = store_->GetAuthTokenByUserRole(ctx_, nullptr, accountUser, 1, account_);
  ASSERT_TRUE(byRole);
  EXPECT_EQ(byRole->AuthToken, first->AuthToken);
  EXPECT_EQ(store_->GetAuthTokenByUserRole(ctx_, nullptr, accountUser, 2, account_).error().Msg,
            "authentication token not found");
}

TEST_F(Tokens, FailedCacheDeleteLogsNeitherTokenNorSalt) {
  std::string token = insertToken(user_);
  AuthToken v;
  v.AuthToken = token;
  v.AccountID = account_;
  v.UserID = user_;
  v.Status = "active";
  // The token text already has a row, so create accepts it. The cache fails when its entry is to
  // be dropped, and that must not fail the call: the failure is only logged.
  auto created = storeWithDeadCache()->CreateAuthToken(ctx_, nullptr, &v);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->Salt, "pepper");  // the stored salt is kept when none is given
  // This has to stop the test, because the searches for the token and the salt below would prove
  // nothing on a log without the failure line.
  ASSERT_TRUE(log_->Has("unable to invalidate auth token cache"));
  std::string all = log_->All();
  EXPECT_NE(all.find("\"procedure\""), std::string::npos);
  EXPECT_EQ(all.find(token), std::string::npos);
  EXPECT_EQ(all.find("pepper"), std::string::npos);
}

TEST_F(Tokens, EitherStoreReadsTheOthersRecord) {
  config::Set(config::keys::CacheAuthTokens, true);
  // The second store shares the connection, the log and the cache, so a record written by one is
  // found by the other under the same key.
  auto authStore = auth::db::NewAuthDB(conn_, log_, cache_);
  ASSERT_NE(authStore, nullptr);

  // Written by this store (salt and role name left out when absent), read by the other.
  std::string token = insertToken(user_);
  exec(fmt::format("UPDATE api_auth_tokens SET salt = NULL WHERE auth_token = '{}'", token));
  ASSERT_TRUE(store_->GetAuthToken(ctx_, nullptr, token, false));
  EXPECT_EQ(cached(cache::KeyAuthToken(token))->find("\"salt\""), std::string::npos);
  // Retiring the row after it was cached shows where the answer comes from: the database would now
  // refuse the token, so a successful read has to come from the record.
  exec(fmt::format("UPDATE api_auth_tokens SET status = 'retired' WHERE auth_token = '{}'", token));
  auto read = authStore->GetAuthToken(ctx_, token);  // served from the record, not the row
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->UserID, user_);
  EXPECT_FALSE(read->Salt);

  // Written by the other store (salt null), read by this one.
  std::string other = insertToken(user_);
  exec(fmt::format("UPDATE api_auth_tokens SET salt = NULL WHERE auth_token = '{}'", other));
  ASSERT_TRUE(authStore->GetAuthToken(ctx_, other));
  // The other store writes a missing salt as an explicit null where this one leaves the field out.
  // Each has to read both forms, so neither form can be changed in one store alone.
  EXPECT_NE(cached(cache::KeyAuthToken(other))->find("\"salt\":null"), std::string::npos);
  exec(fmt::format("UPDATE api_auth_tokens SET status = 'retired' WHERE auth_token = '{}'", other));
  auto mine = store_->GetAuthToken(ctx_, nullptr, other, false);
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->UserID, user_);
  // The other store's record also has to carry the role and its bits. Without them this store
  // would read the row again, find it retired and refuse the token.
  EXPECT_EQ(mine->Role->Permissions, 6u);
}

}  // namespace
}  // namespace dravik::account::db::testing
