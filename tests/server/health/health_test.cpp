// The health check with its run-time switches of health and maintenance mode, and the process's
// own statistics.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/health_fixture.h"
#include "json/json.h"
#include "stats/telemetry.h"

namespace dravik::server {
namespace {

using testing_support::Answer;
using testing_support::Caller;
using testing_support::RoutesServer;
using testing_support::Send;

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::ApplyBaseSettings(); }

  // A body that is not JSON is recorded as a failure and read as null, so the caller goes on
  // without a value to look at.
  static json::Value read(const Answer& a) {
    auto doc = json::ReadAll(a.body);
    EXPECT_TRUE(doc) << a.body;
    return doc.value_or(json::Value());
  }
  // The default caller passes both checks of the handler, on rights and on the user, so tests of
  // other rules need not name one.
  Answer put(RoutesServer& srv, const std::string& body, const Caller& caller = Caller{},
             const std::string& path = "/health") {
    return Send("PUT", srv.Public(path), body, {RoutesServer::JWTHeader(caller)});
  }
};

TEST_F(HealthTest, GetAnswersTheRecordWithTheHealthAsStatus) {
  config::Set(config::keys::ServiceCommitID, "abc123");
  // An empty build time is left out of the record altogether, which the exact body below relies
  // on.
  config::Set(config::keys::ServiceBuildTime, "");
  RoutesServer srv;
  for (const std::string path : {"/health", "/health/", "/health-check", "/dravik-health", "/dravik-health-check/"}) {
    auto a = Send("GET", srv.Public(path));
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, "{\"service\":\"dravik\",\"commit_id\":\"abc123\",\"maintenance\":\"0\",\"health\":200}\n") << path;
  }
  // No credentials are needed, and the internal listener answers alike.
  EXPECT_EQ(Send("GET", srv.Internal("/health")).status, 200);
}

TEST_F(HealthTest, PutSwitchesHealthUntilChangedBack) {
  RoutesServer srv;
  auto down = put(srv, R"({"health": 503, "service": "ignored"})");
  // The answer to a PUT carries the new health as its own status, so 503 here means that the
  // change was made.
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(read(down)["health"], 503);
  EXPECT_EQ(read(down)["service"], "dravik");
  EXPECT_EQ(Send("GET", srv.Public("/health")).status, 503);
  EXPECT_EQ(srv.Get().Health(), 503u);

  // 0 leaves the status as it is.
  EXPECT_EQ(put(srv, R"({"health": 0})").status, 503);
  EXPECT_EQ(put(srv, R"({"health": 200})").status, 200);
  EXPECT_EQ(Send("GET", srv.Public("/health-check")).status, 200);
}

TEST_F(HealthTest, PutSwitchesMaintenanceModeAtOnce) {
  RoutesServer srv;
  const std::string echoAuth = RoutesServer::JWTHeader(Caller{});
  auto on = put(srv, R"({"maintenance": "1", "maintenance_status": "until <10:00> & later"})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body,
            "{\"service\":\"dravik\",\"maintenance\":\"1\",\"health\":200,"
            "\"maintenance_status\":\"until \\u003c10:00\\u003e \\u0026 later\"}\n");

  auto refused = Send("POST", srv.Public("/echo"), "x", {echoAuth});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(read(refused)["status"], "until <10:00> & later");
  // Health and statistics stay served in maintenance mode.
  EXPECT_EQ(Send("GET", srv.Public("/health")).status, 200);
  EXPECT_EQ(Send("GET", srv.Public("/stats")).status, 200);

  // An empty text leaves the mode on; "0" switches it off. The status text is echoed only when
  // given.
  auto still = put(srv, R"({"maintenance": ""})");
  EXPECT_EQ(read(still)["maintenance"], "1");
  EXPECT_FALSE(read(still).contains("maintenance_status"));
  EXPECT_EQ(Send("POST", srv.Public("/echo"), "x", {echoAuth}).status, 503);
  put(srv, R"({"maintenance": "0"})");
  EXPECT_EQ(Send("POST", srv.Public("/echo"), "x", {echoAuth}).status, 200);

  // An empty status text given is stored and echoed.
  auto emptyStatus = put(srv, R"({"maintenance_status": ""})");
  EXPECT_EQ(read(emptyStatus)["maintenance_status"], "");
  EXPECT_EQ(config::ServiceMaintenanceStatus(), "");
}

TEST_F(HealthTest, PutIsForTheSuperUserWithEveryRight) {
  config::Set(config::keys::SuperUserID, "7");
  RoutesServer srv;
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string message;
  };
  // Each case fails just one of the two checks: the first caller is user 7, the super user, but
  // lacks the rights, and the second has every right but is user 1. The last PUT of the test has
  // both and succeeds, with 503 as its new health.
  const Case cases[] = {
      {"account admin", {RoutesServer::JWTHeader({5, 7, request::PermAdmin})},
       "admin permission is required to perform this request"},
      {"all rights, other user", {RoutesServer::JWTHeader({5, 1, request::PermSuper})},
       "unable to change health status: invalid user"},
  };
  for (const auto& c : cases) {
    auto a = Send("PUT", srv.Public("/health"), R"({"maintenance": "1", "health": 503})", c.headers);
    EXPECT_EQ(a.status, 403) << c.name;
    EXPECT_EQ(read(a)["message"], c.message) << c.name;
  }
  // Without credentials the authentication stage refuses before the handler.
  auto anonymous = Send("PUT", srv.Public("/health"), R"({"maintenance": "1", "health": 503})", {});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(read(anonymous)["message"], "unauthenticated request");
  // The refused bodies asked for maintenance and for health 503, so the old values prove that
  // nothing was applied before the refusal.
  EXPECT_EQ(config::ServiceMaintenance(), "0");
  EXPECT_EQ(srv.Get().Health(), 200u);
  EXPECT_EQ(put(srv, R"({"health": 503})", {5, 7, request::PermSuper}).status, 503);
}

TEST_F(HealthTest, PutRefusesBadRecordsAndChangesNothing) {
  RoutesServer srv;
  // The health values fail for different reasons: -1 and 4294967296 do not fit an unsigned 32-bit
  // number, 99 and 600 lie just outside 100 to 599, and "503" and 2.5 are not whole numbers.
  // Maintenance must be a text, so 1 without quotes is refused.
  const std::string bodies[] = {
      "not json",          R"({"health": -1})",   R"({"health": 4294967296})", R"({"health": "503"})",
      R"({"health": 99})", R"({"health": 600})",  R"({"maintenance": 1})",     R"([1, 2])",
      R"({"health": 2.5})",
  };
  for (const auto& body : bodies) {
    auto a = put(srv, body + std::string(R"( )"));
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(read(a)["code"], "InvalidValue") << body;
  }
  auto decode = put(srv, "not json");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the decoder's own detail open.
  EXPECT_EQ(read(decode)["message"].get<std::string>().rfind("unable to decode request JSON: ", 0), 0u);
  // One server took all the bodies, so a change made by any of them and not undone would show
  // here.
  EXPECT_EQ(srv.Get().Health(), 200u);
  EXPECT_EQ(config::ServiceMaintenance(), "0");
}

TEST_F(HealthTest, PutOnlyOnTheHealthPaths) {
  RoutesServer srv;
  // GET is served on this path, but PUT is not; on /health-check/ below, the 503 is the new health
  // and so a success.
  EXPECT_EQ(put(srv, R"({"health": 503})", Caller{}, "/dravik-health").status, 404);
  EXPECT_EQ(put(srv, R"({"health": 503})", Caller{}, "/health-check/").status, 503);
  EXPECT_EQ(Send("POST", srv.Public("/health"), "{}").status, 404);
}

TEST_F(HealthTest, StatsAnswersTheProcessMetrics) {
  config::Set(config::keys::ServiceCommitID, "c0ffee");
  RoutesServer srv;
  auto& tel = *srv.Get().Tel();
  // Metric names depend on the service in the context, so the names looked up must be built with
  // the api service to match the keys of the answer.
  const request::Context api = request::Context().WithValue(request::CtxKeyService, std::string("api"));
  const std::string goroutines = tel.Metric(api, "goroutines", "server", "stats", "");
  const std::string commit = tel.Metric(api, "commit_id", "server", "stats", "");
  const std::string waits = tel.Metric(api, "wait_duration", "sql", "stats", "");

  std::optional<json::Value> firstWaits;
  for (const std::string path : {"/stats", "/stats/"}) {
    auto a = Send("GET", srv.Public(path));
    ASSERT_EQ(a.status, 200) << path;
    const json::Value doc = read(a);
    ASSERT_TRUE(doc.contains(goroutines)) << a.body;
    EXPECT_EQ(doc[goroutines]["_type"], "L");
    EXPECT_GE(doc[goroutines]["_value"].get<std::uint64_t>(), 2u);  // at least this and the listener's
    EXPECT_EQ(doc[commit]["_value"], "c0ffee");
    // Without an SQL handle the wait histogram gains no sample.
    ASSERT_TRUE(doc.contains(waits));
    // The first pass only sets the value to compare with; the second checks that a further request
    // added no sample. Comparing with the first answer, not with zero, allows for samples taken
    // earlier.
    if (!firstWaits) firstWaits = doc[waits]["_value"];
    EXPECT_EQ(doc[waits]["_value"], *firstWaits);
    bool testMetric = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) testMetric |= it.key().find("ß†åˇÍ") != std::string::npos;
    EXPECT_FALSE(testMetric);
  }

  // The switch is turned on while the server runs and must show in the very next answer, where the
  // loop above found no such metric.
  config::Set(config::keys::StatsTestMetrics, "true");
  const json::Value doc = read(Send("GET", srv.Public("/stats")));
  int testMetrics = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key().find("operation:ß†åˇÍ") != std::string::npos) {
      ++testMetrics;
      // The key must begin with these exact characters, so punctuation and slashes have to survive
      // in the name just as the letters outside ASCII do in the tag.
      EXPECT_EQ(it.key().rfind("[`+AZaz09!@#\\$%^&\"'\\/\\/?._-]", 0), 0u) << it.key();
    }
  }
  EXPECT_EQ(testMetrics, 1);
}

}  // namespace
}  // namespace dravik::server
