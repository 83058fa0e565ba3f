// The LDAP, SAML and OAuth2 session checks over a memory cache and an in-memory store.
#include <gtest/gtest.h>

#include <chrono>

#include "auth/ldap/ldap.h"
#include "auth/oauth/oauth.h"
#include "auth/saml/saml.h"
#include "auth/sign/sign.h"
#include "cache/keys.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "fakes.h"
#include "request/context_keys.h"

namespace dravik::auth {
namespace {

using testing::FakeStore;
using testing::MemoryCache;

// These tests put session text into a memory cache, then run the LDAP, SAML and OAuth2 cookie
// checks against it and a fake user store. A check parses the cookie, looks its token up in the
// cache, finds a user id there or from the provider's answer, and loads that user from the store.
// Most checks are called with an explicit time, so expiry can be tested to the second.
// Configuration is shared by the whole process and is therefore reset before and after each test.
class CookieChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetStore();
    // A lookup that finds nothing keeps settings in the machine's environment from changing the
    // outcome of a test.
    config::SetEnvironmentLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    store = std::make_shared<FakeStore>();
    cache = std::make_shared<MemoryCache>();
    // The only user in the store. Both values turn up again in the AuthData that a successful
    // check returns.
    store->users[42] = {"hash", 6};
  }
  void TearDown() override {
    config::ResetStore();
    config::SetEnvironmentLookup(nullptr);
  }
  request::Context ctx;
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<MemoryCache> cache;
};

// --- LDAP -------------------------------------------------------------------------------------

TEST_F(CookieChecks, LDAPCookieForms) {
  // Only the first colon after the name separates; the rest, colons included, is the token.
  auto c = ldap::ParseLDAPCookie("ldap=jo:tok:with:colons");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Username, "jo");
  EXPECT_EQ(c->Token, "tok:with:colons");
  // The cookie is decoded as a whole before it is split: %3D becomes "=", %3A becomes ":" and "+"
  // becomes a space.
  c = ldap::ParseLDAPCookie("ldap%3Djo+doe%3Atok");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Username, "jo doe");
  EXPECT_EQ(c->Token, "tok");
  // An empty user name still parses, while an empty token is refused below. A missing colon gives
  // the other message, "failed to parse".
  c = ldap::ParseLDAPCookie("ldap=:tok");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Username, "");
  EXPECT_EQ(ldap::ParseLDAPCookie("ldap=jo:").error().Msg, "invalid LDAP authentication cookie");
  EXPECT_EQ(ldap::ParseLDAPCookie("ldap=jo").error().Msg, "failed to parse LDAP authentication cookie");
  EXPECT_EQ(ldap::ParseLDAPCookie("ldapx=jo:t").error().Msg, "invalid LDAP authentication cookie");
}

TEST_F(CookieChecks, LDAPSessionExpiresAfterItsSecond) {
  const std::int64_t now = 1'700'000'000;
  // Five parts split by colons: the user id first, the user name second, the expiry in seconds
  // fourth and the remote address last.
  cache->Put(cache::KeyAuthLDAP("tok"), "42:jo:x:1700000000:10.0.0.1");
  // The session still holds in the very second of its expiry, 1700000000, and is refused one
  // second later.
  auto data = ldap::CheckLDAPCookieAt(ctx, cache.get(), store.get(), "ldap=jo:tok", 5, now);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, (db::AuthData{5, 42, 0, 6, "hash"}));
  auto expired = ldap::CheckLDAPCookieAt(ctx, cache.get(), store.get(), "ldap=jo:tok", 5, now + 1);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Msg, "LDAP session has expired");
  EXPECT_EQ(expired.error().Status, 401);
}

// With the time at 100, the expiry of 200 in the entries is still ahead, so each case fails for
// its own reason and not by age.
TEST_F(CookieChecks, LDAPRefusals) {
  const std::int64_t now = 100;
  struct Case {
    const char* entry;  // nullptr: no entry
    const char* message;
    std::int64_t status;
  };
  // A missing entry and an empty one share a message but not a status: 404 against 401. Then come
  // four parts instead of five, a user id and an expiry that are not numbers, and user 43, whom
  // the store doesn't have.
  const Case cases[] = {
      {nullptr, "unable to fetch LDAP response from cache", 404},
      {"", "unable to fetch LDAP response from cache", 401},
      {"42:jo:x:200", "invalid LDAP session info retrieved from cache", 401},
      {"x42:jo:x:200:ip", "failed to get uid from cached session", 401},
      {"42:jo:x:soon:ip", "failed to get session_expire from cached session", 401},
      {"43:jo:x:200:ip", "failed to get user by user id from database", 404},
  };
  for (const auto& c : cases) {
    // Without this the entry of the case before would still be there when a case wants none.
    cache->Delete(ctx, cache::KeyAuthLDAP("tok"));
    if (c.entry) cache->Put(cache::KeyAuthLDAP("tok"), c.entry);
    auto got = ldap::CheckLDAPCookieAt(ctx, cache.get(), store.get(), "ldap=jo:tok", 1, now);
    ASSERT_FALSE(got) << (c.entry ? c.entry : "none");
    EXPECT_EQ(got.error().Msg, c.message);
    EXPECT_EQ(got.error().Status, c.status) << c.message;
  }
  // The check puts its own message and status 400 in place of what ParseLDAPCookie reports.
  auto bad = ldap::CheckLDAPCookieAt(ctx, cache.get(), store.get(), "nope", 1, now);
  EXPECT_EQ(bad.error().Msg, "failed to parse LDAP cookie");
  EXPECT_EQ(bad.error().Status, 400);
}

TEST_F(CookieChecks, LDAPRemoteAddressBindingOnlyWhenConfigured) {
  cache->Put(cache::KeyAuthLDAP("tok"), "42:jo:x:200:10.0.0.1");
  auto elsewhere = ctx.WithValue(request::CtxKeyRemote, std::string("10.9.9.9"));
  EXPECT_TRUE(ldap::CheckLDAPCookieAt(elsewhere, cache.get(), store.get(), "ldap=ann:tok", 1, 100));
  config::Set(config::keys::LDAPUseRemoteIP, true);
  EXPECT_EQ(ldap::CheckLDAPCookieAt(elsewhere, cache.get(), store.get(), "ldap=jo:tok", 1, 100).error().Msg,
            "LDAP session is no longer valid (4)");
  auto same = ctx.WithValue(request::CtxKeyRemote, std::string("10.0.0.1"));
  // Right address, wrong name: the name alone is enough to end in the same refusal.
  EXPECT_EQ(ldap::CheckLDAPCookieAt(same, cache.get(), store.get(), "ldap=ann:tok", 1, 100).error().Msg,
            "LDAP session is no longer valid (4)");
  // The plain context carries no remote address, which counts as a mismatch.
  EXPECT_EQ(ldap::CheckLDAPCookieAt(ctx, cache.get(), store.get(), "ldap=jo:tok", 1, 100).error().Msg,
            "LDAP session is no longer valid (4)");
  EXPECT_TRUE(ldap::CheckLDAPCookieAt(same, cache.get(), store.get(), "ldap=jo:tok", 1, 100));
}

// --- SAML -------------------------------------------------------------------------------------

std::string samlResponse(std::string_view status, std::string_view notBefore, std::string_view notOnOrAfter,
                         bool subject = true) {
  // Builds a small response whose status and time window come from the caller, unescaped, so the
  // arguments must be fit for XML as they stand.
  std::string xml = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="r1" Version="2.0" IssueInstant="2024-01-01T00:00:00Z">
  <saml:Issuer>idp</saml:Issuer>
  <samlp:Status><samlp:StatusCode Value=")" + std::string(status) + R"("/></samlp:Status>
  <saml:Assertion ID="a1" Version="2.0" IssueInstant="2024-01-01T00:00:00Z">
    <saml:Issuer>idp</saml:Issuer>)";
  // Left out on request, to reach the refusal of an assertion that names nobody.
  if (subject) xml += "<saml:Subject><saml:NameID>jo@example.test</saml:NameID></saml:Subject>";
  xml += "<saml:Conditions NotBefore=\"" + std::string(notBefore) + "\" NotOnOrAfter=\"" + std::string(notOnOrAfter) +
         "\"/></saml:Assertion></samlp:Response>";
  // The validation expects the response as padded base64, so that is how it is handed over.
  return sign::Base64Std(xml, true);
}

// The status that the validation lets through; the Requester status below is refused with 403.
constexpr const char* kSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";

TEST_F(CookieChecks, SAMLResponseValidation) {
  using namespace std::chrono;
  // Gives a full hour on 1 January 2024 in UTC, so at(1) is the NotBefore of the response below
  // and at(2) its NotOnOrAfter.
  auto at = [](int hour) { return saml::TimePoint(sys_days(2024y / 1 / 1) + hours(hour)); };
  std::string ok = samlResponse(kSuccess, "2024-01-01T01:00:00Z", "2024-01-01T02:00:00Z");
  // The window includes its start and excludes its end: 01:00 passes, while 00:00 and 02:00 are
  // refused.
  auto id = saml::validateAuthResponseAt(ok, at(1));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "jo@example.test");
  EXPECT_EQ(saml::validateAuthResponseAt(ok, at(0)).error().Msg, "now is before 'not before' condition");
  EXPECT_EQ(saml::validateAuthResponseAt(ok, at(2)).error().Msg, "now is after 'not after' condition");

  // The time is within the window here, so the refusal comes from the status alone.
  auto denied = saml::validateAuthResponseAt(
      samlResponse("urn:oasis:names:tc:SAML:2.0:status:Requester", "2024-01-01T01:00:00Z", "2024-01-01T02:00:00Z"),
      at(1));
  EXPECT_EQ(denied.error().Msg, "SAML response contains an error status urn:oasis:names:tc:SAML:2.0:status:Requester");
  EXPECT_EQ(denied.error().Status, 403);
  EXPECT_EQ(saml::validateAuthResponseAt(samlResponse(kSuccess, "2024-01-01T01:00:00Z", "2024-01-01T02:00:00Z", false),
                                         at(1)).error().Msg,
            "invalid assertion subject information");
  // A date that can't be read makes the whole response undecodable; it is not reported as a failed
  // time condition.
  EXPECT_EQ(saml::validateAuthResponseAt(samlResponse(kSuccess, "yesterday", "2024-01-01T02:00:00Z"), at(1)).error().Msg,
            "unable to decode SAML response");
  // Text that is not base64 fails one step earlier than the next case, which decodes to
  // well-formed XML but is not a SAML response.
  EXPECT_EQ(saml::validateAuthResponseAt("!!!", at(1)).error().Msg, "unable to read response into buffer");
  EXPECT_EQ(saml::validateAuthResponseAt(sign::Base64Std("<Response/>", true), at(1)).error().Msg,
            "unable to decode SAML response");
}

TEST_F(CookieChecks, SAMLSessionByUserIDThenByResponse) {
  // The part after "saml=" must itself be "saml", and a user and a token must follow.
  EXPECT_EQ(saml::ParseSAMLCookie("saml=other:jo:tok").error().Msg, "invalid SAML authentication cookie");
  EXPECT_EQ(saml::ParseSAMLCookie("saml=saml:jo").error().Msg, "failed to parse SAML authentication cookie");

  // The text before the first colon is read as a decimal number, so the leading zero doesn't
  // matter and 042 is user 42.
  cache->Put(cache::KeyAuthSAML("tok"), "042:whatever");
  // What follows the token is dropped: the entry is found under "tok" although the cookie goes on
  // with ":extra". LDAP cookies differ, as there later colons belong to the token.
  auto data = saml::CheckSAMLCookie(ctx, cache.get(), store.get(), "saml=saml:jo:tok:extra", 9);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->UserID, 42);
  EXPECT_EQ(data->AccountID, 9);

  // The entry with the user id is taken out so that the check has to turn to the stored response,
  // which isn't there yet either: hence the 404.
  cache->Delete(ctx, cache::KeyAuthSAML("tok"));
  auto missing = saml::CheckSAMLCookie(ctx, cache.get(), store.get(), "saml=saml:jo:tok", 9);
  EXPECT_EQ(missing.error().Msg, "unable to fetch SAML response from cache");
  EXPECT_EQ(missing.error().Status, 404);

  // The NameID of the response is matched to a user under the kind "saml"; the OAuth2 tests use
  // the same address under "oauth2".
  store->external[{"jo@example.test", "saml"}] = 42;
  // CheckSAMLCookie takes no time argument, so the window runs from 2000 to 2200 to hold at the
  // real time of the test run.
  cache->Put(cache::KeyAuthSAMLXML("tok"), samlResponse(kSuccess, "2000-01-01T00:00:00Z", "2200-01-01T00:00:00Z"));
  data = saml::CheckSAMLCookie(ctx, cache.get(), store.get(), "saml=saml:jo:tok", 9);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->UserID, 42);

  // The response is still good, but its NameID now leads to no user.
  store->external.clear();
  auto unknown = saml::CheckSAMLCookie(ctx, cache.get(), store.get(), "saml=saml:jo:tok", 9);
  EXPECT_EQ(unknown.error().Msg, "cannot pull external user from database");
  EXPECT_EQ(unknown.error().Status, 404);
}

// --- OAuth2 -----------------------------------------------------------------------------------

class StubClient final : public oauth::Client {
 public:
  explicit StubClient(errors::Result<oauth::UserInfo> answer) : answer_(std::move(answer)) {}
  errors::Result<oauth::UserInfo> GetUserInfo() override {
    ++*calls;
    return answer_;
  }
  // Shared rather than plain, so that the selector can put its own counter in and still read it
  // when the client is gone.
  std::shared_ptr<int> calls = std::make_shared<int>(0);

 private:
  errors::Result<oauth::UserInfo> answer_;
};

// Hands out stub clients in place of real ones, and keeps the token it was last asked with and the
// total count of user info calls for the tests to look at.
class StubSelector final : public oauth::ClientSelector {
 public:
  errors::Result<std::shared_ptr<oauth::Client>> GetClient(const request::Context& ctx, std::string_view provider,
                                                           const oauth::Token& token) override {
    // Noted before the provider name is checked, so even a refused request leaves its token here.
    lastToken = token;
    auto real = oauth::Clients().GetClient(ctx, provider, token);  // refuses unknown names as the real one
    if (!real) return std::unexpected(real.error());
    auto client = std::make_shared<StubClient>(answer);
    // A new client is made on each call; sharing one counter adds their calls up.
    client->calls = calls;
    return client;
  }
  // By default the provider names the address that the store links to user 42. Tests replace this
  // answer before the check runs.
  errors::Result<oauth::UserInfo> answer = oauth::UserInfo{"jo@example.test", "Jo", std::nullopt};
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  oauth::Token lastToken;
};

class OAuthChecks : public CookieChecks {
 protected:
  // The base set-up has to come first: it resets the configuration, which would wipe the shared
  // key, and it makes the cache and store that Providers is built from.
  void SetUp() override {
    CookieChecks::SetUp();
    config::Set(config::keys::OAuth2HMACKey, "sharedsecretx");
    selector = std::make_shared<StubSelector>();
    providers = std::make_shared<oauth::Providers>(cache, selector, store);
    store->external[{"jo@example.test", "oauth2"}] = 42;
    // Filed under the remote id "r1" with its access and refresh token; the refresh token isn't
    // part of the cookie and has to be found here.
    store->externalTokens["r1"] = {"acc", "refresh-from-db"};
  }
  // Builds a correctly signed cookie from the parts given. It signs with the fixed key from the
  // set-up, whatever the configuration holds at the time, so a test can change the setting and see
  // the same cookie refused.
  std::string cookie(std::string provider = "github", std::string remote = "r1", std::string access = "acc") {
    auto sig = oauth::CookieSignature(provider, remote, access, "sharedsecretx");
    return "oauth=" + provider + ":" + remote + ":" + access + ":" + *sig;
  }
  std::shared_ptr<StubSelector> selector;
  std::shared_ptr<oauth::Providers> providers;
};

TEST_F(OAuthChecks, SignatureCoversProviderRemoteIDAndAccessToken) {
  auto creds = providers->ParseCookie(ctx, cookie());
  ASSERT_TRUE(creds) << creds.error().Text();
  EXPECT_EQ(creds->RefreshToken, "refresh-from-db");
  // An HMAC-SHA256 value has 32 bytes, or 256 bits; at six bits a character that makes 43 without
  // padding.
  EXPECT_EQ(cookie().substr(cookie().rfind(':') + 1).size(), 43u);
  std::string good = cookie();
  // One part is changed at a time while the old signature stays on, so each of the three must be
  // covered by it. The colons in the last two patterns pin the match to a whole part.
  for (auto [from, to] : {std::pair{"github", "githuc"}, {":r1:", ":r2:"}, {":acc:", ":acd:"}}) {
    std::string changed = good;
    changed.replace(changed.find(from), std::string_view(from).size(), to);
    auto refused = providers->ParseCookie(ctx, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Msg, "invalid OAuth2 authentication cookie");
    // The signature must not appear in the error text, which may end up in logs.
    EXPECT_EQ(refused.error().Text().find(good.substr(good.rfind(':') + 1)), std::string::npos);
  }
  // Once the cache has a refresh token for this access token, it wins over the one in the store.
  cache->Put(cache::KeyAuthOAuth2RefreshToken("acc"), "refresh-from-cache");
  EXPECT_EQ(providers->ParseCookie(ctx, cookie())->RefreshToken, "refresh-from-cache");
  EXPECT_EQ(providers->ParseCookie(ctx, "oauth=github:r1:acc").error().Msg, "unable to parse OAuth2 authentication cookie");
  // Unlike LDAP cookies, these are not percent-decoded, so escaped colons separate nothing.
  EXPECT_EQ(providers->ParseCookie(ctx, "oauth=github%3Ar1%3Aacc%3Asig").error().Msg,
            "unable to parse OAuth2 authentication cookie");
  // All four parts are there but the remote id is empty, which has a message of its own.
  EXPECT_EQ(providers->ParseCookie(ctx, "oauth=github::acc:sig").error().Msg,
            "missing OAuth2 authentication cookie contents");
}

// With the shared key set to empty no cookie passes, neither one computed with an empty string in
// its place nor one properly signed under the earlier key.
TEST_F(OAuthChecks, EmptySharedKeyVerifiesNothing) {
  std::string signedUnderEmpty = "oauth=github:r1:acc:" + sign::Base64Std(*sign::HMACSHA256("github:r1:acc:", ""), false);
  config::Set(config::keys::OAuth2HMACKey, "");
  EXPECT_EQ(providers->ParseCookie(ctx, signedUnderEmpty).error().Msg, "invalid OAuth2 authentication cookie");
  EXPECT_EQ(providers->ParseCookie(ctx, cookie()).error().Msg, "invalid OAuth2 authentication cookie");
}

TEST_F(OAuthChecks, SessionTrustedForTenMinutesThenProviderAsked) {
  // Exactly 600 seconds after the session time in the cached entry, the last moment at which the
  // session is accepted without asking the provider.
  auto now = oauth::TimePoint(std::chrono::seconds(1'700'000'600));
  cache->Put(cache::KeyAuthOAuth2("acc"), "42:x:1700000000:y");
  auto data = providers->CheckCookieAt(ctx, cookie(), 3, now);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->UserID, 42);
  // A client is fetched even so, as the recorded refresh token shows, but it is not asked for user
  // information.
  EXPECT_EQ(*selector->calls, 0);
  EXPECT_EQ(selector->lastToken.RefreshToken, "refresh-from-db");

  // At 601 seconds the session no longer suffices. The provider is asked once, and its answer
  // leads to the same user.
  data = providers->CheckCookieAt(ctx, cookie(), 3, now + std::chrono::seconds(1));
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*selector->calls, 1);
  EXPECT_EQ(data->AccountID, 3);
}

// No session is cached during the table of answers, so each check goes to the provider.
TEST_F(OAuthChecks, ProviderAnswersDecideAfterTheSession) {
  auto now = oauth::TimePoint(std::chrono::seconds(1'700'000'000));
  struct Case {
    errors::Result<oauth::UserInfo> answer;
    std::string message;
    std::int64_t status;
  };
  // An error given as a string is shown without its quotes, and one given as an object as a map
  // with sorted keys. An empty object counts as no error, so the missing address is reported
  // instead. An address that no user is linked to gives 404, and a client that fails gives 500
  // under a more general message.
  const Case cases[] = {
      {oauth::UserInfo{"", "", db::RawJSON{"\"invalid_token\""}},
       "error fetching OAuth2 user information: invalid_token", 403},
      {oauth::UserInfo{"", "", db::RawJSON{R"({"z":1,"a":"b","n":null})"}},
       "error fetching OAuth2 user information: map[a:b n:<nil> z:1]", 403},
      {oauth::UserInfo{"", "", db::RawJSON{"{}"}}, "error fetching OAuth2 user information: no e-mail address", 403},
      {oauth::UserInfo{"nobody@example.test", "", std::nullopt}, "failed to get user by external id from database", 404},
      {std::unexpected(errors::New(errors::ErrServer, "unable to get user info from GitHub OAuth2")),
       "unable to fetch OAuth2 user information", 500},
  };
  for (const auto& c : cases) {
    selector->answer = c.answer;
    auto got = providers->CheckCookieAt(ctx, cookie(), 3, now);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Msg, c.message);
    EXPECT_EQ(got.error().Status, c.status) << c.message;
  }
  // The cookie is validly signed for "GitHub", so it passes the signature check; the refusal comes
  // from the selector, which knows only the exact name.
  auto capitals = providers->CheckCookieAt(ctx, cookie("GitHub"), 3, now);
  EXPECT_EQ(capitals.error().Msg, "unable to create OAuth2 client");
  EXPECT_EQ(capitals.error().Status, 400);
  // A cached session with an unreadable user id is an error in itself; the check doesn't fall back
  // on the provider.
  cache->Put(cache::KeyAuthOAuth2("acc"), "x:y:1700000000:z");
  EXPECT_EQ(providers->CheckCookieAt(ctx, cookie(), 3, now).error().Msg, "unable to parse user id from cached session");
  // A session time the clock cannot hold (past the year 2262) is as unreadable as a malformed one.
  for (const char* since : {"99999999999", "-9223372036854775808"}) {
    cache->Put(cache::KeyAuthOAuth2("acc"), std::string("42:y:") + since + ":z");
    EXPECT_EQ(providers->CheckCookieAt(ctx, cookie(), 3, now).error().Msg,
              "unable to parse session time from cached session") << since;
  }
}

}  // namespace
}  // namespace dravik::auth
