// The alert-notification counters: reading a counter's value, summing an account's counters of
// several pages, and the route that fetches every configured page at once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/keys_service.h"
#include "fakes/stats_server.h"
#include "server/health_fixture.h"
#include "json/json.h"
#include "server/health/stats.h"

namespace dravik::server {
namespace {

using testing_support::Caller;
using testing_support::RoutesServer;
using testing_support::Send;

json::Value record(const std::string& valueJSON) {
  return json::Value::parse(R"({"_type":"L","_ts":1700000000,"_value":)" + valueJSON + "}");
}

TEST(MetricValueTest, ReadsNumbersAndDecimalTexts) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> want;
    std::string message;
  };
  // Numbers and texts have different ranges. A number is cut to its whole part and may use all 64
  // bits, so 2.9 reads as 2, while a text must be a whole decimal of at most 32 bits: 4294967295
  // passes and 4294967296 does not. The sign is judged before the cut, or -0.5 would pass as 0.
  const Case cases[] = {
      {"12", 12, ""},
      {"2.9", 2, ""},
      {"0", 0, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"\"12\"", 12, ""},
      {"\"4294967295\"", 4294967295ull, ""},
      {"-1", std::nullopt, "invalid metric value in stats data"},
      {"-0.5", std::nullopt, "invalid metric value in stats data"},
      {"1e30", std::nullopt, "invalid metric value in stats data"},
      {"\"-3\"", std::nullopt, "unable to parse metric value in stats data"},
      {"\"4294967296\"", std::nullopt, "unable to parse metric value in stats data"},
      {"\"\"", std::nullopt, "unable to parse metric value in stats data"},
      {"\"1.5\"", std::nullopt, "unable to parse metric value in stats data"},
      {"null", std::nullopt, "invalid null metric value"},
      {"true", std::nullopt, "invalid metric value type in stats data"},
      {"[1]", std::nullopt, "invalid metric value type in stats data"},
      {"{}", std::nullopt, "invalid metric value type in stats data"},
  };
  for (const auto& c : cases) {
    auto got = getMetricValue(record(c.value));
    if (c.want) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Msg, c.message) << c.value;
      EXPECT_EQ(got.error().CodeName, "Stats");
    }
  }
  EXPECT_EQ(getMetricValue(json::Value()).error().Msg, "invalid null metric value");
  EXPECT_EQ(getMetricValue(json::Value::parse(R"({"_type":"L"})")).error().Msg, "invalid null metric value");
}

// A helper that returns a value cannot use ASSERT, so a page that fails to decode is recorded as a
// failure and the test goes on with an empty page.
StatsPage page(const std::string& text) {
  auto decoded = decodeStatsPage(text);
  EXPECT_TRUE(decoded) << decoded.error().Text();
  return decoded.value_or(StatsPage{});
}

TEST(FilterAggregateStatsTest, SumsTheAccountsCountersWithoutHostAndAccountTags) {
  // One sum is passed to both calls, so the second page adds to the first. Without their host and
  // account tags both email counters share a key: 3 plus 4.7 cut to 4 gives 7, and _ts ends at 20,
  // the later of the two. The counter of account 6, the requests counter and the one without tags
  // add nothing.
  StatsAggregate sum;
  ASSERT_TRUE(filterAggregateStats(5, page(R"({
    "alert_notification_sent|ST[host:a,account_id:5,channel:email]": {"_type":"L","_ts":10,"_value":3},
    "alert_notification_sent|ST[host:a,account_id:6,channel:email]": {"_type":"L","_value":100},
    "alert_notification_error|ST[account_id:5,host:a]|MT{attempt:1}": {"_type":"L","_value":"2"},
    "requests|ST[host:a,account_id:5]": {"_type":"L","_value":50},
    "alert_notification_sent": {"_type":"L","_value":9}
  })"), sum));
  ASSERT_TRUE(filterAggregateStats(5, page(R"({
    "alert_notification_sent|ST[account_id:5,host:b,channel:email]": {"_type":"L","_ts":20,"_value":4.7}
  })"), sum));
  // The error counter's text "2" comes out as a number, its missing _ts stays missing, and the
  // braces of its MT block are written as brackets.
  EXPECT_EQ(statsAggregateJSON(sum),
            "{\"alert_notification_error|ST[]|MT[attempt:1]\":{\"_type\":\"L\",\"_value\":2},"
            "\"alert_notification_sent|ST[channel:email]\":{\"_type\":\"L\",\"_ts\":20,\"_value\":7}}\n");
}

TEST(FilterAggregateStatsTest, WritesTagsByWhatTheyHold) {
  StatsAggregate sum;
  // The tag account_id:x holds no number, yet it matches when account 0 is asked for. A tag with
  // an empty name or an empty value loses its colon: :bare becomes bare and flag: becomes flag.
  ASSERT_TRUE(filterAggregateStats(0, page(R"({
    "alert_notification_sent|ST[account_id:x,:bare,flag:,region:eu]": {"_type":"L","_value":1}
  })"), sum));
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum.begin()->first, "alert_notification_sent|ST[bare,flag,region:eu]");
}

TEST(FilterAggregateStatsTest, StopsAtAnUnreadableNameOrValue) {
  StatsAggregate sum;
  // The tag list is not closed. The call fails although no account tag is present, so a counter's
  // name must be readable before its account matters.
  auto badName = filterAggregateStats(5, page(R"({"alert_notification_sent|ST[host:a": {"_value":1}})"), sum);
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().Msg, "unable to parse metric name in stats data");
  // A bad value of another account's counter does not matter.
  EXPECT_TRUE(filterAggregateStats(5, page(R"({"alert_notification_sent|ST[account_id:6]": {"_value":-1}})"), sum));
  // The whole record is null here. Such a page still decodes, so the error comes only once the
  // value of a matching counter is read.
  auto badValue = filterAggregateStats(5, page(R"({"alert_notification_sent|ST[account_id:5]": null})"), sum);
  ASSERT_FALSE(badValue);
  EXPECT_EQ(badValue.error().Msg, "invalid null metric value");
}

TEST(DecodeStatsPageTest, RefusesWhatIsNotAnObjectOfRecords) {
  for (const std::string text : {"", "not json", "[1]", "42", R"({"m": 5})", R"({"m": {"_type": 5}})",
                                 R"({"m": {"_ts": -1}})"}) {
    auto got = decodeStatsPage(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Msg, "unable to decode metrics stats data response") << text;
  }
  // Only the first value counts.
  EXPECT_TRUE(decodeStatsPage(R"({"m": null} trailing)"));
}

class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::ApplyBaseSettings(); }

  testing_support::Answer get(RoutesServer& srv, std::int32_t account = 5) {
    return Send("GET", srv.Public("/stats/alert-notification-routing"), "",
                 {RoutesServer::JWTHeader({account, 3, request::PermRead})});
  }
  // An answer that is not JSON or has no message is returned whole, so a failed comparison prints
  // what the server sent.
  static std::string message(const testing_support::Answer& a) {
    auto doc = json::ReadAll(a.body);
    return doc && doc->contains("message") ? (*doc)["message"].get<std::string>() : a.body;
  }

  fakes::StatsServer peerA, peerB;
};

TEST_F(FanOutTest, SumsEveryAddressPage) {
  peerA.SetPage("/stats", {200, R"({"alert_notification_sent|ST[host:a,account_id:5]":{"_type":"L","_value":3},
                                   "alert_notification_sent|ST[host:a,account_id:6]":{"_type":"L","_value":30}})"});
  peerB.SetPage("/stats", {200, R"({"alert_notification_sent|ST[account_id:5,host:b]":{"_type":"L","_value":4},
                                   "other|ST[account_id:5]":{"_type":"L","_value":1}})"});
  // A space separates the addresses. Each peer holds one counter of account 5, and without the
  // host tags the 3 and the 4 merge into one counter of 7.
  config::Set(config::keys::StatsAlertNotificationRoutingURL, peerA.URL("/stats") + " " + peerB.URL("/stats"));
  RoutesServer srv;
  auto a = get(srv);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"alert_notification_sent|ST[]\":{\"_type\":\"L\",\"_value\":7}}\n");
  // Account 9 has no counter in either page, which gives an empty object and not an error. This
  // request fetches the pages again, hence two hits below.
  EXPECT_EQ(get(srv, 9).body, "{}\n");
  EXPECT_EQ(peerA.Hits("/stats"), 2);
}

TEST_F(FanOutTest, FailuresAnswerTheRequest) {
  peerA.SetPage("/good", {200, R"({})"});
  peerA.SetPage("/text", {200, "plain words"});
  peerA.SetPage("/closed", {200, "", fakes::StatsServer::Mode::Close});
  peerA.SetPage("/badname", {200, R"({"alert_notification_sent|ST[": {"_value": 1}})"});
  struct Case {
    std::string setting;
    long status;
    std::string message;
  };
  // The trailing space leaves an empty second address whose fetch fails, so one bad address spoils
  // the answer of a good one. The path /missing has no page, yet its error comes from decoding and
  // not from retrieval: the peer did answer, and its status is not what the route judges by.
  const Case cases[] = {
      {"", 501, "stats retrieval not implemented for this service"},
      {peerA.URL("/good") + " ", 500, "unable to retrieve metrics stats data"},
      {peerA.URL("/good") + " " + peerA.URL("/text"), 500, "unable to decode metrics stats data response"},
      {peerA.URL("/closed"), 500, "unable to retrieve metrics stats data"},
      {peerA.URL("/missing"), 500, "unable to decode metrics stats data response"},
      {peerA.URL("/badname"), 500, "unable to parse metric name in stats data"},
  };
  RoutesServer srv;
  for (const auto& c : cases) {
    // The setting changes while the server runs, so the route has to read it at each request; a
    // copy taken at start-up would give every case the same answer.
    config::Set(config::keys::StatsAlertNotificationRoutingURL, c.setting);
    auto a = get(srv);
    EXPECT_EQ(a.status, c.status) << c.setting;
    EXPECT_EQ(message(a), c.message) << c.setting;
  }
}

TEST_F(FanOutTest, ARequestWithoutAnAccountIsRefused) {
  config::Set(config::keys::StatsAlertNotificationRoutingURL, peerA.URL("/stats"));
  RoutesServer srv;
  auto a = Send("GET", srv.Public("/stats/alert-notification-routing"));
  // Refused by the authentication stage, or by the route when that stage lets it pass.
  EXPECT_TRUE(a.status == 401 || a.status == 403) << a.status;
  // No hit means the refusal came before any fetch was started.
  EXPECT_EQ(peerA.Hits("/stats"), 0);
}

// The listener is built under a 30 s time-out and the request then runs under 300 ms: the fetches
// have no limit but the request's deadline, so a fetch or a wait that ignored it would hold the
// answer until the test's client gives up, 30 s on.
TEST_F(FanOutTest, AStalledPeerEndsWithTheRequestDeadline) {
  peerA.SetPage("/stall", {200, "", fakes::StatsServer::Mode::Stall});
  peerB.SetPage("/stats", {200, R"({})"});
  config::Set(config::keys::StatsAlertNotificationRoutingURL, peerB.URL("/stats") + " " + peerA.URL("/stall"));
  config::Set(config::keys::ServerTimeout, "30s");
  RoutesServer srv;
  config::Set(config::keys::ServerTimeout, "300ms");
  const auto start = std::chrono::steady_clock::now();
  auto a = get(srv);
  // Ten seconds lies far above the 300 ms deadline and far below the 30 s limit, so a slow machine
  // still passes and an ignored deadline fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(a.status, 500);
  auto doc = json::ReadAll(a.body);
  ASSERT_TRUE(doc) << a.body;
  // A failed fetch answers 500 as well, so only the code shows that the deadline ended the
  // request.
  EXPECT_EQ((*doc)["code"], "ContextTimeout") << a.body;
}

}  // namespace
}  // namespace dravik::server
