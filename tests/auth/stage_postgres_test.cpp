// The authentication stage of the chain against the real PostgreSQL and memcached, with a fake
// OAuth2 provider and a fake time-series gateway: every credential accepted and refused, the
// request JWT and identity headers, check ownership, and the token-cache reload route.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/db/token_record.h"
#include "auth/oauth/oauth.h"
#include "auth/service.h"
#include "auth/sign/sign.h"
#include "cache/keys.h"
#include "fakes/oauth2_server.h"
#include "pg_fixture.h"
#include "request/accessors.h"
#include "request/jwt.h"
#include "server/frame_fixture.h"
#include "toolkit/parse_number.h"

namespace dravik::server {
namespace {

using frametest::Make;

// FakeGateway tags this check with account 10, the account of the fixture's personal token. A
// different uuid gets account 99.
const std::string kOwnCheck = "0f6e1a9c-3b2d-4c5e-8f70-000000000001";
const std::string kForeignCheck = "0f6e1a9c-3b2d-4c5e-8f70-000000000002";

// Only account 10 has a cluster here, number 3; another account gets ErrNotFound, which the stage
// turns into a 401. Tests put it in place through UseGateway() and read tagReads to learn whether
// ownership was decided from the cache or from the tags.
class FakeGateway final : public LumbraGateway {
 public:
  void Close() override {}
  errors::Result<std::int32_t> GetLumbraClusterID(const request::Context&, std::int32_t accountID) override {
    if (accountID != 10) return std::unexpected(errors::New(errors::ErrNotFound, "no cluster"));
    return 3;
  }
  errors::Result<std::vector<std::string>> GetCheckTags(const request::Context&, std::string_view uuid) override {
    ++tagReads;
    // The first tag carries no number. The check is still accepted for account 10, so a tag that
    // does not parse has to be skipped and the search has to go on to the next one.
    if (uuid == kOwnCheck) return std::vector<std::string>{"__account:x", "__account:10"};
    return std::vector<std::string>{"__account:99"};
  }
  std::atomic<int> tagReads{0};
};

// What the handler saw.
struct Seen {
  // Stays 0 when the chain refuses a request, since the handler is then not reached. The other
  // fields keep what the last accepted request left, so a test resets the struct or checks the
  // status before it relies on them.
  int calls = 0;
  Headers header;
  request::Permissions perm = 0;
  std::int32_t account = 0;
  // Starts at -1, and Run() records -1 for a context without a user, so that a missing user can be
  // told from user id 0.
  std::int32_t user = -1;
  std::int32_t cluster = 0;
  std::string body;
};

// Builds a whole server on the fixture's databases and hands requests straight to its handler
// chain, with no client connection in between. Start() comes first, then the settings, NewServer()
// and the SQL and cache connections. A test that needs clusters or check ownership connects a
// gateway itself, after swapping the factory that makes it.
class StageTest : public ::testing::Test, public auth::testing::PGFixture {
 protected:
  void SetUp() override {
    Start();
    // Port 0 lets the system pick a free port, so suites running side by side do not collide on a
    // fixed address.
    config::Set(config::keys::ServerAddress, "127.0.0.1:0");
    config::Set(config::keys::ServerInternal, "127.0.0.1:0");
    config::Set(config::keys::ProxyAddress, "");
    config::Set(config::keys::StatsFile, "");
    config::Set(config::keys::WebDomain, "example.test");
    // Sends the user lookup of a github cookie to the fake provider, so the OAuth2 test can choose
    // the answer and count the requests.
    config::Set("qorvanta/service/api/oauth2/github/user_info_url", provider.URL("/user"));
    // The OAuth2 test signs its cookie with this same key; if the two differ, the signature no
    // longer matches.
    config::Set(config::keys::OAuth2HMACKey, "oauthshared");
    mainOut = std::make_shared<frametest::MemoryWriter>();
    auto built = NewServer(frametest::MemoryLog(mainOut, logger::LogError),
                           frametest::MemoryLog(std::make_shared<frametest::MemoryWriter>(), logger::LogAccess));
    ASSERT_TRUE(built) << built.error().Text();
    srv = *built;
    ASSERT_TRUE(srv->ConnectSQL());
    ASSERT_TRUE(srv->ConnectCache());
    // The factory is shared state that outlives the test, so TearDown() puts this value back.
    // Otherwise a later test would connect to a fake gateway left over from this one.
    savedGateway = newLumbraClient;
  }
  void TearDown() override {
    newLumbraClient = savedGateway;
    // TearDown() also runs when an assertion ended SetUp() early, and srv may be null then. The
    // server is closed before Stop() ends the fixture it is connected to.
    if (srv) srv->Close();
    srv.reset();
    Stop();
  }
  void UseGateway() {
    gateway = std::make_shared<FakeGateway>();
    // The factory has to be replaced before ConnectLumbra() is called. The fixture keeps its own
    // pointer to the same gateway, so a test can read tagReads while the server uses it.
    newLumbraClient = [g = gateway](Server&) -> std::shared_ptr<LumbraGateway> { return g; };
    ASSERT_TRUE(srv->ConnectLumbra());
  }

  // Runs the request through the chain with authentication, up to a handler that records it.
  BufferedResponse Run(Request r, const std::string& method = "GET") {
    BufferedResponse w;
    srv->makeHandler("test", method, true, true, [this](ResponseWriter& w2, Request& r2) {
      // Runs only for a request the stage let through. The identity is taken both from the headers
      // and from the context, since the stage fills in the two separately.
      ++seen.calls;
      seen.header = r2.Header;
      seen.perm = request::ContextPermissions(r2.Ctx);
      seen.account = request::ContextAccountID(r2.Ctx).value_or(0);
      seen.user = request::ContextUserID(r2.Ctx).value_or(-1);
      seen.cluster = request::ContextTolvarClusterID(r2.Ctx).value_or(0);
      // Read here, behind the stage, to show that a body the stage had to look into is still whole
      // for the handler.
      seen.body = std::string(r2.Body().value_or(""));
      w2.WriteHeader(200);
    })(w, r);
    return w;
  }
  static std::string Message(const BufferedResponse& w) {
    // Falls back to the raw body when it is no JSON object or has no "message", so a failed
    // comparison still prints what the server answered.
    auto doc = json::Read(w.Body());
    return doc && doc->is_object() && doc->contains("message") ? (*doc)["message"].get<std::string>() : w.Body();
  }
  std::string JWT(std::int32_t account, std::int32_t user, request::Permissions perm, std::int32_t token = 0) {
    // Signs with the request package's own CreateToken(), so the stage accepts the result as a
    // genuine JWT. The result is used unchecked, which needs the signing key to be configured
    // already. With the default token of 0 the request has no API token behind it, and the token
    // id header reads "0".
    request::TokenClaims claims;
    claims.AccountID = account;
    claims.UserID = user;
    claims.Perm = perm;
    claims.TokenID = token;
    return *request::CreateToken(request::Context(), &claims);
  }
  std::string Basic(const std::string& user, const std::string& password) {
    // The application name travels as the user and the API token as the password.
    return "Basic " + auth::sign::Base64Std(user + ":" + password, true);
  }

  fakes::OAuth2Server provider;
  std::shared_ptr<frametest::MemoryWriter> mainOut;
  std::shared_ptr<Server> srv;
  std::shared_ptr<FakeGateway> gateway;
  LumbraClientFactory savedGateway;
  Seen seen;
};

// The token is sent with blanks around it, a session cookie that would not decode to a user, and a
// user id header of the caller's own. The blanks are trimmed, the cookie does not spoil the
// request, and the header comes out as 44, the token's user, instead of 1.
TEST_F(StageTest, APITokenIssuesARequestJWTAndSetsTheIdentityHeaders) {
  auto w = Run(Make("GET", "/thing", {{"X-Qorvanta-Auth-Token", "  " + personal + " "},
                                      {"X-Qorvanta-App-Name", "known"},
                                      {"X-Qorvanta-User-Id", "1"},
                                      {"Cookie", "qorvanta_session=garbage"}}));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(seen.perm, 6);
  EXPECT_EQ(seen.account, 10);
  EXPECT_EQ(seen.user, 44);
  EXPECT_EQ(seen.header.Get("X-Qorvanta-Account"), "10");
  EXPECT_EQ(seen.header.Get("X-Qorvanta-Account-Id"), "10");
  EXPECT_EQ(seen.header.Get("X-Qorvanta-Auth-Token-Id"), "1");
  EXPECT_EQ(seen.header.Get("X-Qorvanta-User-Id"), "44");
  // The handler receives a signed JWT in place of the API token. Its "tid" claim is the same token
  // id, 1, as in the X-Qorvanta-Auth-Token-Id header.
  auto claims = request::ValidateToken(request::Context(), seen.header.Get("X-Qorvanta-JWT"));
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["tid"], 1);

  // Each request gets a JWT of its own; the second is answered from the cache record.
  ASSERT_EQ(Run(Make("GET", "/thing", {{"X-Qorvanta-Auth-Token", personal}, {"X-Qorvanta-App-Name", "known"}})).Status(), 200);
  EXPECT_TRUE(cache->Get(request::Context(), auth::db::TokenRecordKey(personal)));
}

// The header form of the token is trimmed, but a Basic password is taken as sent. One leading
// blank therefore makes it a different, unknown token and gives 401.
TEST_F(StageTest, BasicAuthenticationIsTheSameCredentialUntrimmed) {
  ASSERT_EQ(Run(Make("GET", "/thing", {{"Authorization", Basic("known", personal)}})).Status(), 200);
  EXPECT_EQ(seen.account, 10);
  auto blank = Run(Make("GET", "/thing", {{"Authorization", Basic("known", " " + personal)}}));
  EXPECT_EQ(blank.Status(), 401);
  EXPECT_EQ(Message(blank), "invalid authentication token");
}

// Each row must be refused with its own status and message before the handler runs. The status is
// part of the contract: a token that is missing, unknown or belongs to an unconfirmed user gives
// 401, while the rows with a bad account id, JWT or cookie, or with no permissions, give 403.
TEST_F(StageTest, RefusedCredentials) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    int status;
    std::string message;
  };
  // The token without a role is found, but carries no permission bits, hence 403. "1x" is refused
  // whole and not read as account 1. A bad JWT is final even with a good API token beside it, so
  // there is no falling back to the next credential. In the cookie row %5f decodes to an
  // underscore, which makes it the session cookie, and %zz is no valid escape.
  const Case cases[] = {
      {{}, "/thing", 401, "unauthenticated request"},
      {{{"X-Qorvanta-Auth-Token", retired}}, "/thing", 401, "invalid authentication token"},
      {{{"X-Qorvanta-Auth-Token", unconfirmed}}, "/thing", 401, "user not confirmed"},
      {{{"X-Qorvanta-Auth-Token", noRole}}, "/thing", 403, "unable to validate authentication token"},
      {{{"X-Qorvanta-Auth-Token", personal}, {"X-Qorvanta-Account-Id", "1x"}}, "/thing", 403,
       "invalid account id header provided"},
      {{{"X-Qorvanta-JWT", "not.a.jwt"}, {"X-Qorvanta-Auth-Token", personal}}, "/thing", 403,
       "unable to validate authentication token"},
      {{{"Cookie", "qorvanta%5fsession=%zz"}}, "/thing", 403, "unable to decode request cookie: "},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the count of 0 below speaks of this request alone.
    seen = {};
    auto w = Run(Make("GET", c.target, c.headers));
    EXPECT_EQ(w.Status(), c.status) << c.message;
    // Compared by its beginning, because the cookie message goes on with the decoder's own detail.
    EXPECT_TRUE(Message(w).starts_with(c.message)) << Message(w);
    EXPECT_EQ(seen.calls, 0);
  }
  // A request with no credentials is also told which scheme to use; this header is what makes a
  // browser ask for a user and password.
  auto none = Run(Make("GET", "/thing"));
  EXPECT_EQ(none.ResponseHeaders().Get("WWW-Authenticate"), "Basic realm=\"Restricted\"");
}

// The claims decide the identity, and what the caller wrote in the same headers is overwritten.
// The account_id in the target is no number, yet the request passes, because the account comes
// from the JWT.
TEST_F(StageTest, PresentedJWTReplacesTheCallersIdentityHeaders) {
  std::string jwt = JWT(10, 44, 4);
  auto w = Run(Make("GET", "/thing?account_id=abc", {{"X-Qorvanta-JWT", jwt},
                                                     {"X-Qorvanta-User-Id", "1"},
                                                     {"X-Qorvanta-Account", "1"},
                                                     {"X-Qorvanta-Auth-Token-Id", "1"}}));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(seen.header.Get("X-Qorvanta-User-Id"), "44");
  EXPECT_EQ(seen.header.Get("X-Qorvanta-Account"), "10");
  // JWT() left the token id at 0, so "0" replaces the caller's "1" and the header is not left as
  // it came.
  EXPECT_EQ(seen.header.Get("X-Qorvanta-Auth-Token-Id"), "0");
  EXPECT_EQ(seen.perm, 4);
  // A good signature is not enough: claims with no permission bit are refused, as a token without
  // a role is.
  auto noBits = Run(Make("GET", "/thing", {{"X-Qorvanta-JWT", JWT(10, 44, 0)}}));
  EXPECT_EQ(Message(noBits), "unable to validate authentication token");
}

TEST_F(StageTest, SharedGraphAuthenticatesReadsOnSharePathsOnly) {
  const std::string graph = toolkit::NewUUID();
  // The key counts by its name in access_keys; its value may be null, as it is for k1. The fresh
  // uuid keeps the row apart from those of other runs.
  db->Exec("INSERT INTO saved_graphs (graphid, json, account_id) VALUES ('" + graph +
           "', '{\"access_keys\":{\"k1\":null}}', 10)");
  // A share id is the kind of object, two dashes, its uuid, a colon and the access key.
  const std::string share = "graph--" + graph + ":k1";
  ASSERT_EQ(Run(Make("GET", "/metric/5?share_id=" + share)).Status(), 200);
  // A share gives bit 4 alone, whatever the graph's owner may do, and the account of the saved
  // graph. It stands for no user, so the user id header is "0".
  EXPECT_EQ(seen.perm, 4);
  EXPECT_EQ(seen.account, 10);
  EXPECT_EQ(seen.header.Get("X-Qorvanta-User-Id"), "0");

  // On a path that is not open to shares the id is not considered, and the answer is the one for a
  // request without credentials.
  auto elsewhere = Run(Make("GET", "/check_bundle?share_id=" + share));
  EXPECT_EQ(Message(elsewhere), "unauthenticated request");
  EXPECT_EQ(Run(Make("POST", "/metric", {}, "{}"), "POST").Status(), 401);

  // A POST to /zelk carries the share id inside its JSON body, so the stage has to read the body
  // and then leave it readable for the handler. The path must match exactly: with a trailing slash
  // the same body gives 401.
  std::string body = "{\"share_id\":\"" + share + "\",\"query\":\"x\"}";
  ASSERT_EQ(Run(Make("POST", "/zelk", {}, body), "POST").Status(), 200);
  EXPECT_EQ(seen.body, body) << "the handler still reads the whole body";
  EXPECT_EQ(Run(Make("POST", "/zelk/", {}, body), "POST").Status(), 401);
}

TEST_F(StageTest, SignedUserCookieActsInTheNamedAccount) {
  // The signature covers the user id and the user's password hash as stored by the fixture. The
  // key must be the one the fixture configures, or the cookie is refused.
  auto sig = auth::SignUserCookie(44, "hash44", "stage-jwt-and-cookie-key");
  ASSERT_TRUE(sig);
  // The session cookie is found behind another one. It names a user but no account, so without an
  // account id in the query or a header the request cannot be placed and is refused.
  auto noAccount = Run(Make("GET", "/thing", {{"Cookie", "other=1; qorvanta_session=44:" + *sig}}));
  EXPECT_EQ(Message(noAccount), "unable to retrieve account id from context token");
  ASSERT_EQ(Run(Make("GET", "/thing?account_id=10", {{"Cookie", "qorvanta_session=44:" + *sig}})).Status(), 200);
  // The bits are joined with OR: 6 is 110 and 1 is 001, which gives 111, or 7.
  EXPECT_EQ(seen.perm, 7) << "role bits 6 with extended bit 1";
  EXPECT_EQ(seen.header.Get("X-Qorvanta-Auth-Token-Id"), "0");
  // The account may come from the header as well. The cookie's name and value are percent-decoded
  // before they are matched and split: %5f is the underscore and %3A the colon after the user id.
  ASSERT_EQ(Run(Make("GET", "/thing", {{"X-Qorvanta-Account-Id", "10"},
                                       {"Cookie", "qorvanta%5fsession=44%3A" + *sig}})).Status(), 200);
}

TEST_F(StageTest, OAuth2CookieAskedOfTheProviderAfterTheSession) {
  // The fake provider answers by access token. The email is what ties the answer to user 44,
  // through the external login the fixture holds for it.
  provider.SetUser("acc44", {200, R"({"email":"jo@example.test"})"});
  auto sig = auth::oauth::CookieSignature("github", "r44", "acc44", "oauthshared");
  ASSERT_TRUE(sig);
  // The parts after "oauth=" are the provider, the remote id, the access token and the signature
  // over those three.
  std::string cookie = "qorvanta_session=oauth=github:r44:acc44:" + *sig;
  // The refresh token comes from the store: the external login with remote id "r44" must exist.
  db->Exec("INSERT INTO user_external_logins (user_id, remote_id, provider_type, access_token, refresh_token)"
           " VALUES (44, 'r44', 'oauth2', 'acc44', 'ref')");
  auto w = Run(Make("GET", "/thing?account_id=10", {{"Cookie", cookie}}));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(seen.user, 44);
  EXPECT_EQ(provider.Requests(), 1);

  // The same cookie with the same good signature is refused once the provider rejects the access
  // token. The earlier success was thus not remembered, and the provider's own error text is
  // passed on behind the stage's message.
  provider.SetUser("acc44", {401, R"({"error":"token revoked"})"});
  auto revoked = Run(Make("GET", "/thing?account_id=10", {{"Cookie", cookie}}));
  EXPECT_EQ(revoked.Status(), 403);
  EXPECT_EQ(Message(revoked), "error fetching OAuth2 user information: token revoked");
}

// Each request to a Lumbra path must concern checks of the caller's account. The steps depend on
// one another: the first request leaves an ownership entry in the cache, and later steps use it,
// falsify it and delete it.
TEST_F(StageTest, ClusterAndCheckOwnership) {
  UseGateway();
  std::string rw = JWT(10, 44, 6);
  ASSERT_EQ(Run(Make("GET", "/lumbra/raw/" + kOwnCheck + "/m", {{"X-Qorvanta-JWT", rw}})).Status(), 200);
  EXPECT_EQ(seen.cluster, 3);
  auto foreign = Run(Make("GET", "/lumbra/raw/" + kForeignCheck + "/m", {{"X-Qorvanta-JWT", rw}}));
  EXPECT_EQ(Message(foreign), "unable to access requested check");
  // All permission bits make an account admin, not a super login: only the latter skips ownership.
  EXPECT_EQ(Message(Run(Make("GET", "/lumbra/raw/" + kForeignCheck + "/m", {{"X-Qorvanta-JWT", JWT(10, 44, 7)}}))),
            "unable to access requested check");
  // These claims differ from the refused ones just above only in user id 1 and token id 1.
  ASSERT_EQ(Run(Make("GET", "/lumbra/raw/" + kForeignCheck + "/m", {{"X-Qorvanta-JWT", JWT(10, 1, 7, 1)}})).Status(),
            200);

  // The first request of this test already read the tags of the own check and cached its account,
  // so the count must stand still from here on.
  int reads = gateway->tagReads;
  ASSERT_EQ(Run(Make("GET", "/lumbra/raw/" + kOwnCheck + "/m", {{"X-Qorvanta-JWT", rw}})).Status(), 200);
  EXPECT_EQ(gateway->tagReads, reads) << "the ownership entry spares the tag read";
  // Puts account 11 in the entry while the tags still say 10. The caller of account 10 is now
  // refused without a tag read, which shows that a cached entry is believed over the gateway.
  ASSERT_TRUE(cache->Set(request::Context(), cache::Item{cache::KeyCheckAccountID(kOwnCheck), "11", 0, 60, 0}));
  EXPECT_EQ(Message(Run(Make("GET", "/lumbra/raw/" + kOwnCheck + "/m", {{"X-Qorvanta-JWT", rw}}))),
            "unable to access requested check");
  EXPECT_EQ(gateway->tagReads, reads);
  // Without this the false entry would still hold for the fetch requests below, and the one that
  // names only the own check would be refused.
  ASSERT_TRUE(cache->Delete(request::Context(), cache::KeyCheckAccountID(kOwnCheck)));

  // Own, unnamed and foreign streams together: one stream that is not the caller's refuses the
  // whole request, and nothing is filtered out of it.
  std::string fetch = R"({"streams":[{"uuid":")" + kOwnCheck + R"("},{"name":"x"},{"uuid":")" + kForeignCheck + R"("}]})";
  auto mixed = Run(Make("POST", "/lumbra/fetch", {{"X-Qorvanta-JWT", rw}}, fetch), "POST");
  EXPECT_EQ(Message(mixed), "unable to access requested fetch check");
  std::string unnamed = R"({"streams":[{"uuid":")" + kOwnCheck + R"("},{"name":"x"}]})";
  EXPECT_EQ(Message(Run(Make("POST", "/lumbra/fetch", {{"X-Qorvanta-JWT", rw}}, unnamed), "POST")),
            "unable to access requested fetch check")
      << "a stream with no check to verify is refused";
  std::string own = R"({"streams":[{"uuid":")" + kOwnCheck + R"("}]})";
  ASSERT_EQ(Run(Make("POST", "/lumbra/fetch", {{"X-Qorvanta-JWT", rw}}, own), "POST").Status(), 200);
  EXPECT_EQ(seen.body, own);
  // Valid JSON, but an array where an object is needed, so it fails as a body that cannot be
  // decoded and not as an ownership refusal.
  EXPECT_EQ(Message(Run(Make("POST", "/lumbra/fetch", {{"X-Qorvanta-JWT", rw}}, "[1]"), "POST")),
            "unable to decode Lumbra fetch request body");

  // The gateway knows no cluster for account 12, and that refuses the request even with all
  // permission bits and on a path outside /lumbra.
  auto noCluster = Run(Make("GET", "/thing", {{"X-Qorvanta-JWT", JWT(12, 44, 7)}}));
  EXPECT_EQ(noCluster.Status(), 401);
  EXPECT_EQ(Message(noCluster), "unauthorized request invalid account");
}

TEST_F(StageTest, TokenCacheReloadNeedsEveryBit) {
  BufferedResponse w;
  // Made with a JWT and not with the personal token, because a request with that token would write
  // the very record whose absence is checked below. The route is reached through InternalMux(),
  // not through Run().
  Request rw = Make("POST", "/token/sync", {{"X-Qorvanta-JWT", JWT(10, 44, 6)}});
  srv->InternalMux(w, rw);
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(Message(w), "admin permission is required to perform this request");
  EXPECT_FALSE(cache->Get(request::Context(), auth::db::TokenRecordKey(personal)));

  // The setting is a JSON object of application name to token, and the request below presents the
  // same pair in its two headers.
  config::Set(config::keys::WebSuperLogins, "{\"ops\":\"" + accountToken + "\"}");
  BufferedResponse ok;
  Request all = Make("POST", "/token/sync", {{"X-Qorvanta-App-Name", "ops"}, {"X-Qorvanta-Auth-Token", accountToken}});
  srv->InternalMux(ok, all);
  ASSERT_EQ(ok.Status(), 200) << ok.Body();
  EXPECT_EQ(ok.Body(), "{\"success\":true}\n");
  // This test never presents the personal token, so its record can only have come from the bulk
  // load.
  EXPECT_TRUE(cache->Get(request::Context(), auth::db::TokenRecordKey(personal)));
}

// A gateway that reads the account's cluster through the server's cache client, after changing
// the record on the server: the value read tells whether the record came along with the token's.
class ClusterReadingGateway final : public LumbraGateway {
 public:
  // Holds the server by reference, so the server must outlive it. The direct client is the
  // fixture's own, apart from the one the server reads with.
  ClusterReadingGateway(Server& srv, std::shared_ptr<cache::Client> direct) : srv_(srv), direct_(std::move(direct)) {}
  void Close() override {}
  errors::Result<std::int32_t> GetLumbraClusterID(const request::Context& ctx, std::int32_t accountID) override {
    const auto key = cache::KeyAccountTolvarClusterID(accountID);
    // Each call stores the next number before it reads. A reply fetched earlier therefore still
    // holds the previous number, while a fresh read returns the one just written.
    if (auto st = direct_->Set(request::Context(), cache::Item{key, std::to_string(++stored), 0, 60}); !st)
      return std::unexpected(st.error());
    auto item = srv_.Cache()->GetReadingAhead(ctx, key, accountID);
    if (!item) return std::unexpected(item.error());
    return toolkit::ParseDecimalInt32(item->Value).value_or(0);
  }
  // Counted up before use, so the first value stored is 101.
  int stored = 100;

 private:
  Server& srv_;
  std::shared_ptr<cache::Client> direct_;
};

// Once a token's account is known from an earlier request, the token's read brings the account's
// cluster record along: the stage takes that reply instead of reading the record again.
TEST_F(StageTest, TheTokensReadBringsTheClusterRecordOfTheAccountItNamedLastTime) {
  // An account of its own: other suites on these servers read account 10's cluster, and the
  // entry written here is removed at the end.
  const std::int32_t account = 900000 + static_cast<std::int32_t>(getpid() % 90000);
  const std::string id = std::to_string(account);
  const std::string own = toolkit::NewUUID();
  // Role 2 gives the token permission bits; without a role the requests would be refused. The
  // application name is registered too, so the requests below present a known one.
  db->Exec("INSERT INTO accounts (account_id, status) VALUES (" + id + ", 'active');"
           "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES (44, " + id + ", 2);"
           "INSERT INTO api_auth_tokens (auth_token_id, auth_token, account_id, role_id, status, user_id,"
           " is_account_token) VALUES (20, '" + own + "', " + id + ", 2, 'active', 44, false);"
           "INSERT INTO api_applications (auth_token_id, app_name) VALUES (20, 'known');");
  // A destructor does the clean-up because a failed ASSERT leaves the test at once. It runs before
  // TearDown(), while the cache is still there.
  struct Forget {
    std::shared_ptr<cache::Client> cache;
    std::int32_t account;
    ~Forget() { (void)cache->Delete(request::Context(), cache::KeyAccountTolvarClusterID(account)); }
  } const forget{cache, account};
  auto reading = std::make_shared<ClusterReadingGateway>(*srv, cache);
  newLumbraClient = [reading](Server&) -> std::shared_ptr<LumbraGateway> { return reading; };
  ASSERT_TRUE(srv->ConnectLumbra());
  const std::vector<std::pair<std::string, std::string>> token{{"X-Qorvanta-Auth-Token", own},
                                                               {"X-Qorvanta-App-Name", "known"}};

  ASSERT_EQ(Run(Make("GET", "/thing", token)).Status(), 200);
  EXPECT_EQ(seen.account, account);
  EXPECT_EQ(seen.cluster, 101) << "nothing known of the token yet: the record is read when asked for";
  // The token's read fetches 101 along with it, then the gateway stores 102, and the reply already
  // at hand is used. A second read of the record would have given 102.
  ASSERT_EQ(Run(Make("GET", "/thing", token)).Status(), 200);
  EXPECT_EQ(seen.cluster, 101) << "the value the server held at the token's read";
  // Here no token is looked up, so nothing was fetched ahead: the gateway stores 103 and reads
  // that same 103.
  ASSERT_EQ(Run(Make("GET", "/thing", {{"X-Qorvanta-JWT", JWT(account, 44, 4)}})).Status(), 200);
  EXPECT_EQ(seen.cluster, 103) << "a caller's own JWT reads no token";
}

}  // namespace
}  // namespace dravik::server
