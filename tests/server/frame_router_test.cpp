// The routers: rewrites, the fixed order of prefixes, preflight, maintenance mode at run time and
// the profiling pages.
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "request/jwt.h"
#include "server/frame_fixture.h"

namespace dravik::server::frametest {
namespace {

// The label of the route that answered: the pending routes say "<label> is not implemented".
std::string AnsweredBy(const BufferedResponse& w) {
  auto body = json::ReadAll(w.Body());
  if (!body || !body->is_object()) return "<" + w.Body() + ">";
  std::string code = body->value("code", "");
  std::string message = body->value("message", "");
  if (code == "NotFound") return "404";
  const std::string suffix = " is not implemented";
  if (code == "Development" && message.ends_with(suffix)) return message.substr(0, message.size() - suffix.size());
  return code + ":" + message;
}

// The account routes without an SQL handle: they reach the account service's factory, which gives
// none. A creation reads its body first, and an empty one does not decode.
const std::string kAccountRoute = "Unavailable:account service is not available";
const std::string kAccountCreation = "InvalidValue:unable to decode request JSON: invalid JSON";

// Routes behind the authentication stage need a caller: unless a request brings its own, it carries
// a request JWT with every permission bit, so the route that answers is the one the router chose.
class RouterFrameTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    config::Set(config::keys::TokenHMACKey, "frame-router-key");
  }
  Request WithCaller(Request r) {
    if (r.Header.Has(HeaderJWT)) return r;
    request::TokenClaims claims;
    claims.AccountID = 1;
    claims.UserID = 1;
    claims.Perm = request::PermSuper;
    r.Header.Set(HeaderJWT, request::CreateToken(request::Context(), &claims).value_or(""));
    return r;
  }
  BufferedResponse Public(Request r) { return FrameTest::Public(WithCaller(std::move(r))); }
  BufferedResponse Internal(Request r) { return FrameTest::Internal(WithCaller(std::move(r))); }
  BufferedResponse Proxy(Request r) { return FrameTest::Proxy(WithCaller(std::move(r))); }
};

TEST_F(RouterFrameTest, PublicRouterPicksTheFirstMatchingPrefix) {
  struct Case {
    std::string method;
    std::string target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", "/check_bundle_metrics/5", "Unavailable:check service is not available"},
      {"GET", "/check_bundle/5", "Unavailable:check service is not available"},  // no gateway, no service
      {"GET", "/check_bundle/library", "Unavailable:check service is not available"},
      {"POST", "/check_bundle", "Unavailable:check service is not available"},
      {"GET", "/check_move/3", "Unavailable:check service is not available"},
      {"GET", "/check/library", "Unavailable:check service is not available"},  // no gateway, no service
      {"GET", "/check/7", "Unavailable:check service is not available"},
      {"GET", "/check/x", "InvalidValue:invalid id value x"},  // the id is read before the service is built
      {"GET", "/checks", "404"},          // reaches the check dispatcher, which knows no such path
      {"GET", "/check_library", "404"},
      {"GET", "/metric_cluster/2", "Unavailable:metric cluster service is not available"},
      {"GET", "/metric/2", "InvalidValue:invalid id value 2"},  // the id is read before the service is built
      {"GET", "/metric/2_cpu", "Unavailable:metric service is not available"},  // the gateway offers no search
      {"GET", "/v3/metrics", "Unavailable:metric service is not available"},
      {"POST", "/metric/search", "Unavailable:metric service is not available"},
      {"GET", "/tag", "Unavailable:tag service is not available"},  // the tag route, without an SQL handle
      {"GET", "/tagx", "404"},
      {"GET", "/userdata", "404"},
      {"GET", "/user/current", "Unavailable:user service is not available"},  // no SQL handle either
      {"GET", "/broker/1", "Unavailable:broker service is not available"},  // no SQL handle
      {"GET", "/provision_broker/x", "Unavailable:broker service is not available"},
      {"GET", "/broker_condition", "404"},  // internal only
      {"GET", "/account/current", kAccountRoute},
      {"POST", "/account", "404"},          // internal only
      {"GET", "/zelk", "Unavailable:data service is not available"},  // no gateway, no service
      {"GET", "/promql/api/v1/query", "Unavailable:server Lumbra client is not available"},  // no gateway
      {"POST", "/data/fetch", "Unavailable:data service is not available"},
      {"GET", "/data/abc", "Unavailable:data service is not available"},
      {"GET", "/lumbra_cluster", "404"},
      {"GET", "/custom_dashboard/widget/4", "Unavailable:custom dashboard service is not available"},
      {"DELETE", "/graph/x", "Unavailable:graph service is not available"},  // no SQL handle
      {"GET", "/snapshot/x", "404"},
      {"GET", "/snapshot", "Unavailable:snapshot service is not available"},
      {"GET", "/worksheet", "Unavailable:worksheet service is not available"},
      {"POST", "/alert/notification", "Unavailable:alert service is not available"},  // no SQL handle
      {"GET", "/jwt/freshdesk/login", "Server:invalid jwt freshdesk service (not ready)"},  // not configured
      {"HEAD", "/", "404"},
      {"GET", "/nothing/here", "404"},
      {"POST", "/email/welcome", "404"},  // internal only
  };
  for (const auto& c : cases) {
    auto w = Public(Make(c.method, c.target));
    EXPECT_EQ(AnsweredBy(w), c.want) << c.method << " " << c.target;
  }
}

TEST_F(RouterFrameTest, RewritesApiProxyAndV2Prefixes) {
  // Twice rewritten, and an API-proxy request gets no CORS headers.
  auto w = Public(Make("GET", "/api-proxy/v2/account/current", {{"Origin", "https://app.example.test"}}));
  EXPECT_EQ(AnsweredBy(w), kAccountRoute);
  EXPECT_FALSE(w.ResponseHeaders().Has("Access-Control-Allow-Origin"));
  EXPECT_TRUE(w.ResponseHeaders().Has("X-Qorvanta-Server"));

  auto plain = Public(Make("GET", "/v2/account/current", {{"Origin", "https://app.example.test"}}));
  EXPECT_EQ(AnsweredBy(plain), kAccountRoute);
  EXPECT_EQ(plain.ResponseHeaders().Get("Access-Control-Allow-Origin"), "https://app.example.test");

  // "/v2" alone and "/v2/" both reach the index route, not the not-found answer.
  for (std::string target : {"/v2", "/v2/", "/api-proxy/", "/"}) {
    auto index = Public(Make("GET", target));
    EXPECT_NE(index.Status(), 404) << target;
    EXPECT_NE(AnsweredBy(index), "404") << target;
  }
}

TEST_F(RouterFrameTest, InternalRouterServesItsOwnRoutesThenThePublicOnes) {
  struct Case {
    std::string method;
    std::string target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"POST", "/account", kAccountCreation},
      {"DELETE", "/account/5", kAccountRoute},
      {"GET", "/account/5", kAccountRoute},
      {"GET", "/broker_condition", "Unavailable:broker service is not available"},
      {"GET", "/brimcast_tavos/agg1", "Unavailable:broker service is not available"},
      {"GET", "/broker", "Unavailable:broker service is not available"},
      {"POST", "/email/welcome", "InvalidValue:unable to decode request JSON: invalid JSON"},  // the empty body
      {"GET", "/lumbra_cluster", "Unavailable:Lumbra cluster service is not available"},  // no SQL pool here
      {"POST", "/lumbra_cluster/sync", "Unavailable:Lumbra cluster service is not available"},
      {"POST", "/token/sync", "Unavailable:authentication service is not available"},  // no SQL pool here
      {"GET", "/check_bundle/1", "Unavailable:check service is not available"},
      {"GET", "/unknown", "404"},
  };
  for (const auto& c : cases) {
    auto w = Internal(Make(c.method, c.target));
    EXPECT_EQ(AnsweredBy(w), c.want) << c.method << " " << c.target;
  }
}

TEST_F(RouterFrameTest, TimeSeriesProxyPathsOnEveryListener) {
  // A path that names no proxied operation is refused by the context stage before any header.
  using Router = void (Server::*)(ResponseWriter&, Request&);
  for (Router router : {&Server::Mux, &Server::InternalMux, &Server::ProxyMux}) {
    BufferedResponse w;
    Request r = Make("GET", "/lumbra/state", {{"Origin", "https://example.test"}});
    ((*srv).*router)(w, r);
    EXPECT_EQ(w.Status(), 404);
    EXPECT_NE(w.Body().find("invalid proxy path"), std::string::npos);
    EXPECT_FALSE(w.ResponseHeaders().Has("X-Qorvanta-Server"));
    EXPECT_FALSE(w.ResponseHeaders().Has("Access-Control-Allow-Origin"));
  }
  EXPECT_FALSE(mainOut->WaitFor({"invalid proxy path"}).empty());
  EXPECT_TRUE(accessOut->WaitFor({"lumbra/state"}, std::chrono::milliseconds(50)).empty());

  // Anything else on the proxy listener is not found, with the fixed headers.
  auto other = Proxy(Make("GET", "/account/current"));
  EXPECT_EQ(other.Status(), 404);
  EXPECT_TRUE(other.ResponseHeaders().Has("X-Qorvanta-Server"));
  EXPECT_EQ(Proxy(Make("GET", "/lumbra_cluster")).Status(), 404);
}

TEST_F(RouterFrameTest, PreflightOnEveryPathAndListener) {
  using Router = void (Server::*)(ResponseWriter&, Request&);
  for (Router router : {&Server::Mux, &Server::InternalMux, &Server::ProxyMux}) {
    for (std::string target : {"/account/current", "/no/such/path", "/lumbra/x"}) {
      BufferedResponse w;
      Request r = Make("OPTIONS", target, {{"Origin", "https://example.test"}});
      ((*srv).*router)(w, r);
      EXPECT_EQ(w.Status(), 204) << target;
      EXPECT_TRUE(w.Body().empty());
      EXPECT_FALSE(w.ResponseHeaders().Has("Content-Type"));
      EXPECT_EQ(w.ResponseHeaders().Get("Access-Control-Allow-Methods"), "GET, PUT, POST, DELETE, OPTIONS");
    }
  }
  // Counted and logged as 200, as every answer given without RespondError.
  EXPECT_FALSE(accessOut->WaitFor({"request processed", "\"status\":200", "OPTIONS"}).empty());
}

TEST_F(RouterFrameTest, MaintenanceModeIsReadForEveryRequest) {
  config::Set(config::keys::ServiceMaintenanceStatus, "back soon <3");
  auto before = Public(Make("GET", "/account/current"));
  EXPECT_EQ(AnsweredBy(before), kAccountRoute);

  config::Set(config::keys::ServiceMaintenance, "  TRUE \t");
  EXPECT_TRUE(MaintenanceOn());
  auto during = Public(Make("GET", "/account/current", {{"Origin", "https://example.test"}}));
  EXPECT_EQ(during.Status(), 503);
  EXPECT_EQ(during.Body(), "{\"status\":\"back soon \\u003c3\"}\n");
  EXPECT_FALSE(during.ResponseHeaders().Has("X-Qorvanta-Server"));
  EXPECT_FALSE(during.ResponseHeaders().Has("Access-Control-Allow-Origin"));

  // Spared routes keep working.
  EXPECT_EQ(AnsweredBy(Public(Make("GET", "/zelk"))), "Unavailable:data service is not available");
  EXPECT_NE(Public(Make("GET", "/")).Status(), 503);
  EXPECT_NE(Public(Make("GET", "/health")).Status(), 503);
  EXPECT_EQ(Public(Make("OPTIONS", "/account")).Status(), 204);
  // The internal listener's own routes are spared; what it hands to the public router is not.
  EXPECT_EQ(AnsweredBy(Internal(Make("POST", "/account"))), kAccountCreation);
  EXPECT_EQ(Internal(Make("GET", "/check_bundle")).Status(), 503);
  EXPECT_EQ(Public(Make("GET", "/no/such/path")).Status(), 503);
  EXPECT_EQ(Public(Make("HEAD", "/")).Status(), 503);

  config::Set(config::keys::ServiceMaintenance, "1");
  EXPECT_EQ(Public(Make("GET", "/worksheet")).Status(), 503);
  config::Set(config::keys::ServiceMaintenance, "yes");
  EXPECT_EQ(AnsweredBy(Public(Make("GET", "/worksheet"))), "Unavailable:worksheet service is not available");

  // Not recorded by the access log or the statistics.
  EXPECT_TRUE(accessOut->WaitFor({"/check_bundle"}, std::chrono::milliseconds(50)).empty());
}

TEST_F(RouterFrameTest, MaintenanceAnswerWithAnEmptyStatus) {
  config::Set(config::keys::ServiceMaintenance, "true");
  config::Set(config::keys::ServiceMaintenanceStatus, "");
  auto w = Public(Make("PUT", "/user/5"));
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "{\"status\":\"\"}\n");
}

TEST_F(RouterFrameTest, ProfilingPagesOnTheInternalListenerOnly) {
  auto index = Internal(Make("GET", "/debug/pprof/"));
  EXPECT_EQ(index.Status(), 200);
  EXPECT_NE(index.Body().find("heap"), std::string::npos);
  auto heap = Internal(Make("GET", "/debug/pprof/heap"));
  EXPECT_EQ(heap.Status(), 200);
  EXPECT_NE(heap.Body().find("in use"), std::string::npos);
  auto threads = Internal(Make("GET", "/debug/pprof/threads"));
  EXPECT_EQ(threads.Status(), 200);
  EXPECT_NE(threads.Body().find("thread "), std::string::npos);
  EXPECT_EQ(Internal(Make("GET", "/debug/pprof/goroutine")).Status(), 404);
  // Outside the chain: no fixed headers, no access-log line.
  EXPECT_FALSE(heap.ResponseHeaders().Has("X-Qorvanta-Server"));
  EXPECT_TRUE(accessOut->WaitFor({"pprof"}, std::chrono::milliseconds(50)).empty());

  EXPECT_EQ(Public(Make("GET", "/debug/pprof/heap")).Status(), 404);
  config::Set(config::keys::ServiceMaintenance, "true");
  EXPECT_EQ(Public(Make("GET", "/debug/pprof/heap")).Status(), 503);
  EXPECT_EQ(Internal(Make("GET", "/debug/pprof/heap")).Status(), 200);
}

}  // namespace
}  // namespace dravik::server::frametest
