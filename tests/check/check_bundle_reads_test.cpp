// Reading bundles: the list completed from the checks and stored metrics, one bundle with the
// agents' live state from the agent or the cache, and the values derived per module.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bundle_fixture.h"
#include "cache/keys.h"

namespace dravik::check {
namespace {

// Period and timeout are stored in milliseconds here, so 60000 and 10500 must read back as 60 and
// 10.5 seconds. The secret s3 becomes the last part of the submission URL.
constexpr std::string_view kTrapDefinition =
    "<check><attributes><period>60000</period><timeout>10500</timeout><module>httptrap</module></attributes>"
    "<config><secret>s3</secret><asynch_metrics>true</asynch_metrics></config></check>";

// Two agents in separate groups give the reads contrasting addresses. v6_ has a port and an IPv6
// external host, so bracket handling shows in derived URLs; plain_ has a NULL port, which leaves
// its address to the default. With one agent per group, an expected broker id also tells which
// agent's check produced it.
class CheckBundleReadsTest : public testing_check::BundleTest {
 protected:
  // The base set-up runs first because the rows below need what it prepares. Address arguments
  // carry their own SQL quotes, which lets NULL be passed as a bare word.
  void SetUp() override {
    BundleTest::SetUp();
    g1_ = AddGroup("g1", 1);
    g2_ = AddGroup("g2", 1);
    v6_ = Agent(g1_, "cn-v6", "'10.0.0.1'", "43191", "'2001:db8::5'");
    plain_ = Agent(g2_, "cn-plain", "'10.0.0.2'", "NULL");
  }
  std::int32_t g1_ = 0, g2_ = 0, v6_ = 0, plain_ = 0;
};

TEST_F(CheckBundleReadsTest, ListCompletesBundlesFromTheirChecksAndMetrics) {
  auto trap = Bundle(v6_, "httptrap", std::string(kTrapDefinition), "a-trap");
  // The false makes this second check inactive. Its id, uuid and group g2 must therefore be
  // missing from the first bundle's lists, although the row belongs to that bundle.
  Check(plain_, trap.bundle, "httptrap", "", false);
  // Stored as b before a, so the expected order below proves that metrics are sorted by name and
  // not by insertion.
  StoreMetric(trap.uuid, "b");
  StoreMetric(trap.uuid, "a", "text");
  auto idle = Bundle(plain_, "http", "", "b-idle");
  // RETURNING 1 gives the update a row to hand back, since Side reads a value from its statement.
  Side(fmt::format("UPDATE checks SET active = false WHERE check_id = {} RETURNING 1", idle.check));
  auto lone = Bundle(v6_, "http", "", "c-lone");
  // Cutting the check loose leaves a bundle with no check rows at all, a different case from the
  // bundle above whose check exists but is inactive.
  Side(fmt::format("UPDATE checks SET check_bundle_id = NULL WHERE check_id = {} RETURNING 1", lone.check));
  // This bundle belongs to account 2. If the list were not limited to the caller's account, it
  // would be a fourth entry below.
  Bundle(v6_, "http", "", "foreign", 2);

  auto list = svc_->GetCheckBundles(Caller(1, request::PermRead), "size=10&order=display_name");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->List.size(), 3u);
  // Three bundles fit in the requested page of 10, so there is no further page to announce.
  EXPECT_FALSE(list->More);
  const auto& t = list->List[0];
  EXPECT_EQ(t.Checks, std::vector<std::string>{fmt::format("/check/{}", trap.check)});
  EXPECT_EQ(t.CheckUUIDs, std::vector<std::string>{trap.uuid});
  EXPECT_EQ(t.Brokers, std::vector<std::string>{fmt::format("/broker/{}", g1_)});
  // The reverse URL takes the external host bare, the submission URL in brackets.
  EXPECT_EQ(t.ReverseConnectionURLs, std::vector<std::string>{"plix_reverse://2001:db8::5:43191/check/" + trap.uuid});
  EXPECT_EQ(t.Period, 60);
  EXPECT_EQ(t.Timeout, 10.5);
  EXPECT_EQ(t.Type, "httptrap");
  ASSERT_TRUE(t.Configuration.has_value());
  // The URL is put together from the bracketed external host, the port, the module, the check's
  // uuid and the secret.
  EXPECT_EQ(t.Configuration->GetString("submission_url"),
            "https://[2001:db8::5]:43191/module/httptrap/" + trap.uuid + "/s3");
  // The derived submission_url must not push the definition's own items out of first place.
  EXPECT_EQ(t.Configuration->Items.at(0).Key, "secret");
  ASSERT_EQ(t.Metrics->size(), 2u);
  EXPECT_EQ(t.Metrics->at(0).Name, "a");
  // Index 1 is b, which was stored without naming a type and so has the helper's numeric default.
  EXPECT_EQ(t.Metrics->at(1).Type, "numeric");
  // Listing works from stored rows alone. An agent call here would make a list wait on remote
  // agents.
  EXPECT_TRUE(agents_->Calls().empty());

  // All checks inactive: the inactive checks' brokers.
  EXPECT_EQ(list->List[1].Brokers, std::vector<std::string>{fmt::format("/broker/{}", g2_)});
  // An inactive check still counts as a row, so the list is present but empty, unlike the null
  // lists of the bundle without rows.
  EXPECT_EQ(list->List[1].Checks, std::vector<std::string>{});
  // No check rows: the per-check lists stay null, the metrics an empty list.
  const auto json = list->List[2].ToJSON();
  for (const char* key : {"_checks", "_check_uuids", "brokers", "_reverse_connection_urls"}) {
    EXPECT_TRUE(json[key].is_null()) << key;
  }
  EXPECT_EQ(json["metrics"], json::Value::array());

  EXPECT_EQ(svc_->GetCheckBundles(Caller(1), "size=x").error().Msg, "invalid query size value x");
}

// Calls updateChecksInfo directly with a handmade row, so a module's derived value can be checked
// without storing a bundle. An empty want means the key must be absent after the call, which is
// different from wanting an empty text as the json payload case does.
TEST_F(CheckBundleReadsTest, DerivedValuesByModule) {
  struct Case {
    std::string type, config, key;
    std::optional<std::string> want;
  };
  // The part of the type after a colon does not reach the URL: httptrap:kubernetes gives
  // /module/httptrap/U/. That case also has no secret, which leaves the trailing slash with
  // nothing after it. statsd takes the bare host, while collectd needs brackets because a port
  // follows.
  const std::vector<Case> cases = {
      {"httptrap:kubernetes", "", "submission_url", "https://[2001:db8::5]:43191/module/httptrap/U/"},
      {"statsd", "", "submission_target", "2001:db8::5"},
      {"collectd", "", "submission_target", "[2001:db8::5]:25826"},
      {"otlphttp", "<secret>k</secret>", "submission_url", "https://[2001:db8::5]:43191/module/otlphttp/v1/U/k"},
      {"prometheus", "<secret>k</secret>", "submission_url", "https://[2001:db8::5]:43191/module/prometheus/U/k"},
      {"graphite_tls", "<secret>k</secret>", "submission_url", "U-k.[2001:db8::5]:2443"},
      {"graphite_plain", "<listen_port>2003</listen_port>", "submission_url", "[2001:db8::5]:2003"},
      {"json", "", "payload", ""},
      {"json", "<payload>x</payload>", "payload", "x"},
      {"composite", "<equation>a+b</equation><x>1</x>", "equation", std::nullopt},
  };
  for (const auto& c : cases) {
    // The row has both an IP and an external host, and the expected values all use the external
    // host. No port is set, so 43191 in the URLs is the default.
    db::CheckBundleCheck row{.CheckID = 5, .CheckUUID = "U", .CurrentDefinition = "<check><attributes><module>" +
                                                                                   c.type + "</module></attributes><config>" +
                                                                                   c.config + "</config></check>",
                             .Active = true, .TavoGroupID = 9, .IP = "10.0.0.1", .ExternalHost = "2001:db8::5",
                             .CheckModule = c.type};
    // The parent id and uuid match the row's, which makes this row the one whose definition
    // describes the bundle.
    CheckBundle cb{.ParentCheckID = 5, .ParentCheckUUID = "U"};
    svc_->updateChecksInfo(Caller(1), cb, {row});
    ASSERT_TRUE(cb.Configuration.has_value()) << c.type;
    auto got = cb.Configuration->Get(c.key);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.type;
      // Of the two configured items equation is removed and x stays, which leaves exactly one. A
      // second item would mean a default had been added.
      EXPECT_EQ(cb.Configuration->Items.size(), 1u) << c.type << ": no module defaults for composite";
    } else {
      ASSERT_TRUE(got.has_value()) << c.type;
      EXPECT_EQ(*got, *c.want) << c.type;
    }
  }

  // With no rows and a type that is not known, the configuration is still set, just empty, and the
  // problem is reported as a warning and not as an error.
  CheckBundle unknown{.Type = "nosuch"};
  svc_->updateChecksInfo(Caller(1), unknown, {});
  EXPECT_EQ(unknown.Configuration->Items.size(), 0u);
  ASSERT_TRUE(log_->Find("unknown check module"));
  EXPECT_EQ(log_->Find("unknown check module")->level, logger::LvlWarn);
}

// The steps build on one another through a single cache key and the fake agent's state: a plain
// read, a live read that fills the cache, a cached read, then failures once the entry is gone.
// Reordering them changes which source answers.
TEST_F(CheckBundleReadsTest, OneBundleWithLiveStateFromTheAgentThenTheCache) {
  auto trap = Bundle(v6_, "httptrap", std::string(kTrapDefinition));
  StoreMetric(trap.uuid, "stored", "text");
  // Removing the entry first forces the first live read to ask the agent. The result is ignored
  // because there may be nothing to remove.
  const std::string key = cache::KeyGetCurrentCheck(trap.uuid);
  (void)cache_->Delete(request::Context(), key);
  // The agent reports stored as numeric, against the text type in the database, and also reports
  // seen, which has no record. The merge must settle the first and add the second.
  agents_->shown[trap.uuid] = testing_check::AgentCheckXML("good", {{"stored", "n"}, {"seen", "L"}});

  auto plain = svc_->GetCheckBundleByID(Caller(1, request::PermRead), trap.bundle, false, false);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_TRUE(agents_->Calls().empty());
  EXPECT_TRUE(plain->CheckStatus.empty());
  // With both flags off the result holds the stored metric alone; seen is known just to the agent.
  ASSERT_EQ(plain->Metrics->size(), 1u);

  auto live = svc_->GetCheckBundleByID(Caller(1), trap.bundle, true, true);
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  EXPECT_EQ(live->CheckStatus, std::vector<std::string>{"good"});
  ASSERT_EQ(live->Metrics->size(), 2u);
  EXPECT_EQ(live->Metrics->at(0).Name, "seen");
  EXPECT_EQ(live->Metrics->at(0).Status, "available");
  EXPECT_EQ(live->Metrics->at(0).Type, "numeric");  // "L": a 64-bit integer
  EXPECT_EQ(live->Metrics->at(1).Type, "text");     // the stored record wins
  ASSERT_EQ(agents_->Count("TavoShowCheck"), 1u);
  // The agent is called at its own IP, not at the external host used in the derived URLs. The name
  // map ties cn-v6 to that IP.
  EXPECT_EQ(agents_->Calls()[0].Addr, "https://10.0.0.1:43191");
  EXPECT_EQ(agents_->cnsByAddr["https://10.0.0.1:43191"]->at("cn-v6"), "10.0.0.1");

  // The second read is served from the cache entry the first one wrote.
  agents_->failures.emplace("TavoShowCheck", errors::New(errors::ErrVantrel, "unreachable"));
  auto cached = svc_->GetCheckBundleByID(Caller(1), trap.bundle, false, true);
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  EXPECT_EQ(cached->CheckStatus, std::vector<std::string>{"good"});
  EXPECT_EQ(agents_->Count("TavoShowCheck"), 1u);

  // Without a cache entry an unreachable agent fails either flag, never the plain read.
  ASSERT_TRUE(cache_->Delete(request::Context(), key));
  EXPECT_EQ(svc_->GetCheckBundleByID(Caller(1), trap.bundle, true, false).error().Msg, "unreachable");
  EXPECT_TRUE(log_->Find("unable to get check from broker"));
  EXPECT_TRUE(svc_->GetCheckBundleByID(Caller(1), trap.bundle, false, false).has_value());

  // A document without a state fails the read.
  agents_->failures.clear();
  agents_->shown[trap.uuid] = "<check><attributes/></check>";
  auto stateless = svc_->GetCheckBundleByID(Caller(1), trap.bundle, false, true);
  ASSERT_FALSE(stateless.has_value());
  EXPECT_EQ(stateless.error().Msg, "check returned from broker with null state");
  EXPECT_EQ(stateless.error().CodeName, "Vantrel");
  (void)cache_->Delete(request::Context(), key);

  EXPECT_EQ(svc_->GetCheckBundleByID(Caller(1), 0, false, false).error().Msg, "invalid id: 0");
  // Account 2 asking for account 1's bundle gets the not-found answer, not a permission error.
  EXPECT_EQ(svc_->GetCheckBundleByID(Caller(2), trap.bundle, false, false).error().Msg, "check bundle not found");
  // A bundle marked deleted can still be read by id, and the API shows its status as disabled.
  Side(fmt::format("UPDATE check_bundles SET status = 'deleted' WHERE check_bundle_id = {} RETURNING 1", trap.bundle));
  EXPECT_EQ(svc_->GetCheckBundleByID(Caller(1), trap.bundle, false, false)->Status, "disabled");
}

TEST_F(CheckBundleReadsTest, AgentAddressThroughItsAggregator) {
  // IP and port are NULL and only the external host is set, so the fallback further down has
  // exactly one address to use.
  auto reverse = Agent(g1_, "cn-rev", "NULL", "NULL", "'rev.example.test'");
  Side(fmt::format("UPDATE tavos SET prefer_reverse_connection = true WHERE tavo_id = {} RETURNING 1", reverse));
  // The unrelated connection is placed first, so taking the first entry instead of matching
  // "tavo/" plus the agent's name would give port 1.
  vantrel::Reverse other, mine;
  other.ID = "tavo/cn-other";
  other.ProxyIPv4 = "10.1.1.1:1";
  mine.ID = "tavo/cn-rev";
  mine.ProxyIPv4 = "0.0.0.0:34567";
  agents_->reverses = {other, mine};
  auto addr = svc_->getTavoAddress(Caller(1), reverse);
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  EXPECT_EQ(addr->Address, "https://10.9.0.1:34567");
  EXPECT_EQ(addr->GroupName, "g1");
  // Both names lead to the aggregator's IP, because the connection to the agent passes through it.
  EXPECT_EQ(addr->CNs->at("agg"), "10.9.0.1");
  EXPECT_EQ(addr->CNs->at("cn-rev"), "10.9.0.1");
  EXPECT_EQ(agents_->Calls().at(0).Addr, "https://10.9.0.1:43191");

  // An agent with no address of its own and an aggregator that cannot be asked.
  agents_->failures.emplace("BrimcastShowReverse", errors::New(errors::ErrVantrel, "down"));
  // A failed lookup is logged and not returned: the external host with the default port is used
  // instead.
  EXPECT_EQ(svc_->getTavoAddress(Caller(1), reverse)->Address, "https://rev.example.test:43191");
  EXPECT_TRUE(log_->Find("unable to get brimcast reverse connections"));

  EXPECT_EQ(svc_->getTavoAddress(Caller(1), plain_)->Address, "https://10.0.0.2:43191");
  Side(fmt::format("UPDATE tavos SET status = 'retired' WHERE tavo_id = {} RETURNING 1", plain_));
  EXPECT_EQ(svc_->getTavoAddress(Caller(1), plain_).error().Msg, "broker is not active");
  // No agent has this id, so the lookup itself fails, with a different message from the retired
  // agent's.
  auto gone = svc_->getTavoAddress(Caller(1), 999999);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(errors::ErrorHas(&gone.error(), "tavo not found"));
}

}  // namespace
}  // namespace dravik::check
