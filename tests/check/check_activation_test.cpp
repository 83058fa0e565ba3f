// Placing checks on agents and taking them off: the real store and cache, fake agents and an
// aggregator over HTTPS, and a recording time-series view. Covers the first check of a new bundle,
// what is sent (and not sent) on later saves, the agents' refusals with the rebuild queue and the
// change log, a commit that fails, deactivation, agent addresses and the metric set of a bundle.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cache/cache.h"
#include "check/db/check_db.h"
#include "check/service.h"
#include "check_fixture.h"
#include "config/keys_sql.h"
#include "fakes/tavo_agent.h"
#include "fakes/test_pki.h"
#include "support/agent_pki.h"
#include "support/recording_log.h"
#include "support/services.h"
#include "toolkit/uuid.h"

namespace dravik::check {
namespace {

// These tests place checks on agents and take them off again, using the real service, database and
// cache against fake HTTPS agents. A test builds a bundle and a check in memory, passes them
// through activation or deactivation, and then compares what the agent received, what the database
// holds and what was logged. Place does the first activation for tests that need a running check.
// The fake agent echoes what it is sent unless a test queues other answers, which are used up one
// per request before the echo returns. The last tests cover agent addresses, the choice of agent,
// a bundle's metric set, tags and log masking.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf8\"?>";

// Answers as an agent that takes everything: the submitted document comes back.
fakes::AgentAnswer echo(const fakes::AgentRequest& req) { return {.Body = req.Body}; }

class ActivationTest : public testing_check::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    // The keys and certificates are installed before any agent or service is made, as their
    // connections use HTTPS with this authority.
    testsupport::UseAgentPKI(testsupport::AgentPKI());
    config::Set(config::keys::CacheServers, fmt::format("{}", fmt::join(testsupport::MemcacheServerList(), " ")));
    mc_ = cache::NewClient(nullptr);
    ASSERT_TRUE(mc_);

    log_ = std::make_shared<testsupport::RecordingLog>();
    lumbra_ = std::make_shared<testing_check::RecordingLumbra>();
    svc_ = NewService(log_, conn_, lumbra_, mc_, nullptr);
    ASSERT_TRUE(svc_);
    // A store of the tests' own on the same connection, used to draw check IDs.
    store_ = db::NewCheckDB(conn_);

    auto& pki = testsupport::AgentPKI();
    // The certificate's common name matches the cn of the agent's row below, and it covers the
    // loopback address on which the fake listens.
    agent_ = std::make_unique<fakes::FakeAgent>(pki, fakes::TestPKI::Names{.CN = "agent-1", .IPLoopback = true});
    agent_->SetResponder(echo);
    aggregator_ = std::make_unique<fakes::FakeAgent>(pki, fakes::TestPKI::Names{.CN = "agg", .IPLoopback = true});
    Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id");
    brimcast_ = std::stoi(Side(fmt::format(
        "INSERT INTO brimcasts (brimcast_group_id, cn, host, port, external_host, external_port) VALUES "
        "((SELECT min(brimcast_group_id) FROM brimcast_groups), 'agg', '127.0.0.1', {}, 'agg.example.test', 443) "
        "RETURNING brimcast_id",
        aggregator_->Port())));
    group_ = AddGroup("dc1-brokers", 1);
    // The row carries the port the fake agent really got, so the agent must be running before the
    // row is written.
    tavo_ = Linked(AddTavo(group_, "agent-1", "127.0.0.1", agent_->Port()));
  }

  // Hands back the ID it was given, so it can wrap AddTavo in one expression.
  std::int32_t Linked(std::int32_t tavo) {
    Side(fmt::format("INSERT INTO tavo_brimcast (brimcast_id, tavo_id) VALUES ({}, {}) RETURNING tavo_id", brimcast_,
                     tavo));
    return tavo;
  }

  // Distinct metric names give each bundle its own filter-set row, so its filter set is sent.
  CheckBundle Bundle(const std::string& metric = "duration") {
    CheckBundle b;
    b.AccountID = 1;
    b.DisplayName = "web";
    b.Tags = std::vector<std::string>{"env:test"};
    b.Type = "http";
    b.Target = "192.0.2.10";
    b.Configuration = Config{.Items = {{"url", "http://192.0.2.10/"}}};
    // Two active metrics, one of them with units; the first test expects exactly these two rows
    // and one unit row.
    b.Metrics = std::vector<Metric>{{.Name = "code", .Type = "text", .Status = "active"},
                                    {.Name = metric, .Type = "numeric", .Status = "active", .Units = "seconds"}};
    return b;
  }
  // Reserves an ID and a UUID but writes no row. Storing the check is left to activation, which is
  // what the failed-commit test depends on.
  db::CheckBundleCheck NewCheck() {
    db::CheckBundleCheck c;
    c.CheckID = *store_->GetNextCheckID(Caller(1), nullptr);
    c.CheckUUID = toolkit::NewUUID();
    c.Target = "192.0.2.10";
    c.AccountID = 1;
    c.Active = true;
    c.TavoID = tavo_;
    c.TavoGroupID = group_;
    c.CheckModule = "http";
    c.Status = "active";
    return c;
  }
  // Works out the metric set first, as activateCheck takes it as an argument. A null stored means
  // that no bundle row is to be created or updated through it. The helper returns a value, so it
  // uses EXPECT: the fatal ASSERT macros work only in functions returning void.
  errors::Status Activate(CheckBundle& b, db::CheckBundleCheck& c, db::CheckBundle* stored, std::string_view change) {
    auto metrics = svc_->getCheckBundleMetrics(Caller(1), b, false);
    EXPECT_TRUE(metrics.has_value()) << metrics.error().Text();
    return svc_->activateCheck(Caller(1), b, c, stored, 125, &metrics->All, change, {}, false, false);
  }
  // A bundle made by activating its first check.
  struct Placed {
    CheckBundle bundle;
    db::CheckBundleCheck check;
    db::CheckBundle stored;
  };
  Placed Place(const std::string& metric = "duration") {
    // The new bundle starts as active in memory; activation changes the status and fills in the
    // IDs, so callers should use the returned copies.
    Placed p{Bundle(metric), NewCheck(), db::CheckBundle{.DisplayName = "web", .Status = "active", .AccountID = 1}};
    auto st = Activate(p.bundle, p.check, &p.stored, "creation");
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return p;
  }
  int Count(const std::string& sql) { return std::stoi(Side(sql)); }
  // Counts change-log rows for the check over the whole test, including the one written when Place
  // activated it.
  int Logged(std::int32_t check) {
    return Count(fmt::format("SELECT count(*) FROM check_config_log WHERE check_id = {}", check));
  }
  // True for exactly one row, so a check queued twice would read as not queued.
  bool Queued(std::int32_t check) {
    return Count(fmt::format("SELECT count(*) FROM tavo_reconstitute_queue WHERE tavo_cn = 'agent-1' AND "
                             "check_id = {}",
                             check)) == 1;
  }

  std::shared_ptr<cache::Client> mc_;
  std::shared_ptr<testsupport::RecordingLog> log_;
  std::shared_ptr<testing_check::RecordingLumbra> lumbra_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<db::CheckDB> store_;
  std::unique_ptr<fakes::FakeAgent> agent_, aggregator_;
  std::int32_t brimcast_ = 0, group_ = 0, tavo_ = 0;
};

TEST_F(ActivationTest, FirstCheckOfANewBundle) {
  auto b = Bundle();
  auto c = NewCheck();
  // A stale cache entry is planted under the check's key, so that its absence at the end proves
  // activation dropped it.
  const std::string key = cache::KeyGetCurrentCheck(c.CheckUUID);
  ASSERT_TRUE(mc_->Set(Caller(1), {.Key = key, .Value = "stale"}).has_value());
  db::CheckBundle stored{.DisplayName = "web", .Status = "active", .AccountID = 1};

  auto st = Activate(b, c, &stored, "creation");
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  const std::int32_t id = stored.CheckBundleID;
  ASSERT_GT(id, 0);
  // The first check becomes the parent, and the new bundle's ID is written back into the stored
  // row, the check and the bundle's CID.
  EXPECT_EQ(stored.ParentCheckID, c.CheckID);
  // It went in as active; activation leaves a new bundle pending, in memory and in the database.
  EXPECT_EQ(stored.Status, "pending");
  EXPECT_EQ(c.CheckBundleID, id);
  EXPECT_EQ(b.CID, "/check_bundle/" + std::to_string(id));
  // One tag write, keyed by the check's UUID: the generated tags first and the bundle's own last.
  // The check and bundle IDs in it exist only once both have been assigned.
  ASSERT_EQ(lumbra_->calls.size(), 1u);
  EXPECT_EQ(lumbra_->calls[0].first, c.CheckUUID);
  EXPECT_EQ(lumbra_->calls[0].second,
            (std::vector<std::string>{"__account:1", fmt::format("__check_id:{}", c.CheckID),
                                      fmt::format("__check_bundle_id:{}", id), "__check_broker:dc1-brokers",
                                      "__check_target:192.0.2.10", "__check_module:http", "__check_name:web",
                                      "env:test"}));

  EXPECT_EQ(Side(fmt::format("SELECT status FROM check_bundles WHERE check_bundle_id = {}", id)), "pending");
  EXPECT_EQ(Side(fmt::format("SELECT parent_check_id FROM check_bundles WHERE check_bundle_id = {}", id)),
            std::to_string(c.CheckID));
  // The filter set's ID is assigned during activation, so the row and the object in memory are
  // compared with each other.
  EXPECT_EQ(Side(fmt::format("SELECT check_filter_id FROM checks WHERE check_id = {}", c.CheckID)),
            std::to_string(c.CheckFilterID));
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM check_metrics WHERE check_uuid = '{}' AND active", c.CheckUUID)), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM metric_units WHERE units = 'seconds' AND account_id = 1"), 1);

  auto sent = agent_->Requests();
  // Two requests in a fixed order: the filter set first, then the check definition.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Method, "PUT");
  EXPECT_EQ(sent[0].Target, fmt::format("/filters/set/qorvanta/filterset_{}", c.CheckFilterID));
  EXPECT_TRUE(sent[0].Body.starts_with(std::string(kDeclaration) + "<filterset name=")) << sent[0].Body;
  EXPECT_EQ(sent[1].Target, "/checks/set/" + c.CheckUUID);
  EXPECT_EQ(sent[1].Body, std::string(kDeclaration) + c.CurrentDefinition);
  // The agent echoed the definition, so the logged response equals the logged request and the
  // comparison prints as t.
  EXPECT_EQ(Side(fmt::format("SELECT format('%s|%s|%s', response_code, change_type, response_xml = sent_xml) "
                             "FROM check_config_log WHERE check_id = {}",
                             c.CheckID)),
            "200|creation|t");
  EXPECT_FALSE(mc_->Get(Caller(1), key).has_value());
}

TEST_F(ActivationTest, UnchangedSaveSendsNothingAndReactivationRenumbers) {
  auto p = Place();
  // Taken after Place, so it already includes the filter set and the definition of the first
  // activation.
  const auto before = agent_->Requests().size();
  const std::string definition = p.check.CurrentDefinition;

  auto again = Activate(p.bundle, p.check, &p.stored, "modification");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Neither the definition nor the filter set differs from what is stored, so the second save
  // sends nothing and adds no log row.
  EXPECT_EQ(agent_->Requests().size(), before);
  EXPECT_EQ(Logged(p.check.CheckID), 1);
  EXPECT_EQ(p.check.CurrentDefinition, definition);
  EXPECT_EQ(lumbra_->calls.size(), 1u) << "tags are written on creation only";

  // A reactivation sends the definition even though the bundle is the same. Only one request is
  // added, as the filter set is unchanged.
  auto moved = Activate(p.bundle, p.check, nullptr, "reactivation");
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  auto sent = agent_->Requests();
  ASSERT_EQ(sent.size(), before + 1) << "the filter set did not change";
  EXPECT_EQ(sent.back().Target, "/checks/set/" + p.check.CheckUUID);
  // The bundle's input is the same, so the difference comes from the reactivation itself.
  EXPECT_NE(p.check.CurrentDefinition, definition);
  EXPECT_EQ(Logged(p.check.CheckID), 2);
}

TEST_F(ActivationTest, AgentRefusals) {
  // An accepted filter set. Queued answers are used in order, so this one must come first for the
  // next answer to meet the definition.
  const fakes::AgentAnswer filterTaken{.Body = R"(<filterset name="f" seq="1"></filterset>)"};
  struct Case {
    const char* name;
    std::vector<fakes::AgentAnswer> answers;  // to the filter set, then to the definition
    int code;                                 // in the change log
    bool queued;
    const char* logged;  // the line written, or none
  };
  const std::vector<Case> cases = {
      {"redirected submission", {filterTaken, {.Status = 404, .Reason = "Not Found"}}, 404, false, nullptr},
      {"definition refused", {filterTaken, {.Status = 409, .Reason = "Conflict", .Body = "<error>busy</error>"}}, 409,
       true, "unable to submit check to broker"},
      {"filter set out of sequence",
       {{.Status = 409, .Reason = "Conflict", .Body = "<error>sequencing error</error>"}}, 200, false, nullptr},
      {"filter set refused", {{.Status = 500, .Reason = "Oops", .Body = "<error>disk full</error>"}}, 200, true,
       "unable to submit check filterset to broker"},
  };
  // Gives each case its own metric name, m0 to m3, and so its own filter set. If the names
  // repeated, the filter set would not be sent and the queued answers would meet the wrong
  // requests.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : c.answers) agent_->Queue(a);
    // A new log for each case, with a service writing to it, so that a line found later was
    // written by this case.
    log_ = std::make_shared<testsupport::RecordingLog>();
    svc_ = NewService(log_, conn_, lumbra_, mc_, nullptr);
    // Place itself expects success: an agent's refusal does not fail the activation, it shows only
    // in the queue and the logs.
    auto p = Place("m" + std::to_string(n++));
    EXPECT_EQ(Queued(p.check.CheckID), c.queued);
    // The change log records the answer to the definition, not to the filter set. A refused filter
    // set is therefore logged as 200 when the definition, answered by the echo, is accepted.
    EXPECT_EQ(Side(fmt::format("SELECT response_code FROM check_config_log WHERE check_id = {}", p.check.CheckID)),
              std::to_string(c.code));
    if (c.code == 409) {
      EXPECT_NE(Side(fmt::format("SELECT response_xml FROM check_config_log WHERE check_id = {}", p.check.CheckID))
                    .find("busy"),
                std::string::npos);
    }
    // Both lines are looked up in every case, so the wrong line appearing is caught as well as the
    // right one missing.
    for (const auto* line : {"unable to submit check to broker", "unable to submit check filterset to broker"}) {
      const bool want = c.logged && std::string_view(c.logged) == line;
      EXPECT_EQ(log_->Find(line).has_value(), want) << line;
    }
    // The check stays active in the database even when the agent refused it.
    EXPECT_EQ(Side(fmt::format("SELECT active FROM checks WHERE check_id = {}", p.check.CheckID)), "t");
  }
}

TEST_F(ActivationTest, AFailedCommitSendsNothing) {
  auto b = Bundle("commit");
  auto c = NewCheck();
  c.CheckBundleID = 999999;  // no such bundle: the deferred link breaks at commit
  // With no stored bundle passed, the bad ID is not replaced, and the database notices it only at
  // commit because the constraint is deferred.
  auto st = Activate(b, c, nullptr, "reactivation");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(log_->Find("unable to close transaction").has_value());
  // Submission to the agent follows the commit, so a broken commit leaves the agent untouched.
  EXPECT_TRUE(agent_->Requests().empty());
  // The check, its metrics and the log entry roll back together.
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM checks WHERE check_id = {}", c.CheckID)), 0);
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM check_metrics WHERE check_uuid = '{}'", c.CheckUUID)), 0);
  EXPECT_EQ(Logged(c.CheckID), 0);
}

TEST_F(ActivationTest, Deactivation) {
  auto p = Place();
  const auto before = agent_->Requests().size();
  // Holds a leftover value on purpose: the list must come back empty, which shows that the call
  // does not merely append to what it was given.
  std::vector<std::int32_t> groups{99};
  auto st = svc_->deactivateCheck(Caller(1), p.check, groups);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(groups.empty());
  auto sent = agent_->Requests();
  // Just the deletion of the check is sent; nothing is sent for its filter set.
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().Method, "DELETE");
  EXPECT_EQ(sent.back().Target, "/checks/delete/" + p.check.CheckUUID);
  // The check keeps its filter set ID after deactivation; only status and active change.
  EXPECT_EQ(Side(fmt::format("SELECT format('%s|%s|%s', status, active, check_filter_id) FROM checks "
                             "WHERE check_id = {}",
                             p.check.CheckID)),
            fmt::format("inactive|f|{}", p.check.CheckFilterID));
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM check_metrics WHERE check_uuid = '{}' AND active",
                              p.check.CheckUUID)),
            0);
  EXPECT_EQ(Side(fmt::format("SELECT format('%s|%s|%s|%s', sent_xml, response_xml, response_code, change_type) "
                             "FROM check_config_log WHERE check_id = {} AND change_type = 'deactivation'",
                             p.check.CheckID)),
            "<check/>|<check/>|200|deactivation");

  // A refused deletion is queued for the agent's rebuild and logged with the agent's status.
  auto refused = Place("refused");
  // Queued after Place, as otherwise the refusal would answer the filter set of the activation
  // instead of the deletion.
  agent_->Queue({.Status = 500, .Reason = "Oops", .Body = "<error>disk full</error>"});
  // A refusal by the agent does not fail the call: the check counts as deactivated and the agent
  // is put in the rebuild queue.
  ASSERT_TRUE(svc_->deactivateCheck(Caller(1), refused.check, groups).has_value());
  EXPECT_TRUE(Queued(refused.check.CheckID));
  EXPECT_EQ(Side(fmt::format("SELECT response_code FROM check_config_log WHERE check_id = {} AND "
                             "change_type = 'deactivation'",
                             refused.check.CheckID)),
            "500");

  // A check without an ID is rejected before anything else is looked at.
  db::CheckBundleCheck none;
  auto noID = svc_->deactivateCheck(Caller(1), none, groups);
  ASSERT_FALSE(noID.has_value());
  EXPECT_EQ(noID.error().Msg, "unable to deactivate check: no check_id");
}

TEST_F(ActivationTest, DeactivationOfACheckWhoseAgentIsGoneOrInactive) {
  auto inactive = Place("inactive");
  auto gone = Place("gone");
  // Counted after both checks are placed, since each placement sends requests of its own.
  const auto before = agent_->Requests().size();
  // Each pair names a check and the SQL that makes its agent unreachable just before it is
  // deactivated.
  for (auto [p, change] : {std::pair{&inactive, "UPDATE tavos SET status = 'inactive' WHERE tavo_id = {} RETURNING 1"},
                           std::pair{&gone, "DELETE FROM tavo_brimcast WHERE tavo_id = {} RETURNING 1"}}) {
    SCOPED_TRACE(change);
    // The statement is chosen at run time, so fmt cannot check it at compile time and needs the
    // explicit runtime wrapper.
    Side(fmt::format(fmt::runtime(change), tavo_));
    std::vector<std::int32_t> groups;
    auto st = svc_->deactivateCheck(Caller(1), p->check, groups);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // No agent can take the deletion, so nothing is sent or logged, yet the check still becomes
    // inactive in the database.
    EXPECT_EQ(agent_->Requests().size(), before);
    EXPECT_EQ(Logged(p->check.CheckID), 1) << "only the activation's entry";
    EXPECT_EQ(Side(fmt::format("SELECT status FROM checks WHERE check_id = {}", p->check.CheckID)), "inactive");
  }
}

TEST_F(ActivationTest, AgentAddresses) {
  // Plays the aggregator's list of reverse connections. Entries are found by "tavo/" and the
  // agent's cn, so the first one, "tavo/other", belongs to none of the cases.
  aggregator_->SetResponder([](const fakes::AgentRequest& req) -> fakes::AgentAnswer {
    if (req.Target != "/reverse/show") return {.Status = 404, .Reason = "Not Found"};
    return {.Body = R"(<reverses><reverse id="tavo/other" proxy_ipv4="10.1.1.1:1"/>)"
                    R"(<reverse id="tavo/rev-1" proxy_ipv4="0.0.0.0:34567"/>)"
                    R"(<reverse id="tavo/rev-2" proxy_ipv4="10.2.2.2"/>)"
                    R"(<reverse id="tavo/rev-6" proxy_ipv4="[2001:db8::7]:34568"/></reverses>)"};
  });
  struct Case {
    const char* cn;
    const char* columns;  // SET clause of the agent's row
    std::string want;     // the address, or the failure
  };
  const std::vector<Case> cases = {
      {"v4", "ipaddress = '192.0.2.5', port = NULL", "https://192.0.2.5:43191"},
      {"v6", "ipaddress = '2001:db8::5', port = 8443", "https://[2001:db8::5]:8443"},
      {"external", "ipaddress = NULL, port = NULL, external_host = 'ext.example.test', external_port = 9443",
       "https://ext.example.test:9443"},
      {"rev-1", "ipaddress = '192.0.2.7', prefer_reverse_connection = true", "https://127.0.0.1:34567"},
      {"rev-2", "ipaddress = '192.0.2.8', port = 1234, prefer_reverse_connection = true", "https://192.0.2.8:1234"},
      {"rev-6", "ipaddress = '192.0.2.9', prefer_reverse_connection = true", "https://[2001:db8::7]:34568"},
      {"nowhere", "ipaddress = NULL, external_host = NULL", "unable to determine check broker host"},
      {"off", "status = 'inactive'", "broker is not active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    // Each case gets a group of its own, so the CN map checked below holds no agents from other
    // cases.
    auto group = AddGroup(std::string("g-") + c.cn, 1);
    auto tavo = Linked(AddTavo(group, c.cn, "127.0.0.1", 43191));
    Side(fmt::format("UPDATE tavos SET {} WHERE tavo_id = {} RETURNING 1", c.columns, tavo));
    auto addr = svc_->getTavoAddress(Caller(1), tavo);
    // Expected values that are not URLs are error messages.
    if (!c.want.starts_with("https://")) {
      ASSERT_FALSE(addr.has_value());
      EXPECT_EQ(addr.error().Msg, c.want);
      EXPECT_EQ(addr.error().CodeName, "InvalidValue");
      continue;
    }
    ASSERT_TRUE(addr.has_value()) << addr.error().Text();
    EXPECT_EQ(addr->Address, c.want);
    EXPECT_EQ(addr->CN, c.cn);
    EXPECT_EQ(addr->GroupName, std::string("g-") + c.cn);
    // The aggregator is in the map for each agent that prefers a reverse connection, even rev-2,
    // which ends up with its direct address.
    EXPECT_EQ(addr->CNs->contains("agg"), std::string_view(c.cn).starts_with("rev"));
    if (std::string_view(c.cn) == "rev-6") {
      // The map keeps the bare IP, without the brackets and port found in the URL.
      EXPECT_EQ(addr->CNs->at("rev-6"), "2001:db8::7");
    }
  }

  // The whole group is in the CN map, and the agent's own row starts the walk.
  auto second = Linked(AddTavo(group_, "agent-2", "192.0.2.9", 43191));
  // Same group, but only provisioned, so it must be missing from the map checked next.
  Linked(AddTavo(group_, "agent-3", "192.0.2.10", 43191, "NULL", "NULL", "provisioned"));
  auto addr = svc_->getTavoAddress(Caller(1), second);
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  EXPECT_EQ(addr->Address, "https://192.0.2.9:43191");
  EXPECT_EQ(*addr->CNs, (vantrel::ClusterCNs{{"agent-1", "127.0.0.1"}, {"agent-2", "192.0.2.9"}}));

  auto unknown = svc_->getTavoAddress(Caller(1), 987654);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().CodeName, "NotFound");
  EXPECT_TRUE(errors::ErrorHas(&unknown.error(), "tavo not found"));
}

TEST_F(ActivationTest, ChoosingTheAgent) {
  // A second agent in the group that could also run the check; its 100 metrics make it the less
  // attractive choice.
  auto busy = Linked(AddTavo(group_, "busy", "192.0.2.20", 1, "'busy.example.test'", "2"));
  Side(fmt::format("UPDATE tavos SET total_metrics = 100 WHERE tavo_id = {} RETURNING 1", busy));

  db::CheckBundleCheck c{.CheckModule = "http"};
  // The choice is written into the check passed in: agent ID, address and external host. The
  // return value is the agent's cn.
  auto cn = svc_->getCheckTavo(Caller(1), c, group_);
  ASSERT_TRUE(cn.has_value()) << cn.error().Text();
  EXPECT_EQ(*cn, "agent-1");
  EXPECT_EQ(c.TavoID, tavo_);
  EXPECT_EQ(c.IP, "127.0.0.1");
  EXPECT_FALSE(c.ExternalHost.has_value());

  // A broker check runs on the agent it names, whatever group that number would be.
  db::CheckBundleCheck watch{.CheckModule = "broker"};
  // For this module the last argument is read as an agent ID and not a group ID, so the busy agent
  // is used in spite of its load.
  cn = svc_->getCheckTavo(Caller(1), watch, busy);
  ASSERT_TRUE(cn.has_value()) << cn.error().Text();
  EXPECT_EQ(*cn, "busy");
  EXPECT_EQ(watch.TavoID, busy);
  EXPECT_EQ(watch.ExternalHost, "busy.example.test");
  EXPECT_EQ(watch.ExternalPort, 2);

  db::CheckBundleCheck lost{.CheckModule = "http"};
  auto none = svc_->getCheckTavo(Caller(2), lost, group_);  // another account's group
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Msg, fmt::format("invalid broker selection: {}", group_));
  EXPECT_EQ(none.error().CodeName, "InvalidValue");
  // A refused choice leaves the check without an agent.
  EXPECT_EQ(lost.TavoID, 0);
}

TEST_F(ActivationTest, MetricsOfABundle) {
  // The stored metrics of the parent: two plain ones, one histogram and one that is inactive.
  auto parent = AddCheck(tavo_, 1, "http", "");
  Side(fmt::format("INSERT INTO check_metrics (check_uuid, metric_name, type, histogram, active) VALUES "
                   "('{0}', 'kept', 'numeric', 'false', true), ('{0}', 'dropped', 'numeric', 'false', true), "
                   "('{0}', 'latency', 'numeric', 'active', true), ('{0}', 'old', 'text', 'false', false) RETURNING 1",
                   parent.uuid));
  CheckBundle b{.ParentCheckUUID = parent.uuid, .Type = "http"};
  // The bundle's list is laid over the parent's: "available" takes dropped out, and added comes in
  // as a histogram.
  b.Metrics = std::vector<Metric>{{.Name = "dropped", .Type = "numeric", .Status = "available"},
                                  {.Name = "added", .Type = "histogram", .Status = "active"}};
  auto m = svc_->getCheckBundleMetrics(Caller(1), b, false);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  std::vector<std::string> all, histograms;
  for (const auto& [name, metric] : m->All) all.push_back(name);
  for (const auto& [name, metric] : m->Histograms) histograms.push_back(name);
  // latency and kept come from the parent although the bundle does not mention them, and old stays
  // out because it is inactive. A histogram appears in both sets.
  EXPECT_EQ(all, (std::vector<std::string>{"added", "kept", "latency"}));
  EXPECT_EQ(histograms, (std::vector<std::string>{"added", "latency"}));

  auto test = svc_->getCheckBundleMetrics(Caller(1), b, true);
  ASSERT_TRUE(test.has_value());
  // Only added remains, the one active metric that the bundle names itself.
  EXPECT_EQ(test->All.size(), 1u) << "test mode leaves the parent out";

  // An empty metric list is refused for http, but accepted for statsd, and also for http once
  // metric filters are given.
  CheckBundle empty{.Type = "http"};
  auto refused = svc_->getCheckBundleMetrics(Caller(1), empty, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "you must select at least one metric to collect");
  empty.Type = "statsd";
  EXPECT_TRUE(svc_->getCheckBundleMetrics(Caller(1), empty, false).has_value());
  empty.Type = "http";
  empty.MetricFilters = std::vector<std::vector<std::string>>{{"allow", ".*"}};
  EXPECT_TRUE(svc_->getCheckBundleMetrics(Caller(1), empty, false).has_value());

  CheckBundle invalid{.Type = "http"};
  // A metric status that is not recognised fails the whole call.
  invalid.Metrics = std::vector<Metric>{{.Name = "x", .Type = "numeric", .Status = "maybe"}};
  EXPECT_FALSE(svc_->getCheckBundleMetrics(Caller(1), invalid, false).has_value());
}

TEST(CheckTagsTest, TagSetOfACheck) {
  CheckBundle b;
  b.DisplayName = "web";
  b.Tags = std::vector<std::string>{"env:test", "service:www"};
  const db::CheckBundleCheck c{.CheckID = 1001, .Target = "192.0.2.10", .AccountID = 42, .CheckModule = "http",
                               .CheckBundleID = 77};
  // The order is fixed: generated tags first, then the bundle's own tags in the order given.
  EXPECT_EQ(Service::getCheckTags(b, c, "dc1-brokers"),
            (std::vector<std::string>{"__account:42", "__check_id:1001", "__check_bundle_id:77",
                                      "__check_broker:dc1-brokers", "__check_target:192.0.2.10",
                                      "__check_module:http", "__check_name:web", "env:test", "service:www"}));
  b.DisplayName = "";
  b.Tags.reset();
  // An empty name still gives a tag with nothing after the colon, whereas an absent name, tested
  // next, gives no tag. That leaves six: account, check, bundle, broker, target and module.
  EXPECT_EQ(Service::getCheckTags(b, c, "g").back(), "__check_name:");
  b.DisplayName.reset();
  EXPECT_EQ(Service::getCheckTags(b, c, "g").size(), 6u);
}

TEST(BundleLogTest, SecretConfigurationValuesAreMasked) {
  CheckBundle b;
  // Two keys with secret values, one of them under the reverse: prefix, next to a plain url that
  // must stay readable.
  b.Configuration = Config{.Items = {{"url", "http://x/"}, {"auth_password", "hunter2"}, {"reverse:secret_key", "k"}}};
  const std::string line = json::Write(BundleLogJSON(b));
  EXPECT_NE(line.find("http://x/"), std::string::npos);
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
  // Searched with its quotes, as a bare k also occurs in key names such as secret_key.
  EXPECT_EQ(line.find("\"k\""), std::string::npos);
}

}  // namespace
}  // namespace dravik::check
