// The rules a save applies before placing anything: the update's missing fields, the module,
// period, timeout and metric-limit rules, the "selector" rule, duplicates, the URL and port forms,
// and the test run on an agent.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bundle_fixture.h"
#include "config/keys_checks_email.h"
#include "config/keys_service.h"

namespace dravik::check {
namespace {

// Adds nothing to BundleTest beyond a name for this group. Most rules are called directly with
// handmade records; the duplicate and test-run cases are the ones that store groups and agents
// first.
class CheckBundleRulesTest : public testing_check::BundleTest {};

TEST_F(CheckBundleRulesTest, UpdateTakesWhatTheRequestLeftOut) {
  CheckBundle stored{.CID = "/check_bundle/4", .AccountID = 1, .ParentCheckID = 3, .ParentCheckUUID = "u",
                     .Brokers = std::vector<std::string>{"/broker/1"}, .Configuration = Config{{{"url", "x"}}},
                     .Period = 60, .Tags = std::vector<std::string>{"a:b"}, .Timeout = 10.0};
  // Empty lists are not treated alike: empty brokers count as missing and are filled from the
  // stored bundle, while empty tags are a request to clear them. Timeout is given, so 5 must win
  // over the stored 10.
  CheckBundle update{.CID = "/check_bundle/4", .Brokers = std::vector<std::string>{},
                     .Tags = std::vector<std::string>{}, .Timeout = 5.0};
  update.fillFromExisting(&stored);
  EXPECT_EQ(update.ParentCheckID, 3);
  EXPECT_EQ(update.Brokers, stored.Brokers);  // sent empty: kept
  EXPECT_EQ(update.Tags, std::vector<std::string>{});  // sent empty: cleared
  EXPECT_EQ(update.Timeout, 5.0);
  EXPECT_EQ(update.Period, 60);
  EXPECT_EQ(update.Configuration->GetString("url"), "x");
  // Without a CID the record is a create, so nothing is copied even though a stored bundle is
  // passed in.
  CheckBundle create{.Timeout = 5.0};
  create.fillFromExisting(&stored);
  EXPECT_FALSE(create.Period.has_value());
}

TEST_F(CheckBundleRulesTest, ModulePeriodTimeoutAndMetricLimit) {
  // 90 of 100 metrics are used, which leaves the 10 named in the refusal below.
  const db::CheckAccountInfo account{.AccountID = 1, .MetricLimit = 100, .MetricsUsed = 90};
  // On success the rule returns the change in the account's metric use, which the later
  // expectations compare with a number.
  auto limits = [&](CheckBundle cb, const db::CheckBundleCheck* parent, std::int32_t groups, std::int32_t metrics,
                    const db::CheckAccountInfo& a) {
    return svc_->checkErrorsUsageLimits(Caller(1), cb, parent, a, groups, metrics, 1);
  };
  // A timeout of 59.5 is just under the 60 second period, so the starting point is valid and lies
  // close to the limit that the last case reaches.
  const CheckBundle ok{.Period = 60, .Timeout = 59.5, .Type = "http"};
  struct Case {
    std::string name;
    CheckBundle cb;
    std::string message;
  };
  // Changes one thing in a copy of the valid bundle, so a refusal can be traced to that change.
  auto with = [&](auto change) {
    CheckBundle cb = ok;
    change(cb);
    return cb;
  };
  // Periods 9 and 301 lie one second outside the accepted range of 10 to 300. A timeout equal to
  // the period is refused too, since it must be strictly less.
  const std::vector<Case> cases = {
      {"no type", with([](CheckBundle& c) { c.Type.reset(); }), "no module specified"},
      {"broker", with([](CheckBundle& c) { c.Type = "broker"; }), "cannot use the broker check module at this time"},
      {"no period", with([](CheckBundle& c) { c.Period.reset(); }), "invalid check_bundle period: not specified"},
      {"period 9", with([](CheckBundle& c) { c.Period = 9; }),
       "invalid check_bundle period: must be at least: 10 seconds, got: 9"},
      {"period 301", with([](CheckBundle& c) { c.Period = 301; }),
       "invalid check_bundle period: must be no more than 300 seconds, got: 301"},
      {"no timeout", with([](CheckBundle& c) { c.Timeout.reset(); }), "invalid check_bundle timeout: not specified"},
      {"timeout 60", with([](CheckBundle& c) { c.Timeout = 60; }),
       "invalid check_bundle timeout: timeout must be less than period"},
  };
  for (const auto& c : cases) {
    auto got = limits(c.cb, nullptr, 1, 1, account);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Msg, c.message) << c.name;
    EXPECT_EQ(got.error().CodeName, "InvalidValue") << c.name;
  }
  // Both ends of the period range are accepted. One group with one metric returns 1.
  EXPECT_EQ(limits(with([](CheckBundle& c) { c.Period = 10, c.Timeout = 5; }), nullptr, 1, 1, account), 1);
  EXPECT_EQ(limits(with([](CheckBundle& c) { c.Period = 300; }), nullptr, 1, 1, account), 1);

  // Two groups, five metrics of which one a histogram: six per check, twelve in all.
  EXPECT_EQ(limits(ok, nullptr, 2, 6, account).error().Msg,
            "this request would cause the account to go over its metric limit, remaining metrics: 10, check will "
            "use: 12");
  EXPECT_TRUE(log_->Find("invalid request, account over metric limit"));
  // The parent check already uses 6 metrics and the update needs 6, so the change is 0. An account
  // at its limit can therefore still save a check that does not grow.
  const db::CheckBundleCheck parent{.MetricsUsed = 6};
  const db::CheckAccountInfo full{.AccountID = 1, .MetricLimit = 100, .MetricsUsed = 100};
  EXPECT_EQ(limits(ok, &parent, 1, 6, full), 0);

  // At the 32-bit edge the need is computed whole: it neither wraps below the limit nor is cut.
  const db::CheckAccountInfo huge{.AccountID = 1, .MetricLimit = 2147483647, .MetricsUsed = 0};
  // 65536 groups times 65536 metrics is 4294967296, which is 2 to the 32nd and would become 0 in
  // 32-bit arithmetic, passing the limit unnoticed.
  auto wide = limits(ok, nullptr, 65536, 65536, huge);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().Msg,
            "this request would cause the account to go over its metric limit, remaining metrics: 2147483647, check "
            "will use: 4294967296");
  // Needing exactly what remains is allowed; the refusal starts one above.
  EXPECT_EQ(limits(ok, nullptr, 1, 2147483647, huge), 2147483647);
  // Two groups that each give back 2147483647 metrics make -4294967294, which does not fit the
  // 32-bit result, so the lowest value is returned. It is written as a subtraction because
  // 2147483648 is itself too large for an int.
  const db::CheckBundleCheck heavy{.MetricsUsed = 2147483647};
  EXPECT_EQ(limits(ok, &heavy, 2, 0, huge), -2147483647 - 1);  // clamped where it is handed on
}

TEST_F(CheckBundleRulesTest, BrokerModuleAndSelectorRuleByAccount) {
  const CheckBundle broker{.Period = 60, .Timeout = 1, .Type = "broker"};
  // Under this install type the broker module depends on the account: 5751 is accepted, and
  // account 2 is refused until the setting below names it.
  config::Set(config::keys::ServiceInstallType, "saas");
  EXPECT_TRUE(svc_->checkErrorsUsageLimits(Caller(1), broker, nullptr, {.AccountID = 5751, .MetricLimit = 10}, 1, 1, 1));
  EXPECT_FALSE(svc_->checkErrorsUsageLimits(Caller(1), broker, nullptr, {.AccountID = 2, .MetricLimit = 10}, 1, 1, 1));
  config::Set(config::keys::CheckBrokerModuleAccounts, "2");
  EXPECT_TRUE(svc_->checkErrorsUsageLimits(Caller(1), broker, nullptr, {.AccountID = 2, .MetricLimit = 10}, 1, 1, 1));

  // The empty rule comes first and the selector last, so the search has to step over a rule with
  // no type and look beyond the first entries.
  const CheckBundle selector{.MetricFilters = std::vector<std::vector<std::string>>{{}, {"allow"}, {"selector", "x"}}};
  const CheckBundle plain{.MetricFilters = std::vector<std::vector<std::string>>{{"allow"}, {"deny", "x"}}};
  EXPECT_TRUE(svc_->verifySelectorFilterAccess(selector, {.AccountID = 4933}));
  // Account 7 passes here through its permission alone; without it, the same account is refused
  // below.
  EXPECT_TRUE(svc_->verifySelectorFilterAccess(selector, {.AccountID = 7, .Permissions = {"selector"}}));
  EXPECT_TRUE(svc_->verifySelectorFilterAccess(plain, {.AccountID = 7}));
  EXPECT_EQ(svc_->verifySelectorFilterAccess(selector, {.AccountID = 7}).error().Msg,
            "rule type must be allow or deny, not selector");
  // Set last because it lifts the restriction for account 7, which would hide the refusal checked
  // just before.
  config::Set(config::keys::ServiceIsDev, "true");
  EXPECT_TRUE(svc_->verifySelectorFilterAccess(selector, {.AccountID = 7}));
  // Pins the size of the account list, so adding or removing an account means changing this number
  // as well.
  EXPECT_EQ(config::CheckSelectorAccounts().size(), 17u);
}

// upgradeURLAndPort takes the URL, the port and the module type and returns the pair to store. The
// cases cover a port given in either place, module defaults, a missing scheme and an empty URL.
TEST_F(CheckBundleRulesTest, URLAndPortForms) {
  struct Case {
    std::string url, port, type, wantURL, wantPort;
  };
  // A given port wins and the URL loses its own: 8080 in the URL with "99" gives 99. Without one,
  // json takes 8080 from an http URL but 443 from an https URL with 8443, and json:nad takes 2609.
  // For http with no port the URL is left as it is. A missing scheme becomes http, so h:1234 under
  // cim gets 5988, while https gets 5999. An empty URL is filled for elasticsearch and cloudwatch
  // but stays empty for http.
  const std::vector<Case> cases = {
      {"http://example.com:8080/x", "", "json", "http://example.com/x", "8080"},
      {"http://example.com:8080/x", "", "json:nad", "http://example.com/x", "2609"},
      {"https://example.com:8443/x", "", "json", "https://example.com/x", "443"},
      {"http://example.com:8080/x", "99", "json", "http://example.com/x", "99"},
      {"http://example.com/x", "", "json", "http://example.com/x", "81"},
      {"http://example.com:8080/x", "", "resmon", "http://example.com/x", "81"},
      {"https://EXAMPLE.com:443/x", "7", "http", "https://EXAMPLE.com/x", "7"},
      {"http://example.com:443/x", "", "http", "http://example.com:443/x", ""},
      {"http://[2001:db8::1]:80/x", "", "nginx", "http://[2001:db8::1]/x", ""},
      {"https://h", "", "cim", "https://h", "5999"},
      {"h:1234", "", "cim", "http://h:1234", "5988"},
      {"", "", "elasticsearch", "http:///_nodes/_local/stats?os=true&process=true&fs=true", "9200"},
      {"", "", "cloudwatch", "https://metrics.cloud.example.com", ""},
      {"http://h:5985/wsman", "", "qorvantawindowsagent", "http://h:5985/wsman", "5985"},
      {"example.com/status", "", "dns", "http://example.com/status", ""},
      {"", "5", "http", "", "5"},
      {"x://y", "1", "", "x://y", "1"},
  };
  for (const auto& c : cases) {
    auto got = Service::upgradeURLAndPort(c.url, c.port, c.type);
    ASSERT_TRUE(got.has_value()) << c.url << " " << c.type << ": " << got.error().Text();
    EXPECT_EQ(got->URL, c.wantURL) << c.url << " " << c.type;
    EXPECT_EQ(got->Port, c.wantPort) << c.url << " " << c.type;
  }

  // The method writes the pair back into the configuration, adding a port item that was not there
  // before.
  CheckBundle cb{.Configuration = Config{{{"url", "http://h:8080/"}}}, .Type = "json"};
  ASSERT_TRUE(svc_->normalizeURLPort(Caller(1), cb));
  EXPECT_EQ(cb.Configuration->GetString("url"), "http://h/");
  EXPECT_EQ(cb.Configuration->GetString("port"), "8080");
  // The port x is not a number, so the URL cannot be split. The error quotes the URL as it was
  // sent, and the cause goes to the log.
  CheckBundle bad{.Configuration = Config{{{"url", "http://h:x/"}}}, .Type = "http"};
  auto refused = svc_->normalizeURLPort(Caller(1), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "invalid check bundle url: http://h:x/");
  EXPECT_TRUE(log_->Find("unable to upgrade new url and port"));
}

TEST_F(CheckBundleRulesTest, DuplicatesBySameParameters) {
  auto group = AddGroup("g", 1);
  auto other = AddGroup("other", 1);
  auto tavo = Agent(group, "cn-a");
  // Scheme and host are in mixed case, unlike the requests below, so a match depends on comparing
  // without case.
  const std::string url = "<url>HTTP://Example.com/</url>";
  auto web = Bundle(tavo, "http", "<check><config>" + url + "<code>200</code><reverse:secret_key>a</reverse:secret_key>"
                                  "</config></check>",
                    "Web");
  // A pending bundle on another group's agent. It holds the same URL but cannot answer for the
  // first group, which keeps the two expected ids apart.
  auto pendingOne = Bundle(Agent(other, "cn-b"), "http", "<check><config>" + url + "</config></check>", "p", 1,
                           "pending");
  // The default name differs from the stored "Web" by case alone. An empty dedupe list compares
  // the module's parameters; a filled one limits the comparison to the fields it names.
  auto check = [&](Config config, std::vector<std::string> dedupe, std::vector<std::string> brokers,
                   std::string name = "web") {
    CheckBundle cb{.Brokers = brokers, .Configuration = std::move(config), .DisplayName = name,
                   .Target = "example.com", .Type = "http"};
    return svc_->checkDuplicates(Caller(1), cb, 1, dedupe);
  };
  const std::vector<std::string> onGroup{fmt::format("/broker/{}", group)};
  // Values compared without case; the secret key and keys of no module parameter take no part.
  auto same = check(Config{{{"url", "http://example.com/"}, {"code", "200"}, {"whatever", "1"}}}, {}, onGroup);
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_EQ(same->ID, web.bundle);
  EXPECT_EQ(same->Status, "active");
  // A parameter only one side sets makes them differ, unless it equals the module's default.
  EXPECT_EQ(check(Config{{{"url", "http://example.com/"}, {"code", "200"}, {"body", "x"}}}, {}, onGroup)->ID, 0);
  // The codes 201 and 200 differ, but only url is named, so the bundle still matches.
  EXPECT_EQ(check(Config{{{"url", "http://example.com/"}, {"code", "201"}}}, {"url"}, onGroup)->ID, web.bundle);
  // The request has no URL at all and still matches, because the name is the sole field compared.
  EXPECT_EQ(check(Config{}, {"display_name"}, onGroup)->ID, web.bundle);
  EXPECT_EQ(check(Config{}, {"display_name"}, onGroup, "other")->ID, 0);
  EXPECT_EQ(check(Config{{{"url", "http://example.com/"}}}, {"display_name", "url"}, onGroup)->ID, web.bundle);
  // The same URL on a broker the stored bundle does not use is no duplicate.
  EXPECT_EQ(check(Config{{{"url", "http://example.com/"}}}, {}, {"/broker/999"})->ID, 0);
  // Pending bundles take part as well, and the status comes back so the caller can tell them from
  // active ones.
  auto pending = check(Config{{{"url", "http://example.com/"}}}, {"url"}, {fmt::format("/broker/{}", other)});
  EXPECT_EQ(pending->ID, pendingOne.bundle);
  EXPECT_EQ(pending->Status, "pending");

  // Each of these two records lacks one required field and has the other, so the message shows
  // which check refused it.
  CheckBundle noTarget{.Type = "http"};
  EXPECT_EQ(svc_->checkDuplicates(Caller(1), noTarget, 1, {}).error().Msg, "no target supplied when deduplicating check");
  CheckBundle noType{.Target = "x"};
  EXPECT_EQ(svc_->checkDuplicates(Caller(1), noType, 1, {}).error().Msg, "no module supplied for deduplicating check");
}

TEST_F(CheckBundleRulesTest, TestRunTakesTheAgentsMetrics) {
  auto group = AddGroup("g", 1);
  Agent(group, "cn-a");
  // Listed out of order to show the sorting. H, s and n map to histogram, text and numeric; x and
  // the two-letter nn are not recognised and become unknown.
  agents_->tested = testing_check::AgentCheckXML("", {{"z", "x"}, {"h", "H"}, {"s", "s"}, {"n", "n"}, {"q", "nn"}});
  // The metric s is reported by the agent and so keeps its active status. The metric gone is not
  // reported and must disappear, even though it was active.
  CheckBundle cb{.Metrics = std::vector<Metric>{{.Name = "s", .Type = "text", .Status = "active"},
                                                {.Name = "gone", .Type = "numeric", .Status = "active"}}};
  ASSERT_TRUE(svc_->loadTestMetrics(Caller(1), group, "<check/>", cb));
  std::vector<std::string> got;
  for (const auto& m : *cb.Metrics) got.push_back(m.Name + "=" + m.Type + "/" + m.Status);
  EXPECT_EQ(got, (std::vector<std::string>{"h=histogram/available", "n=numeric/available", "q=unknown/available",
                                           "s=text/active", "z=unknown/available"}));
  // One test run is enough to get the whole metric list.
  EXPECT_EQ(agents_->Count("TavoTestCheck"), 1u);

  // No group has this id, so the selection is refused by name before an agent could be asked.
  EXPECT_EQ(svc_->loadTestMetrics(Caller(1), 999, "<check/>", cb).error().Msg, "invalid broker selection: 999");
  // The agent's not-found error must not reach the caller as such, since it could be taken for a
  // missing bundle. It is replaced by a fixed message under the Vantrel code.
  agents_->failures.emplace("TavoTestCheck", errors::New(errors::ErrNotFound, "nope"));
  auto failed = svc_->loadTestMetrics(Caller(1), group, "<check/>", cb);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Msg, "unable to submit test check to broker");
  EXPECT_EQ(failed.error().CodeName, "Vantrel");
}

}  // namespace
}  // namespace dravik::check
