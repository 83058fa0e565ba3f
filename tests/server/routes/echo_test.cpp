// The echo routes through both listeners, the chain and the routers.

#include <gtest/gtest.h>

#include "server/routes/echo.h"
#include "server/health_fixture.h"

namespace dravik::server {
namespace {

using testing_support::Caller;
using testing_support::RoutesServer;
using testing_support::Send;

// Sends HTTP requests for the echo routes to a running RoutesServer and compares status, headers
// and exact body bytes. SetUp applies the base settings before a test builds its server, and each
// request carries the JWT header that auth() makes for a default Caller. What a test changes, a
// setting or the service factory, reaches the handler through state shared by the process and not
// through the server object. Where the change is made, before or after the server is built, is
// therefore part of what a test checks.
class EchoTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::ApplyBaseSettings(); }
  std::string auth() const { return RoutesServer::JWTHeader(Caller{}); }
};

TEST_F(EchoTest, PostAnswersTheBodyAsMessage) {
  RoutesServer srv;
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"hello", "{\"message\":\"hello\"}\n"},
      {"", "{}\n"},
      {"<b>&</b>", "{\"message\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n"},
      {"{\"not\": json", "{\"message\":\"{\\\"not\\\": json\"}\n"},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/echo", "/echo/"}) {
      auto a = Send("POST", srv.Public(path), c.body, {auth()});
      EXPECT_EQ(a.status, 200) << path << " " << c.body;
      EXPECT_EQ(a.body, c.answer) << path;
      EXPECT_EQ(a.Header("content-type"), "application/json; charset=utf-8");
    }
  }
  // The internal listener reaches the route through the public router.
  auto internal = Send("POST", srv.Internal("/echo"), "inside", {auth()});
  EXPECT_EQ(internal.status, 200);
  EXPECT_EQ(internal.body, "{\"message\":\"inside\"}\n");
}

TEST_F(EchoTest, RedirectIsPermanentToRootWithoutBody) {
  RoutesServer srv;
  for (const std::string path : {"/echo/redirect", "/echo/redirect/"}) {
    auto a = Send("GET", srv.Public(path), "", {auth()});
    EXPECT_EQ(a.status, 301) << path;
    EXPECT_EQ(a.Header("location"), "/");
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(EchoTest, OtherMethodsAndPathsAreNotFound) {
  RoutesServer srv;
  // A known path with the wrong method is a 404 here, not a 405. The last two paths make sure that
  // the route matches neither a longer word nor a deeper path.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/echo"}, {"POST", "/echo/redirect"}, {"PUT", "/echo"}, {"POST", "/echoes"}, {"POST", "/echo/x"}}) {
    auto a = Send(method, srv.Public(path), "", {auth()});
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_NE(a.body.find("\"code\":\"NotFound\""), std::string::npos) << a.body;
  }
}

TEST_F(EchoTest, MaintenanceModeAnswersServiceUnavailable) {
  RoutesServer srv;
  // Set once the server is already built, so the switch has to work without a restart. The blanks
  // around the value must not keep it from counting as true.
  config::Set(config::keys::ServiceMaintenance, " true ");
  config::Set(config::keys::ServiceMaintenanceStatus, "back soon");
  auto a = Send("POST", srv.Public("/echo"), "hello", {auth()});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"status\":\"back soon\"}\n");
}

TEST_F(EchoTest, BodyOverTheSizeLimitIsRefused) {
  // The limit is inclusive: with 16 set, a body of 16 bytes passes and one of 17 gets 413.
  config::Set(config::keys::ServerMaxRequestSize, "16");
  RoutesServer srv;
  auto fits = Send("POST", srv.Public("/echo"), std::string(16, 'a'), {auth()});
  EXPECT_EQ(fits.status, 200);
  auto over = Send("POST", srv.Public("/echo"), std::string(17, 'a'), {auth()});
  EXPECT_EQ(over.status, 413);
}

// A service that fails: its error is the answer.
class FailingEcho final : public EchoService {
 public:
  errors::Result<std::string> Echo(const request::Context&, std::string_view) override {
    return std::unexpected(errors::New(errors::ErrUnavailable, "echo is resting"));
  }
};

TEST_F(EchoTest, ServiceFailureIsAnsweredWithItsError) {
  RoutesServer srv;
  // The factory is a variable shared by the whole process, so it is put back right after the one
  // request; otherwise later tests would get the failing service.
  const EchoServiceFactory original = getEchoService;
  getEchoService = [](Server&) -> std::shared_ptr<EchoService> { return std::make_shared<FailingEcho>(); };
  auto a = Send("POST", srv.Public("/echo"), "hello", {auth()});
  getEchoService = original;
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.body.find("\"message\":\"echo is resting\""), std::string::npos) << a.body;
}

}  // namespace
}  // namespace dravik::server
