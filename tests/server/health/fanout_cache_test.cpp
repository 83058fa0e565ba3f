// The alert-notification counters with the shared cache: a fetched page is kept for the cache
// expiration and served from there, and only pages the peer answered as a success are kept.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "config/keys_sql.h"
#include "fakes/stats_server.h"
#include "server/health_fixture.h"
#include "server/health/stats.h"
#include "support/services.h"

namespace dravik::server {
namespace {

using testing_support::RoutesServer;
using testing_support::Send;

class FanOutCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ApplyBaseSettings();
    std::vector<std::string> servers;
    std::string all = testsupport::MemcacheServers();
    for (std::size_t start = 0; start <= all.size();) {
      const std::size_t comma = std::min(all.find(',', start), all.size());
      if (comma > start) servers.push_back(all.substr(start, comma - start));
      start = comma + 1;
    }
    config::Set(config::keys::CacheServers, servers);
    // Each test's pages live under its own addresses, so the shared cache holds nothing of other runs.
    path_ = "/stats/" + std::to_string(::getpid()) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  testing_support::Answer get(RoutesServer& srv) {
    return Send("GET", srv.Public("/stats/alert-notification-routing"), "",
                 {RoutesServer::JWTHeader({5, 3, request::PermRead})});
  }

  fakes::StatsServer peer;
  std::string path_;
};

TEST_F(FanOutCacheTest, APageIsServedFromTheCacheWhileItIsKept) {
  peer.SetPage(path_, {200, R"({"alert_notification_sent|ST[account_id:5]":{"_type":"L","_value":3}})"});
  config::Set(config::keys::StatsAlertNotificationRoutingURL, peer.URL(path_));
  config::Set(config::keys::StatsCacheExpiration, "60");
  RoutesServer srv(/*connectCache=*/true);
  ASSERT_NE(srv.Get().Cache(), nullptr);

  EXPECT_EQ(get(srv).body, "{\"alert_notification_sent|ST[]\":{\"_type\":\"L\",\"_value\":3}}\n");
  // The peer's counter moves on, but the kept page answers.
  peer.SetPage(path_, {200, R"({"alert_notification_sent|ST[account_id:5]":{"_type":"L","_value":8}})"});
  EXPECT_EQ(get(srv).body, "{\"alert_notification_sent|ST[]\":{\"_type\":\"L\",\"_value\":3}}\n");
  EXPECT_EQ(peer.Hits(path_), 1);

  auto kept = srv.Get().Cache()->Get(request::Context(), std::string(kStatsCacheKeyPrefix) + peer.URL(path_));
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->Value.find("\"_value\":3"), std::string::npos);
}

TEST_F(FanOutCacheTest, AFailedAnswerIsNotKept) {
  peer.SetPage(path_, {503, R"({"alert_notification_sent|ST[account_id:5]":{"_type":"L","_value":1}})"});
  config::Set(config::keys::StatsAlertNotificationRoutingURL, peer.URL(path_));
  RoutesServer srv(/*connectCache=*/true);
  // The status is not looked at for the answer itself, but the page is fetched anew each time.
  EXPECT_EQ(get(srv).status, 200);
  EXPECT_EQ(get(srv).status, 200);
  EXPECT_EQ(peer.Hits(path_), 2);
  auto kept = srv.Get().Cache()->Get(request::Context(), std::string(kStatsCacheKeyPrefix) + peer.URL(path_));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().CodeName, "NotFound");
}

TEST_F(FanOutCacheTest, APageThatDoesNotDecodeKeepsFailingWhileKept) {
  peer.SetPage(path_, {200, "not json"});
  config::Set(config::keys::StatsAlertNotificationRoutingURL, peer.URL(path_));
  RoutesServer srv(/*connectCache=*/true);
  EXPECT_EQ(get(srv).status, 500);
  peer.SetPage(path_, {200, "{}"});
  auto again = get(srv);
  EXPECT_EQ(again.status, 500);
  EXPECT_NE(again.body.find("unable to decode metrics stats data response"), std::string::npos);
  EXPECT_EQ(peer.Hits(path_), 1);
}

}  // namespace
}  // namespace dravik::server
