// The bundle metrics of the check service over the real store and memcached, with the agent faked
// over HTTPS: the read's flags, the agent's document from the cache or the agent, the self-check
// retry under account 1, the agent's and the store's failures, and updates that save nothing, save
// once with a result per metric, or are refused before saving.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bundle_fixture.h"
#include "cache/keys.h"
#include "fakes/tavo_agent.h"
#include "support/agent_pki.h"

namespace dravik::check {
namespace {

// An agent's check document whose state lists the given metric sets ({name, type code} each).
std::string StateXML(const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& sets) {
  // The map puts the sets in key order, whatever order the caller lists them in: "current", then
  // "inprogress", then "previous". A test that cares about precedence between sets can't set it
  // through the position of a set in the document.
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf8\"?><check><attributes/><config/><state>"
                    "<status>active</status>";
  for (const auto& [type, metrics] : sets) {
    xml += "<metrics type=\"" + type + "\">";
    // Names and codes go in unescaped, so they must hold no XML markup characters. Every metric
    // has the value 1, since these tests look only at names and types.
    for (const auto& [name, code] : metrics) xml += "<metric name=\"" + name + "\" type=\"" + code + "\">1</metric>";
    xml += "</metrics>";
  }
  // An empty map gives a valid document with an active status and no metrics.
  return xml + "</state></check>";
}

// Fixture that puts a fake HTTPS agent behind the service. Tests choose what the agent shows per
// request target, then compare the service's answers, the agent's request log and the stored rows.
// Shows may run while the agent is answering, so both sides take mu_ before touching shown_.
class CheckBundleMetricsTest : public testing_check::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    testsupport::UseAgentPKI(testsupport::AgentPKI());
    agent_ = std::make_unique<fakes::FakeAgent>(testsupport::AgentPKI(),
                                                fakes::TestPKI::Names{.CN = "agent-1", .IPLoopback = true});
    // Answers are looked up at request time, so a test can change a document between two reads
    // without setting the responder again.
    agent_->SetResponder([this](const fakes::AgentRequest& req) -> fakes::AgentAnswer {
      if (req.Method == "PUT") return {.Body = req.Body};  // takes every submission
      std::lock_guard lock(mu_);
      auto it = shown_.find(req.Target);
      // A target no test has registered is a 404. The self-check test relies on this: leaving out
      // the account 2 path is what makes the first request fail.
      if (it == shown_.end()) return {.Status = 404, .Reason = "Not Found"};
      return {.Body = it->second};
    });
    // The order matters from here: the agent's row needs the group's id and the port of the fake,
    // which must therefore already exist.
    group_ = AddGroup("g1", 1);
    tavo_ = Agent(group_, "agent-1", "'127.0.0.1'", std::to_string(agent_->Port()));
    // Real agent clients, so the account's path element reaches the agent.
    svc_ = NewService(log_, conn_, tags_, cache_, nullptr);
    ASSERT_TRUE(svc_);
  }

  // A bundle created through the save, collecting "code" (text) and "duration" (numeric, seconds).
  std::int32_t Created() {
    // In the format string doubled braces stand for single ones in the JSON; the only placeholder
    // is the broker's group id.
    auto cb = CheckBundle::FromJSON(json::Value::parse(fmt::format(
        R"({{"brokers":["/broker/{}"],"type":"http","target":"example.com","display_name":"web",)"
        R"("config":{{"url":"http://example.com/"}},"metrics":[{{"name":"code","type":"text","status":"active"}},)"
        R"({{"name":"duration","type":"numeric","status":"active","units":"seconds"}}]}})",
        group_)));
    EXPECT_TRUE(cb.has_value());
    auto saved = svc_->SaveCheckBundle(Caller(1), *cb, false, false, false, {}, {});
    // The streamed error text is evaluated only when the expectation fails, so error() isn't
    // called on a successful save.
    EXPECT_TRUE(saved.has_value()) << saved.error().Text();
    // Cuts the prefix off the CID, so "/check_bundle/42" gives 42. A failed save gives 0 after the
    // expectation has already marked the test as failed.
    return saved ? std::stoi(saved->CID.substr(std::string("/check_bundle/").size())) : 0;
  }
  std::string ParentUUID(std::int32_t bundle) {
    // The agent's targets, the cache key and the check_metrics rows are all keyed by the uuid of
    // the bundle's parent check, not by the bundle id.
    return Side(fmt::format("SELECT c.check_uuid FROM check_bundles b JOIN checks c ON c.check_id = b.parent_check_id "
                            "WHERE b.check_bundle_id = {}",
                            bundle));
  }
  void Shows(const std::string& target, const std::string& xml) {
    std::lock_guard lock(mu_);
    // Replaces an earlier document for the same target, which lets a test tell a cached answer
    // from a fresh one.
    shown_[target] = xml;
  }
  // The document under the caller's account and where the bundle read asks for it (no account).
  void ShowsCheck(const std::string& uuid, const std::string& xml) {
    Shows("/checks/show/account_1/" + uuid, xml);
    Shows("/checks/show/" + uuid, xml);
  }
  int Asked(const std::string& target) const {
    int n = 0;
    // Adds 1 for each GET whose whole target matches. The count runs from the start of the test,
    // so later expectations in a test are cumulative.
    for (const auto& r : agent_->Requests()) n += r.Method == "GET" && r.Target == target;
    return n;
  }
  // Counts all submissions since the agent started. Tests take a baseline after Created(), because
  // creating the bundle may itself submit.
  int Puts() const {
    int n = 0;
    for (const auto& r : agent_->Requests()) n += r.Method == "PUT";
    return n;
  }
  // "name:type:status:units:result" of each metric, in order.
  static std::vector<std::string> Summary(const CheckBundleMetrics& got) {
    std::vector<std::string> out;
    for (const auto& m : got.Metrics) {
      // A missing unit or result shows as "-", so an active text metric without units reads
      // "code:text:active:-:success".
      out.push_back(fmt::format("{}:{}:{}:{}:{}", m.Name, m.Type, m.Status, m.Units.value_or("-"),
                                m.Result.value_or("-")));
    }
    return out;
  }
  static CheckBundleMetrics Request(std::int32_t bundle, const std::string& metrics) {
    // The metrics argument must be a whole JSON array, brackets included, as it is pasted in as
    // the value of the key.
    auto req = CheckBundleMetrics::FromJSON(json::Value::parse(R"({"metrics":)" + metrics + "}"));
    EXPECT_TRUE(req.has_value()) << req.error().Text();
    // The body carries no CID, so it is set here; the update finds its bundle through it.
    req->CID = fmt::format("/check_bundle_metrics/{}", bundle);
    return *req;
  }

  std::unique_ptr<fakes::FakeAgent> agent_;
  std::mutex mu_;
  std::map<std::string, std::string> shown_;  // GET target -> document
  // The broker group that created bundles name, and the agent's row in it, which tests use to add
  // bundles directly or to make the agent inactive.
  std::int32_t group_ = 0, tavo_ = 0;
};

TEST_F(CheckBundleMetricsTest, ReadFlagsAndTheAgentsMetrics) {
  const auto id = Created();
  const auto uuid = ParentUUID(id);
  // Baseline taken after the bundle is created, so that the later comparison covers only the read
  // from the store.
  const auto requests = agent_->Requests().size();
  // Clears the units to show below that a missing unit is written as an explicit null and not left
  // out of the JSON.
  Side(fmt::format("UPDATE check_metrics SET units = NULL WHERE metric_name = 'code' AND check_uuid = '{}' RETURNING 1",
                   uuid));
  // An inactive row, which the plain read must leave out and the read with the first flag must
  // list as "available".
  Side(fmt::format("INSERT INTO check_metrics (check_uuid, metric_name, type, active, histogram) VALUES "
                   "('{}', 'old', 'numeric', false, 'false') RETURNING 1",
                   uuid));

  // The three flags, in order: also list stored inactive metrics, also list the agent's metrics,
  // and pass over the cache when asking the agent.
  auto plain = svc_->GetCheckBundleMetrics(Caller(1), id, false, false, false);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->CID, fmt::format("/check_bundle_metrics/{}", id));
  EXPECT_EQ(Summary(*plain),
            (std::vector<std::string>{"code:text:active:-:success", "duration:numeric:active:seconds:success"}));
  EXPECT_EQ(json::Write(plain->ToJSON().at("metrics").at(0)),
            R"({"name":"code","type":"text","status":"active","units":null,"result":"success"})");
  EXPECT_EQ(agent_->Requests().size(), requests) << "the agent is not asked";

  auto all = svc_->GetCheckBundleMetrics(Caller(1), id, true, false, false);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(Summary(*all).back(), "old:numeric:available:-:success");

  // The stored entry wins over the agent's type; the sets are read current, previous, in progress.
  const std::string target = "/checks/show/account_1/" + uuid;
  // Each name tests one rule. "duration" is text here but stays numeric as stored. "live" is "s"
  // in current and "n" in previous, so it becomes text. "gone" is "L" in previous and "s" in
  // inprogress, so it becomes numeric, although inprogress comes first in the document. The codes
  // "x" and "ii" both give "unknown".
  Shows(target, StateXML({{"current", {{"duration", "s"}, {"live", "s"}, {"odd", "x"}, {"pair", "ii"}}},
                          {"previous", {{"live", "n"}, {"gone", "L"}}},
                          {"inprogress", {{"old", "H"}, {"gone", "s"}}}}));
  auto live = svc_->GetCheckBundleMetrics(Caller(1), id, false, true, false);
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  EXPECT_EQ(Summary(*live), (std::vector<std::string>{
                                "code:text:active:-:success", "duration:numeric:active:seconds:success",
                                "gone:numeric:available:-:success", "live:text:available:-:success",
                                "odd:unknown:available:-:success", "old:histogram:available:-:success",
                                "pair:unknown:available:-:success"}));
  EXPECT_EQ(Asked(target), 1);

  // With both flags the stored inactive row is listed from the store, not as the agent's.
  auto both = svc_->GetCheckBundleMetrics(Caller(1), id, true, true, false);
  ASSERT_TRUE(both.has_value()) << both.error().Text();
  // The list is sorted by name: code, duration, gone, live, odd, old, pair, so index 5 is "old".
  // Its type is the row's numeric; the agent's "H" would have made it a histogram, as in the read
  // before.
  EXPECT_EQ(Summary(*both).at(5), "old:numeric:available:-:success");
}

TEST_F(CheckBundleMetricsTest, AgentDocumentFromTheCacheOrTheAgent) {
  const auto id = Created();
  const auto uuid = ParentUUID(id);
  const std::string target = "/checks/show/account_1/" + uuid, key = cache::KeyGetCurrentCheck(uuid);
  const std::string first = StateXML({{"current", {{"a", "n"}}}});
  Shows(target, first);
  const request::Context bg;
  // Starts from a known miss, whatever creating the bundle left under the key.
  ASSERT_TRUE(cache_->Delete(bg, key));

  // Joins the names the read returns, each followed by a comma. The stored "code" and "duration"
  // are always among them, so only the first name tells which agent document was used.
  auto names = [&](bool noCache) {
    auto got = svc_->GetCheckBundleMetrics(Caller(1), id, false, true, noCache);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    std::string out;
    for (const auto& m : got.value_or(CheckBundleMetrics{}).Metrics) out += m.Name + ",";
    return out;
  };
  EXPECT_EQ(names(false), "a,code,duration,");  // a miss: asked, and kept as the agent wrote it
  EXPECT_EQ(cache_->Get(bg, key)->Value, first);
  Shows(target, StateXML({{"current", {{"b", "n"}}}}));
  // The agent now shows "b", so still getting "a" proves that the document came from the cache.
  EXPECT_EQ(names(false), "a,code,duration,");  // a hit
  EXPECT_EQ(Asked(target), 1);

  // no_cache asks the agent and leaves the entry alone.
  EXPECT_EQ(names(true), "b,code,duration,");
  EXPECT_EQ(Asked(target), 2);
  // The entry still holds the first document even though the agent has just returned a newer one.
  EXPECT_EQ(cache_->Get(bg, key)->Value, first);

  // An entry that is no document is passed over with a warning and replaced; an empty one is a miss.
  for (std::string bad : {"<check><state>", ""}) {
    // The first value is cut off in the middle of the XML, the second is empty. Both must lead to
    // a request and end up overwritten.
    ASSERT_TRUE(cache_->Set(bg, {.Key = key, .Value = bad, .Expiration = 60}));
    EXPECT_EQ(names(false), "b,code,duration,") << bad;
    EXPECT_NE(cache_->Get(bg, key)->Value, bad);
  }
  // Two requests so far, plus one for each of the two bad entries.
  EXPECT_EQ(Asked(target), 4);
  EXPECT_TRUE(log_->Find("unable to decode cached check xml response").has_value());

  // Without a cache client the agent is asked every time.
  auto uncached = NewService(log_, conn_, tags_, nullptr, nullptr);
  ASSERT_TRUE(uncached->GetCheckBundleMetrics(Caller(1), id, false, true, false).has_value());
  EXPECT_EQ(Asked(target), 5);
}

TEST_F(CheckBundleMetricsTest, SelfCheckRetryAndFailures) {
  // Self checks of accounts 1 and 2, and a plain check of account 2 the agent does not know.
  auto mine = Bundle(tavo_, "selfcheck", "", "self-1", 1);
  auto theirs = Bundle(tavo_, "selfcheck", "", "self-2", 2);
  auto unknown = Bundle(tavo_, "http", "", "web-2", 2);
  // Shown only under account 1. The request under account 2 gets a 404, so the metric can be found
  // only through the retry.
  Shows("/checks/show/account_1/" + theirs.uuid, StateXML({{"current", {{"uptime", "L"}}}}));
  // A trap: if the service also retried for an http check, it would find "never" and succeed, and
  // the case below expecting a 404 would fail.
  Shows("/checks/show/account_1/" + unknown.uuid, StateXML({{"current", {{"never", "L"}}}}));

  // These reads skip the cache so that each one reaches the agent and the request counts mean
  // something.
  auto retried = svc_->GetCheckBundleMetrics(Caller(2), theirs.bundle, false, true, true);
  ASSERT_TRUE(retried.has_value()) << retried.error().Text();
  EXPECT_EQ(Summary(*retried), std::vector<std::string>{"uptime:numeric:available:-:success"});
  EXPECT_EQ(Asked("/checks/show/account_2/" + theirs.uuid), 1);
  EXPECT_EQ(Asked("/checks/show/account_1/" + theirs.uuid), 1);

  struct Case {
    const char* name;
    std::int32_t account, bundle;
    std::string code;
    std::int64_t status;
    std::string message;
  };
  // For the bundle of another account the agent does have a document under account_1, so the
  // NotFound there has to come from the ownership check and not from the agent.
  const std::vector<Case> cases = {
      // The agent's own status line and code.
      {"account 1 is asked once", 1, mine.bundle, "404 Not Found", 404, "unable to get check information from broker"},
      {"no retry for other modules", 2, unknown.bundle, "404 Not Found", 404,
       "unable to get check information from broker"},
      {"another account's bundle", 1, theirs.bundle, "NotFound", 404, "check bundle not found"},
      {"no such bundle", 1, 987654, "NotFound", 404, "check bundle not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = svc_->GetCheckBundleMetrics(Caller(c.account), c.bundle, false, true, true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().CodeName, c.code);
    EXPECT_EQ(got.error().Status, c.status);
    EXPECT_EQ(got.error().Msg, c.message);
  }
  // For account 1 the retry would go to the very same target, so a second request would show up
  // here as 2.
  EXPECT_EQ(Asked("/checks/show/account_1/" + mine.uuid), 1);
  EXPECT_EQ(Asked("/checks/show/account_1/" + unknown.uuid), 0);

  // An agent that fails otherwise keeps its status; an agent that cannot be reached is no address.
  agent_->Queue({.Status = 500, .Reason = "Internal Server Error"});
  // The queued 500 is used for this request. The retry target still has a valid document, so a
  // retry after a 500 would make the read succeed; the error shows that only a missing check is
  // retried.
  auto broken = svc_->GetCheckBundleMetrics(Caller(2), theirs.bundle, false, true, true);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Status, 500);
  EXPECT_EQ(broken.error().Msg, "unable to get check information from broker");
  // With its only agent inactive the check has no host to ask, so the read fails before any
  // request and with a different error from an agent's bad answer.
  Side(fmt::format("UPDATE tavos SET status = 'inactive' WHERE tavo_id = {} RETURNING 1", tavo_));
  auto off = svc_->GetCheckBundleMetrics(Caller(2), theirs.bundle, false, true, true);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().CodeName, "InvalidValue");
  EXPECT_EQ(off.error().Msg, "unable to determine check tavo host");
  EXPECT_TRUE(log_->Find("unable to determine check tavo host").has_value());
  // The stored metrics need no agent.
  EXPECT_TRUE(svc_->GetCheckBundleMetrics(Caller(2), theirs.bundle, true, false, false).has_value());
}

TEST_F(CheckBundleMetricsTest, UpdateThatChangesNothingSavesNothing) {
  const auto id = Created();
  ShowsCheck(ParentUUID(id), StateXML({{"current", {{"live", "n"}}}}));
  // These three baselines cover the ways a save would show: a submission to the agent, a row in
  // the config log, and a newer timestamp on a metric row.
  const auto puts = Puts();
  const auto logged = Side("SELECT count(*) FROM check_config_log");
  const auto modified = Side("SELECT max(last_modified_on) FROM check_metrics");
  // Both entries match what is already there: "duration" in the store, "live" as an uncollected
  // metric the agent reports. The tags and the sent result differ but don't count as a change; the
  // "failure" comes back as "noop".
  auto req = Request(id, R"([{"name":"duration","type":"numeric","status":"active","units":"seconds","tags":["t:1"],)"
                         R"("result":"failure"},{"name":"live","type":"numeric","status":"available"}])");
  auto got = svc_->SaveCheckBundleMetrics(Caller(1), req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Summary(*got), (std::vector<std::string>{"duration:numeric:active:seconds:noop",
                                                     "live:numeric:available:-:noop"}));
  EXPECT_EQ(got->Metrics[0].Tags, std::vector<std::string>{"t:1"});  // echoed as sent
  EXPECT_EQ(Puts(), puts);
  EXPECT_EQ(Side("SELECT count(*) FROM check_config_log"), logged);
  EXPECT_EQ(Side("SELECT max(last_modified_on) FROM check_metrics"), modified);
}

TEST_F(CheckBundleMetricsTest, UpdateSavesOnceAndAnswersPerMetric) {
  const auto id = Created();
  const auto uuid = ParentUUID(id);
  ShowsCheck(uuid, StateXML({{"current", {{"live", "n"}}}}));
  const auto puts = Puts();
  // code: retyped (the result the caller sent counts for nothing); duration: as stored; live: now
  // collected; ghost: only "available", so never stored and not reported: a failure.
  auto req = Request(id, R"([{"name":"code","type":"numeric","status":"active","result":"noop"},)"
                         R"({"name":"duration","type":"numeric","status":"active","units":"seconds"},)"
                         R"({"name":"live","type":"numeric","status":"active","units":"ms"},)"
                         R"({"name":"ghost","type":"text","status":"available","tags":["x:y"]}])");
  auto got = svc_->SaveCheckBundleMetrics(Caller(1), req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->CID, fmt::format("/check_bundle_metrics/{}", id));
  // The answer keeps the order of the request, with "ghost" last, unlike the reads, which sort by
  // name.
  EXPECT_EQ(Summary(*got), (std::vector<std::string>{"code:numeric:active:-:success",
                                                     "duration:numeric:active:seconds:noop",
                                                     "live:numeric:active:ms:success",
                                                     "ghost:text:available:-:failure"}));
  EXPECT_FALSE(got->Metrics[0].Tags.has_value()) << "the fresh record";
  EXPECT_EQ(got->Metrics[3].Tags, std::vector<std::string>{"x:y"}) << "the request's own entry";
  // Compares with the baseline instead of an exact number, so the test doesn't depend on how many
  // submissions one save makes.
  EXPECT_GT(Puts(), puts) << "the changed check was sent";
  // The named metrics take the given type even where one was stored.
  EXPECT_EQ(Side(fmt::format("SELECT string_agg(metric_name || ':' || type || ':' || active, ',' ORDER BY metric_name) "
                             "FROM check_metrics WHERE check_uuid = '{}'",
                             uuid)),
            "code:numeric:true,duration:numeric:true,live:numeric:true");
}

TEST_F(CheckBundleMetricsTest, UpdateRefusals) {
  const auto id = Created();
  ShowsCheck(ParentUUID(id), StateXML({}));
  const auto puts = Puts();
  // A snapshot of every metric's name, type and active flag, compared at the end to show that no
  // refused update changed a row.
  const auto metrics = Side("SELECT string_agg(metric_name || type || active, ',' ORDER BY metric_name) FROM check_metrics");
  // A valid change by itself, from text to numeric. It is put first in the lists below so that an
  // update saved piece by piece would leave a visible trace.
  const std::string changed = R"({"name":"code","type":"numeric","status":"active"})";
  struct Case {
    const char* name;
    CheckBundleMetrics req;
    std::int32_t account;
    std::string code, message;
  };
  // In the first case the valid change and an entry with an empty name come before the bad type,
  // and the error is about the type. "Numeric" is refused because type names are case sensitive.
  // The last two cases show that a CID needs a number and that 0 is not accepted as one.
  const std::vector<Case> cases = {
      {"third metric invalid",
       Request(id, "[" + changed + R"(,{"name":"","type":"text","status":"active"},)" +
                       R"({"name":"x","type":"Numeric","status":"active"}])"),
       1, "InvalidValue", "invalid metric type: Numeric"},
      {"bad status", Request(id, R"([{"name":"x","type":"numeric","status":"enabled"}])"), 1, "InvalidValue",
       "invalid metric status: enabled"},
      {"another account's bundle", Request(id, "[" + changed + "]"), 2, "NotFound", "check bundle not found"},
      {"id 0", CheckBundleMetrics{.CID = "/check_bundle_metrics/0"}, 1, "InvalidValue",
       "invalid check_bundle_metrics _cid: /check_bundle_metrics/0"},
      {"not a number", CheckBundleMetrics{.CID = "/check_bundle_metrics/x"}, 1, "InvalidValue",
       "invalid check_bundle_metrics _cid: /check_bundle_metrics/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = svc_->SaveCheckBundleMetrics(Caller(c.account), c.req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().CodeName, c.code);
    EXPECT_EQ(got.error().Msg, c.message);
  }
  // The bundle belongs to the caller and the change is valid, so read-only permission is the only
  // reason left for the refusal.
  auto readOnly = svc_->SaveCheckBundleMetrics(Caller(1, request::PermRead), Request(id, "[" + changed + "]"));
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_EQ(readOnly.error().CodeName, "Forbidden");
  // Checked once after all the refusals, so it covers the table and the read-only caller together.
  EXPECT_EQ(Puts(), puts);
  EXPECT_EQ(Side("SELECT string_agg(metric_name || type || active, ',' ORDER BY metric_name) FROM check_metrics"),
            metrics);
}

}  // namespace
}  // namespace dravik::check
