// The help-desk sign-on: the service's build from its settings, the login redirect, and the
// authenticated redirect back with a signed token.
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "request/jwt_codec.h"
#include "request/token_settings.h"
#include "server/frame_fixture.h"
#include "server/routes/jwt_freshdesk_service.h"
#include "stub_auth.h"
#include "toolkit/url_query.h"

namespace dravik::server {
namespace {

using frametest::Make;
using request::testing_support::TempDir;
using request::testing_support::TestRSAKeys;

// Drives the help-desk routes from their settings to the signed redirect, with the authentication
// service and the user reader replaced through two process-wide hooks. The service under test
// keeps the outcome of its first build, even a failed one, so the settings must be in place before
// the first request and the fixture resets the service around each test. Most route tests call the
// public handler directly; one starts the listener to look at the header bytes and log lines it
// really produces. The template tests need no server and cover only the parsing and filling of the
// redirect address.
constexpr const char* kToken = "0f6e1a9c-3b2d-4c5e-8f70-112233445566";

class FreshdeskTest : public frametest::FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // Drops a service left by an earlier test, so that this test's settings decide the build.
    jwt::freshdesk::ResetService();
    config::Set(config::keys::TokenHMACKey, "jwt-key");
    savedAuth = getAuthService;
    savedUser = getFreshdeskUser;
    request::TokenClaims claims;
    claims.AccountID = 12;
    claims.UserID = 44;
    claims.Perm = 4;
    // The claims are captured by value because the hook is called after SetUp has returned and its
    // local is gone.
    getAuthService = [claims](Server&) { return std::make_shared<auth::testing::StubAuthService>(kToken, claims); };
    getFreshdeskUser = [](Server&, const request::Context&, std::int32_t id) -> errors::Result<FreshdeskUser> {
      // Knows only user 44, the one in the claims above; another id takes the not-found path.
      if (id != 44) return std::unexpected(errors::New(errors::ErrNotFound, "user not found"));
      return FreshdeskUser{"jo@example.test", "Jo", "Doe", "/user/44"};
    };
  }
  void TearDown() override {
    // The hooks outlive the fixture, so without this later tests in the process would go on using
    // the stubs.
    getAuthService = savedAuth;
    getFreshdeskUser = savedUser;
    jwt::freshdesk::ResetService();
    FrameTest::TearDown();
  }
  // Kept out of SetUp so that a test can send requests while the service still has no settings.
  void Configure() {
    config::Set(config::keys::JWTFreshdeskPrivateKeyFile, dir.Write("desk.pem", TestRSAKeys().privatePEM));
    // One placeholder is written without inner spaces and one with them, so both spellings have to
    // parse.
    config::Set(config::keys::JWTFreshdeskRedirectURL, "https://desk.example.test/sso?state={{.State}}&id_token={{ .Token }}");
    config::Set(config::keys::JWTFreshdeskLoginURL, "https://app.example.test/login?lang=en");
    // The address already has a query: keep=1 must survive, and state=old must give way to the
    // caller's state.
    config::Set(config::keys::JWTFreshdeskAuthURL, "https://api.example.test/jwt/freshdesk/auth?keep=1&state=old");
  }
  TempDir dir;
  AuthServiceFactory savedAuth;
  FreshdeskUserReader savedUser;
};

// The order of the two escapes shows in the result: "&" first becomes "&amp;" and then
// "%26amp%3B", and "+" becomes "&#43;" and then "%26%2343%3B". Query escaping alone would give
// just "%26" and "%2B". The token "x.y" holds nothing to escape.
TEST(FreshdeskTemplate, InsertedValuesAreEscapedAsHTMLTextThenAsQueryValues) {
  auto t = jwt::freshdesk::RedirectTemplate::Parse("u?s={{.State}}&t={{.Token}}");
  ASSERT_TRUE(t);
  // The help desk reads back the HTML text ("a&amp;b&#43;c..."), never a parameter of its own.
  EXPECT_EQ(t->Execute("a&b+c<\"'>", "x.y"), "u?s=a%26amp%3Bb%26%2343%3Bc%26lt%3B%26%2334%3B%26%2339%3B%26gt%3B&t=x.y");
  // An unknown field and an unclosed placeholder both fail at parsing, before there is a value to
  // insert.
  EXPECT_FALSE(jwt::freshdesk::RedirectTemplate::Parse("u?s={{.Other}}"));
  EXPECT_FALSE(jwt::freshdesk::RedirectTemplate::Parse("u?s={{.State"));
}

TEST_F(FreshdeskTest, LoginRedirectCarriesTheAuthenticationURL) {
  Configure();
  // The state decodes to "s&1", so it would split into two parameters if it were put back
  // unescaped.
  auto w = Public(Make("GET", "/jwt/freshdesk/login?state=s%261&nonce=n1"));
  ASSERT_EQ(w.Status(), 303) << w.Body();
  std::string location = w.ResponseHeaders().Get("Location");
  ASSERT_TRUE(location.starts_with("https://app.example.test/login?")) << location;
  // Parsing takes off one level of escaping, which leaves whereTo as a whole address whose own
  // query is still escaped.
  auto query = toolkit::ParseQuery(location.substr(location.find('?') + 1));
  ASSERT_TRUE(query);
  EXPECT_EQ((*query)["lang"], std::vector<std::string>{"en"});
  // The merged parameters come out sorted by name: keep, nonce, state. The old state is replaced,
  // not joined by a second one.
  EXPECT_EQ((*query)["whereTo"],
            std::vector<std::string>{"https://api.example.test/jwt/freshdesk/auth?keep=1&nonce=n1&state=s%261"});
}

TEST_F(FreshdeskTest, LoginNeedsStateAndNonce) {
  Configure();
  auto noNonce = Public(Make("GET", "/jwt/freshdesk/login?state=s"));
  EXPECT_EQ(noNonce.Status(), 400);
  EXPECT_NE(noNonce.Body().find("missing nonce"), std::string::npos);
  // A parameter that is present but empty counts as missing.
  auto emptyState = Public(Make("GET", "/jwt/freshdesk/login?state=&nonce=n"));
  EXPECT_NE(emptyState.Body().find("missing state"), std::string::npos);
  // Another method or a longer path matches no route, hence 404 and not 405 or 400.
  EXPECT_EQ(Public(Make("POST", "/jwt/freshdesk/login?state=s&nonce=n")).Status(), 404);
  EXPECT_EQ(Public(Make("GET", "/jwt/freshdesk/login/more?state=s&nonce=n")).Status(), 404);
}

TEST_F(FreshdeskTest, AnUnconfiguredServiceStaysUnavailableUntilRestart) {
  // This first request triggers the build without settings, and its failure is what the later
  // requests meet.
  auto w = Public(Make("GET", "/jwt/freshdesk/login?state=s&nonce=n"));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_NE(w.Body().find("invalid jwt freshdesk service (not ready)"), std::string::npos);
  Configure();
  EXPECT_EQ(Public(Make("GET", "/jwt/freshdesk/login?state=s&nonce=n")).Status(), 500);
  // Both routes share the one service, so even a request with a token gets the same 500.
  EXPECT_EQ(Public(Make("GET", "/jwt/freshdesk/auth?state=s&nonce=n", {{"X-Qorvanta-Auth-Token", kToken}})).Status(),
            500);
}

TEST_F(FreshdeskTest, AuthenticatedRedirectSignsTheUser) {
  Configure();
  // "a%2Bb" decodes to "a+b", which the template turns into "a&#43;b" and then into
  // "a%26%2343%3Bb" in the prefix below.
  auto w = Public(Make("GET", "/jwt/freshdesk/auth?state=a%2Bb&nonce=n1", {{"X-Qorvanta-Auth-Token", kToken}}));
  ASSERT_EQ(w.Status(), 303) << w.Body();
  std::string location = w.ResponseHeaders().Get("Location");
  const std::string prefix = "https://desk.example.test/sso?state=a%26%2343%3Bb&id_token=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  // The token is the last thing in the template, so all that follows the prefix belongs to it.
  std::string token = location.substr(prefix.size());

  // Decoding with the public half of the pair whose private half Configure wrote shows that the
  // configured key made the signature.
  auto publicKey = request::ReadPublicKeyPEM(TestRSAKeys().publicPEM);
  ASSERT_TRUE(publicKey);
  request::JWTKeys keys;
  keys.PublicKey = *publicKey;
  auto claims = request::DecodeJWT(token, keys, std::time(nullptr));
  ASSERT_TRUE(claims) << claims.error().text;
  EXPECT_EQ((*claims)["sub"], "jo@example.test");
  EXPECT_EQ((*claims)["email"], "jo@example.test");
  EXPECT_EQ((*claims)["nonce"], "n1");
  EXPECT_EQ((*claims)["given_name"], "Jo");
  EXPECT_EQ((*claims)["family_name"], "Doe");
  // The token carries no expiry claim of its own.
  EXPECT_FALSE(claims->contains("exp"));

  // The first request lacks the token header and gets 401; the second has it but no nonce and gets
  // 400.
  EXPECT_EQ(Public(Make("GET", "/jwt/freshdesk/auth?state=s&nonce=n1")).Status(), 401);
  auto noNonce = Public(Make("GET", "/jwt/freshdesk/auth?state=s", {{"X-Qorvanta-Auth-Token", kToken}}));
  EXPECT_EQ(noNonce.Status(), 400);
}


// CR and LF turn into "%0D%0A" and a space into "+", so the inserted text stays inside one
// parameter. Origin keeps the scheme and host and drops the path and query.
TEST(FreshdeskTemplate, InsertedValuesCannotEndTheAddress) {
  auto t = jwt::freshdesk::RedirectTemplate::Parse("https://desk.example.test/sso?state={{.State}}&t={{.Token}}");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Execute("x\r\nLocation: https://attacker.example.test/", "a.b"),
            "https://desk.example.test/sso?state=x%0D%0ALocation%3A+https%3A%2F%2Fattacker.example.test%2F&t=a.b");
  EXPECT_EQ(t->Origin(), "https://desk.example.test");
}

// Through the listener: a caller's state and nonce with line breaks and NUL reach the answer only
// escaped, in exactly one Location header on the configured hosts, and the log lines hold neither
// the caller's line breaks nor the signed token.
TEST_F(FreshdeskTest, LineBreaksInStateAndNonceNeverReachTheAnswerHeaders) {
  Configure();
  // Serve blocks until Close, so it runs on its own thread and its result is collected near the
  // end.
  auto serving = std::async(std::launch::async, [&] { return srv->Serve(); });
  std::string address;
  // The address is empty until the listener is up; 500 rounds of 5 ms allow it about 2.5 seconds.
  for (int i = 0; i < 500 && address.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    address = srv->ListenAddress("api");
  }
  ASSERT_FALSE(address.empty());

  struct Case {
    std::string target;
    std::string host;  // the configured host the one Location must name
  };
  // Decoded, this holds a CR LF pair, while the next one holds a lone LF, so both kinds of line
  // break are tried.
  const std::string attack = "x%0D%0ALocation:%20https://attacker.example.test/";
  const std::string injected = "x%0AX-Injected:%201";
  const Case cases[] = {
      {"/jwt/freshdesk/auth?state=" + attack + "&nonce=n%0D%0AX-Injected:%201", "https://desk.example.test/"},
      {"/jwt/freshdesk/auth?state=" + injected + "&nonce=n", "https://desk.example.test/"},
      {"/jwt/freshdesk/login?state=" + attack + "&nonce=" + injected, "https://app.example.test/"},
      {"/jwt/freshdesk/login?state=" + injected + "&nonce=n", "https://app.example.test/"},
  };
  std::vector<std::string> tokens;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    frametest::Connection conn(address);
    ASSERT_TRUE(conn.Send(frametest::RequestText("GET", c.target, {}, fmt::format("X-Qorvanta-Auth-Token: {}\r\n", kToken))));
    auto a = conn.Read();
    ASSERT_EQ(a.status, 303) << a.body;
    std::map<std::string, int> seen;
    for (const auto& [name, value] : a.headers) {
      std::string lower = name;
      // Header names ignore case, so "Location" and "location" must fall under one count. The cast
      // is needed because tolower is undefined for negative char values.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      ++seen[lower];
      // The explicit length 3 keeps the NUL in the set; without it the text would end before the
      // NUL.
      EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << name;
    }
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(seen.count("x-injected"), 0u);
    std::string location = a.Header("Location");
    EXPECT_TRUE(location.starts_with(c.host)) << location;
    EXPECT_EQ(location.find("attacker.example.test/&"), std::string::npos) << location;
    // 9 is the length of "id_token=". Only the auth redirects carry it, so the four cases leave
    // two tokens.
    if (auto at = location.find("id_token="); at != std::string::npos) tokens.push_back(location.substr(at + 9));
  }
  // A NUL byte in a query value is refused before any route reads it: no redirect at all.
  for (std::string_view target : {"/jwt/freshdesk/auth?state=x%00%0D%0AX-Injected:%201&nonce=n",
                                   "/jwt/freshdesk/login?state=x%00&nonce=n"}) {
    frametest::Connection conn(address);
    ASSERT_TRUE(conn.Send(frametest::RequestText("GET", target, {}, fmt::format("X-Qorvanta-Auth-Token: {}\r\n", kToken))));
    auto a = conn.Read();
    EXPECT_EQ(a.status, 400) << target << " " << a.body;
    EXPECT_TRUE(a.Header("Location").empty()) << target;
    EXPECT_TRUE(a.Header("X-Injected").empty()) << target;
  }
  // Without this the log checks below would pass on an empty list, having compared nothing.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_FALSE(mainOut->WaitFor({"jwt auth redirect", "[REDACTED]"}).empty());
  // Closing the server and waiting for Serve to return comes before the log lines are read, so
  // serving has ended by then.
  srv->Close();
  EXPECT_TRUE(serving.get());
  for (const auto& line : mainOut->Lines()) {
    // Every line is one line that starts with its time stamp, whatever the caller sent.
    EXPECT_TRUE(line.size() > 4 && line.starts_with("20") && line.find('\n') == line.size() - 1) << line;
    for (const auto& token : tokens) EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("\nX-Injected"), std::string::npos) << line;
  }
  for (const auto& line : accessOut->Lines())
    for (const auto& token : tokens) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

}  // namespace
}  // namespace dravik::server
