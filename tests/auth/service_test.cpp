// The authentication service over an in-memory store: API tokens with application names, super
// logins and signed names; session cookies; share ids; the cache reload's permission.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/service.h"
#include "cache/keys.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "fakes.h"
#include "request/accessors.h"
#include "request/jwt.h"

namespace dravik::auth {
namespace {

using testing::FakeStore;
using testing::MemoryCache;

// Runs the real service over the in-memory store and cache and checks both the returned identity
// and the claims inside its JWT. Each test starts with one API token of account 12 and user 44
// whose role has the bits 6, while the user's own bits are 4, so the perm claim shows which source
// was used. Tests change settings and stored rows between calls on the same service and expect the
// next call to follow them. The store's counters and recorded names show how far a request got.
constexpr const char* kToken = "0f6e1a9c-3b2d-4c5e-8f70-112233445566";
constexpr const char* kSuperToken = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kGraph = "11111111-2222-4333-8444-555555555555";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetStore();
    // Hides the machine's environment, so only the settings made here count.
    config::SetEnvironmentLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "cookie-and-jwt-key");
    store = std::make_shared<FakeStore>();
    cache = std::make_shared<MemoryCache>();
    db::AuthToken t;
    t.AuthTokenID = 7;
    t.AuthToken = kToken;
    t.AccountID = 12;
    t.RoleID = 2;
    t.Role = db::Role{2, "rw", 6, std::nullopt};
    t.UserID = 44;
    t.Salt = "pepper";
    // An application already listed on the token, for the cases where a known name must cost no
    // write.
    t.Apps = {{"known", "allow"}};
    store->tokens[kToken] = t;
    store->users[44] = {"$2a$hash", 4};
    svc = std::make_unique<Service>(store, cache, nullptr, nullptr);
  }
  void TearDown() override {
    config::ResetStore();
    config::SetEnvironmentLookup(nullptr);
  }
  // The claims of the answer's JWT.
  json::Value claims(const Authentication& a) {
    auto v = request::ValidateToken(ctx, a.JWT);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : json::Value();
  }

  request::Context ctx;
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<MemoryCache> cache;
  std::unique_ptr<Service> svc;
};

TEST_F(ServiceTest, TokenThatIsNoUUIDIsRefusedBeforeTheStore) {
  // The last text is a good token behind one space: input is not trimmed before the check.
  for (const char* token : {"", "not-a-token", " 0f6e1a9c-3b2d-4c5e-8f70-112233445566"}) {
    auto got = svc->AuthToken(ctx, "app", token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Msg, "invalid authentication token");
    EXPECT_EQ(got.error().Status, 401);
  }
  EXPECT_EQ(store->tokenReads, 0);
}

TEST_F(ServiceTest, TokenCarriesItsRoleBitsAndRecordsNewApplicationNames) {
  auto got = svc->AuthToken(ctx, "", kToken);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->AccountID, 12);
  EXPECT_EQ(got->UserID, 44);
  EXPECT_EQ(got->TokenID, 7);
  auto c = claims(*got);
  EXPECT_EQ(c["aid"], 12);
  EXPECT_EQ(c["uid"], 44);
  EXPECT_EQ(c["tid"], 7);
  // 6 comes from the token's role, not from the user's own bits, which are 4.
  EXPECT_EQ(c["perm"], 6);
  // An empty application name is recorded under this fixed text.
  EXPECT_EQ(store->added, std::vector<std::string>{"no application"});
  ASSERT_TRUE(svc->AuthToken(ctx, "known", kToken));
  EXPECT_EQ(store->added.size(), 1u) << "a known name costs no write";
}

TEST_F(ServiceTest, SignedApplicationNames) {
  // The arguments repeat the stored token's id, text, account, user and salt; the signature
  // matches only while they agree with that row.
  auto sig = SignApplicationName(7, kToken, 12, 44, "tool", "pepper");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  ASSERT_TRUE(svc->AuthToken(ctx, "qorvanta:tool:" + *sig, kToken));
  EXPECT_TRUE(store->added.empty()) << "a signed name is not recorded";

  // Right length but wrong value: the token is still accepted, and the whole text is recorded like
  // a plain name.
  ASSERT_TRUE(svc->AuthToken(ctx, "qorvanta:tool:" + std::string(64, '0'), kToken));
  EXPECT_EQ(store->added, std::vector<std::string>{"qorvanta:tool:" + std::string(64, '0')});

  std::string upper = *sig;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(svc->AuthToken(ctx, "qorvanta:tool:" + upper, kToken));
  EXPECT_EQ(store->added.size(), 2u) << "case counts in the signature";

  // Without a salt a three-part name cannot be checked, so the request is refused and the name is
  // not treated as plain.
  store->tokens[kToken].Salt.reset();
  auto noSalt = svc->AuthToken(ctx, "qorvanta:tool:" + *sig, kToken);
  ASSERT_FALSE(noSalt);
  EXPECT_EQ(noSalt.error().Msg, "invalid token salt value");
  EXPECT_EQ(noSalt.error().Status, 400);
  EXPECT_TRUE(svc->AuthToken(ctx, "qorvanta:a:b:c", kToken)) << "four parts are a plain name";
  EXPECT_TRUE(svc->AuthToken(ctx, "known", kToken)) << "a recorded name needs no salt";
}

TEST_F(ServiceTest, SuperLogins) {
  // Builds {"ops":"<token>"}, which ties the token to one application name.
  config::Set(config::keys::WebSuperLogins, std::string(R"({"ops":")") + kSuperToken + "\"}");
  auto onOne = svc->AuthToken(ctx, "ops", kSuperToken);
  ASSERT_TRUE(onOne) << onOne.error().Text();
  // With no account in the context or the settings, account 1 is used.
  EXPECT_EQ(onOne->AccountID, 1);
  EXPECT_EQ(onOne->UserID, 1);
  EXPECT_EQ(onOne->TokenID, 1);
  // 7 is 4 + 2 + 1, all three permission bits.
  EXPECT_EQ(claims(*onOne)["perm"], 7);
  EXPECT_EQ(store->tokenReads, 0) << "decided from the configuration alone";

  // An account named by the request replaces the default of 1.
  auto named = ctx.WithValue<request::IDValue>(request::CtxKeyAccountID, std::int32_t{77});
  EXPECT_EQ(svc->AuthToken(named, "ops", kSuperToken)->AccountID, 77);

  config::Set(config::keys::WebSuperAccounts, R"({"ops":5})");
  // The configured account wins over the request's: the result is 5 although the context still
  // says 77.
  EXPECT_EQ(svc->AuthToken(named, "ops", kSuperToken)->AccountID, 5);

  EXPECT_FALSE(svc->AuthToken(ctx, "other", kSuperToken)) << "the login belongs to its application";
  config::Set(config::keys::WebSuperLogins, R"({"ops":"not-a-uuid"})");
  // The cookie-cutter match is not enough: a configured login that is no UUID is refused even when
  // the caller sends the same text.
  EXPECT_EQ(svc->AuthToken(ctx, "ops", "not-a-uuid").error().Msg, "invalid authentication token");
}

TEST_F(ServiceTest, SignedUserCookie) {
  // The signature depends on the user id, the password hash and the key, and the cookie is the id,
  // a colon and the signature.
  auto sig = SignUserCookie(44, "$2a$hash", "cookie-and-jwt-key");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 43u);
  auto got = svc->AuthCookie(ctx, "44:" + *sig, 12);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->UserID, 44);
  // No API token takes part in a cookie login, so its id is 0 and the bits are the user's own.
  EXPECT_EQ(got->TokenID, 0);
  EXPECT_EQ(claims(*got)["perm"], 4);

  // Changing the password hash ends the cookies signed with the old one.
  store->users[44].password = "$2a$changed";
  auto stale = svc->AuthCookie(ctx, "44:" + *sig, 12);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Msg, "invalid authentication cookie");
  EXPECT_EQ(stale.error().Status, 403);
  // The refusal must not repeat the signature it was given, since error texts can travel further.
  EXPECT_EQ(stale.error().Text().find(*sig), std::string::npos);

  // These fail at successive steps: no colon, then an id that is no number, then a user the store
  // lacks. User 45 gives the store's error, so the lookup comes before the signature is judged.
  EXPECT_EQ(svc->AuthCookie(ctx, "44", 12).error().Msg, "the provided cookie is not valid for authentication:44");
  EXPECT_EQ(svc->AuthCookie(ctx, "x4:sig", 12).error().Msg, "the cookie does not contain a valid user id:x4");
  EXPECT_EQ(svc->AuthCookie(ctx, "45:sig", 12).error().Msg, "user auth not found");

  config::Set(config::keys::TokenHMACKey, "");
  auto unsignedKey = SignUserCookie(44, "$2a$changed", "x");
  EXPECT_EQ(svc->AuthCookie(ctx, "44:" + *unsignedKey, 12).error().Msg, "invalid authentication cookie");
}

TEST_F(ServiceTest, CookieKindIsChosenByItsFirstLetters) {
  // The first letters alone choose the LDAP kind; the missing "=" is noticed only when that kind
  // is parsed.
  EXPECT_EQ(svc->AuthCookie(ctx, "ldapzzz:tok", 1).error().Msg, "failed to parse LDAP cookie");
  // Well formed, but nothing is cached under "tok" yet, so it gets as far as the cache.
  EXPECT_EQ(svc->AuthCookie(ctx, "ldap=jo:tok", 1).error().Msg, "unable to fetch LDAP response from cache");
  EXPECT_EQ(svc->AuthCookie(ctx, "saml=saml:jo:tok", 1).error().Msg, "unable to fetch SAML response from cache");
  auto noProviders = svc->AuthCookie(ctx, "oauth=github:a:b:c", 1);
  EXPECT_EQ(noProviders.error().Msg, "OAuth2 providers are not initialized");
  EXPECT_EQ(noProviders.error().Status, 501);
  // The choice is case-sensitive: a capital "O" makes this a signed user cookie, whose id part is
  // then no number.
  EXPECT_EQ(svc->AuthCookie(ctx, "Oauth=github:a:b:c", 1).error().Msg,
            "the cookie does not contain a valid user id:Oauth=github");
  // The same LDAP cookie now succeeds, and the user id comes from the leading 44 of the cached
  // text.
  cache->Put(cache::KeyAuthLDAP("tok"), "44:jo:x:99999999999:ip");
  auto ldap = svc->AuthCookie(ctx, "ldap=jo:tok", 12);
  ASSERT_TRUE(ldap) << ldap.error().Text();
  EXPECT_EQ(ldap->UserID, 44);
}

TEST_F(ServiceTest, ShareIDs) {
  // One uuid is used for three kinds, so the kind in the share id has to pick the map. The key k1
  // has a null value: its presence is what grants access.
  store->graphs[kGraph] = {kGraph, R"({"access_keys":{"k1":null}})", 31};
  store->worksheets[kGraph] = {kGraph, R"({"title":"w"})", 31};
  store->dashboards[kGraph] = {kGraph, "not json", 31};
  auto got = svc->CheckShareID(ctx, std::string("graph--") + kGraph + ":k1");
  ASSERT_TRUE(got) << got.error().Text();
  // The account comes from the shared object, as the context names none.
  EXPECT_EQ(got->AccountID, 31);
  auto c = claims(*got);
  EXPECT_EQ(c["perm"], 4);
  // A share stands for no user and no API token, so both claims are absent, not 0.
  EXPECT_FALSE(c.contains("uid"));
  EXPECT_FALSE(c.contains("tid"));

  struct Case {
    std::string id;
    std::string message;
    std::int64_t status;
  };
  // The rows fail at different steps: no key, no "--" after the kind, a kind the service does not
  // know ("dash" is the known one), a key that is not listed, an object without access_keys, a
  // body that is no JSON, and a uuid that is not stored.
  const Case cases[] = {
      {std::string("graph--") + kGraph, "invalid share id: graph--" + std::string(kGraph), 400},
      // The refusals keep the kind and id but never the key.
      {"graph" + std::string(kGraph) + ":k1", "invalid share id: graph" + std::string(kGraph) + ":[REDACTED]", 400},
      {std::string("dashboard--") + kGraph + ":k1", "invalid share id: dashboard--" + std::string(kGraph) + ":[REDACTED]", 403},
      {std::string("graph--") + kGraph + ":k2", "unauthorized graph share id: graph--" + std::string(kGraph) + ":[REDACTED]", 403},
      {std::string("ws--") + kGraph + ":k1", "unauthorized worksheet share id: ws--" + std::string(kGraph) + ":[REDACTED]", 403},
      {std::string("dash--") + kGraph + ":k1",
       "unable to decode shared dashboard JSON: dash--" + std::string(kGraph) + ":[REDACTED]: ", 400},
      {"graph--99999999-2222-4333-8444-555555555555:k1", "graph not found", 404},
  };
  for (const auto& cs : cases) {
    auto refused = svc->CheckShareID(ctx, cs.id);
    ASSERT_FALSE(refused) << cs.id;
    // Compared whole, so a key left in the text would fail here.
    EXPECT_EQ(refused.error().Msg, cs.message);
    EXPECT_EQ(refused.error().Status, cs.status) << cs.id;
  }
}

TEST_F(ServiceTest, ReloadNeedsEveryPermissionBit) {
  request::TokenClaims rw;
  rw.AccountID = 1;
  // 6 is 4 + 2 and lacks the bit 1, so holding two of three bits is refused.
  rw.Perm = 6;
  auto jwt = request::CreateToken(ctx, &rw);
  ASSERT_TRUE(jwt);
  // The permission is read from the JWT in the context, and WithValue returns a new context,
  // leaving ctx itself without a token.
  auto refused = svc->SyncAuthTokens(ctx.WithValue(request::CtxKeyJWT, *jwt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "admin permission is required to perform this request");
  // Refused before the store was asked to sync.
  EXPECT_EQ(store->syncs, 0);

  request::TokenClaims all = rw;
  all.Perm = 7;
  jwt = request::CreateToken(ctx, &all);
  EXPECT_TRUE(svc->SyncAuthTokens(ctx.WithValue(request::CtxKeyJWT, *jwt)));
  EXPECT_EQ(store->syncs, 1);
  // Password login answers 501 with the service built as in SetUp.
  EXPECT_EQ(svc->AuthPassword(ctx, "u", "p").error().Status, 501);
}

}  // namespace
}  // namespace dravik::auth
