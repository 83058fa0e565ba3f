// The e-mail route of the internal listener over a stand-in service.
#include <gtest/gtest.h>

#include "auth/stub_auth.h"
#include "server/health_fixture.h"
#include "server/routes/email.h"

namespace dravik::server {
namespace {

using testing_support::RoutesServer;
using testing_support::Send;

// Posts JSON to the e-mail route of a running test server and checks what reaches the service
// behind it and what the client gets back. The fixture swaps the global service and auth factories
// for its own lambdas, and the server under test takes both services through them. The same fake
// is returned for each call, so a test can read in it the messages the route decoded. Swapping
// comes before the server is built, and the old factories are put back afterwards because they
// outlive the fixture.
class FakeEmail final : public EmailService {
 public:
  errors::Result<email::Response> SendEmail(const request::Context&, email::Message* msg) override {
    // Recorded before the null check, so a null message leaves an empty entry rather than none.
    sent.push_back(msg ? std::optional<email::Message>(*msg) : std::nullopt);
    if (!msg) return std::unexpected(errors::New(errors::ErrInvalidRequest, "invalid email request: null"));
    email::Response r;
    r.Results = json::Value{{"id", "<x>"}};
    return r;
  }
  std::vector<std::optional<email::Message>> sent;
};

class EmailRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ApplyBaseSettings();
    saved_ = getEmailService;
    savedAuth_ = getAuthService;
    getEmailService = [f = fake_](Server&) -> std::shared_ptr<EmailService> { return f; };
    getAuthService = [](Server&) -> std::shared_ptr<AuthService> {
      return std::make_shared<auth::testing::StubAuthService>(
          "mail-token", request::TokenClaims{.AccountID = 5, .UserID = 1, .Perm = request::PermSuper});
    };
  }
  void TearDown() override {
    getEmailService = saved_;
    getAuthService = savedAuth_;
  }
  std::shared_ptr<FakeEmail> fake_ = std::make_shared<FakeEmail>();
  EmailServiceFactory saved_;
  AuthServiceFactory savedAuth_;
};

TEST_F(EmailRoutesTest, TheTemplateComesFromThePath) {
  RoutesServer srv;
  const std::string auth = "X-Qorvanta-Auth-Token: mail-token";
  auto a = Send("POST", srv.Internal("/email/mail-templates/welcome"), R"({"to":["a@example.test"],"template":"x"})", {auth});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"results\":{\"id\":\"\\u003cx\\u003e\"}}\n");
  ASSERT_EQ(fake_->sent.size(), 1u);
  // The path wins over the body's "x", and all that follows "/email/" counts, slash included.
  EXPECT_EQ(fake_->sent[0]->Template, "mail-templates/welcome");

  // "%25zz" decodes once to "%zz", which is no valid escape itself, hence the 400. An empty
  // message leaves only the status to compare.
  struct Case {
    std::string url, body;
    long status;
    std::string message;
  } cases[] = {
      {srv.Internal("/email/x"), "null", 400, "invalid email request: null"},
      {srv.Internal("/email/x"), R"({"to":"a"})", 400, "unable to decode request JSON: to must be a list of texts"},
      {srv.Internal("/email/%25zz"), "{}", 400, "invalid path /email/%zz"},
      {srv.Internal("/email/"), "{}", 404, ""},
      {srv.Public("/email/x"), "{}", 404, ""},
  };
  for (const auto& c : cases) {
    auto refused = Send("POST", c.url, c.body, {auth});
    EXPECT_EQ(refused.status, c.status) << c.url << ": " << refused.body;
    if (!c.message.empty()) {
      EXPECT_NE(refused.body.find(c.message), std::string::npos) << refused.body;
    }
  }
  EXPECT_EQ(Send("GET", srv.Internal("/email/x"), "", {auth}).status, 404);
}

}  // namespace
}  // namespace dravik::server
