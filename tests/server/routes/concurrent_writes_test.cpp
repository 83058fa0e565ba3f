// Writes of one record racing each other through the whole chain, over the real PostgreSQL and
// memcached: two partial saves of one record at once must both land, a save beside a delete must
// end as one of the two serial orders would, and first saves at once of a row under a unique index
// must all succeed as one row. Each case sends its requests from threads released together.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <iostream>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "check/db/check_db.h"
#include "check/fake_agents.h"
#include "check/service.h"
#include "server/frame_fixture.h"
#include "server/routes/check.h"
#include "server/store_routes_fixture.h"
#include "support/token_caller.h"
#include "support/token_user.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

using testing_support::Answer;

class ConcurrentWritesTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    account_ = base_;
    // The super user, for the Lumbra cluster routes of the internal listener.
    token_ = SeedSuperUser();
    mainLog_ = frametest::MemoryLog(mainOut_, logger::LogError);
    // Check bundles are saved by a check service whose agents answer from memory.
    savedChecks_ = getCheckService;
    getCheckService = [agents = agents_](Server& s) -> std::shared_ptr<CheckService> {
      return AdaptCheckService(std::make_shared<check::Service>(check::db::NewCheckDB(s.SQL()),
                                                                std::make_shared<NoTags>(), s.Log(), s.Cache(),
                                                                agents->Factory()));
    };
    // The gateway serves the metric cluster routes; no cluster is reached.
    Start([](Server& s) { ASSERT_TRUE(s.ConnectLumbra()); });
  }
  void TearDown() override {
    // The Lumbra cluster saves cached their clusters under ids of this database's sequence, which
    // other suites' databases use too.
    if (auto c = srv_ ? srv_->Cache() : nullptr) {
      for (int id = 1; id <= clusters_ + 1; ++id) (void)c->Delete(request::Context(), cache::KeyTolvarCluster(id));
    }
    Stop([](int id) { return std::vector<std::string>{cache::KeyUser(id)}; });
    getCheckService = savedChecks_;
  }

  // Sends every request at once (as near as threads allow) and gives their answers in order.
  std::vector<Answer> AtOnce(const std::vector<std::array<std::string, 3>>& requests,
                             std::string_view listener = ListenerPublic) {
    std::vector<Answer> answers(requests.size());
    std::barrier start(static_cast<std::ptrdiff_t>(requests.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = CallOn(listener, requests[i][0], requests[i][1], token_, requests[i][2]);
      });
    }
    for (auto& t : threads) t.join();
    return answers;
  }

 public:
  // The record's path from a create's answer.
  std::string Created(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    auto body = Body(a);
    return body.is_object() && body.contains("_cid") ? body["_cid"].get<std::string>() : std::string();
  }
  std::string Post(const std::string& path, const std::string& body) { return Created(Call("POST", path, token_, body)); }

  // A metric query of the account under a UUID of the caller's choosing.
  std::string MetricQuery() {
    const std::string path = "/custom_dashboard/metric_query/" + toolkit::NewUUID();
    EXPECT_EQ(Call("PUT", path, token_, R"({"title":"q","query":"*"})").status, 200);
    return path;
  }
  // A time-series cluster of the account, through the internal listener.
  std::string LumbraCluster() {
    // Each round's create and the save after its delete take an id each.
    clusters_ += 2;
    auto a = CallOn(ListenerInternal, "POST", "/lumbra_cluster", token_,
                    fmt::format(R"({{"hosts":["a:1"],"owner_account_id":{}}})", account_));
    EXPECT_EQ(a.status, 200) << a.body;
    auto body = Body(a);
    return body.is_object() && body.contains("tolvar_cluster_id")
               ? "/lumbra_cluster/" + std::to_string(body["tolvar_cluster_id"].get<int>())
               : std::string();
  }
  // A window on the account, an hour from now.
  std::string Maintenance() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return Post("/maintenance", fmt::format(R"({{"type":"account","item":"/account/{}","start":{},"stop":{},"severities":[1]}})",
                                            account_, now + 3600, now + 7200));
  }
  // A check bundle of the account on one broker group with one agent; the agent reports the
  // bundle's check with no metrics.
  std::string Bundle() {
    if (group_ == 0) SeedAgent();
    const std::string path = Post(
        "/check_bundle?duplicate=1",
        fmt::format(R"({{"brokers":["/broker/{}"],"type":"http","target":"example.com","display_name":"web",)"
                    R"("config":{{"url":"http://example.com/"}},"metrics":[{{"name":"duration","type":"numeric",)"
                    R"("status":"active"}}]}})",
                    group_));
    if (!path.empty()) {
      const std::string uuid = Side(fmt::format(
          "SELECT c.check_uuid FROM check_bundles b JOIN checks c ON c.check_id = b.parent_check_id "
          "WHERE b.check_bundle_id = {}",
          path.substr(path.rfind('/') + 1)));
      agents_->shown[uuid] = check::testing_check::AgentCheckXML("good", {});
    }
    return path;
  }
  // "status,any check active" of a bundle: a bundle marked deleted has every check withdrawn, one
  // that is active has its check running.
  std::string BundleState(const std::string& path) {
    return Side(fmt::format("SELECT b.status || ',' || bool_or(c.active) FROM check_bundles b JOIN checks c "
                            "USING (check_bundle_id) WHERE b.check_bundle_id = {} GROUP BY b.status",
                            path.substr(path.rfind('/') + 1)));
  }
  // A widget of a dashboard of the account (dashboard_ holds the dashboard's UUID).
  std::string Widget() {
    if (dashboard_.empty()) dashboard_ = Post("/custom_dashboard", R"({"title":"w"})").substr(18);
    auto a = Call("POST", "/custom_dashboard/widget", token_,
                  fmt::format(R"({{"widget_type":"text","custom_dashboard_uuid":"{}"}})", dashboard_));
    EXPECT_EQ(a.status, 200) << a.body;
    auto body = Body(a);
    return body.is_object() && body.contains("widget_uuid")
               ? "/custom_dashboard/widget/" + body["widget_uuid"].get<std::string>()
               : std::string();
  }

 protected:
  bool LogHas(std::string_view text) const {
    for (const auto& line : mainOut_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The time-series view of the check service: bundle saves write no tag sets anywhere.
  class NoTags final : public check::Lumbra {
   public:
    errors::Result<std::int64_t> UpdateCheckTags(const request::Context&, std::string_view,
                                                 const std::vector<std::string>& tags) override {
      return static_cast<std::int64_t>(tags.size());
    }
  };
  void SeedAgent() {
    Side(fmt::format("UPDATE accounts SET account_url = 'acct-{0}' WHERE account_id = {0} RETURNING 1", account_));
    Side(fmt::format("INSERT INTO account_limits (account_id, metric_limit, metrics_used) VALUES ({}, 100000, 0) "
                     "RETURNING 1",
                     account_));
    group_ = std::stoi(Side(fmt::format(
        "INSERT INTO tavo_groups (name, account_id, active) VALUES ('g', {}, true) RETURNING tavo_group_id", account_)));
    Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id");
    const std::string brimcast = Side(
        "INSERT INTO brimcasts (brimcast_group_id, cn, host, port, external_host, external_port) VALUES "
        "((SELECT min(brimcast_group_id) FROM brimcast_groups), 'agg', '10.9.0.1', 43191, 'agg.example.test', 443) "
        "RETURNING brimcast_id");
    const std::string tavo = Side(fmt::format(
        "INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port) VALUES ({}, 'a', 'cn-a', 'active', "
        "'10.0.0.1', 43191) RETURNING tavo_id",
        group_));
    Side("INSERT INTO tavo_state (tavo_id, modules) VALUES (" + tavo + ", '{http}') RETURNING tavo_id");
    Side("INSERT INTO tavo_brimcast (brimcast_id, tavo_id) VALUES (" + brimcast + ", " + tavo + ") RETURNING tavo_id");
  }

  int account_ = 0, clusters_ = 0, group_ = 0;
  std::string token_, dashboard_;
  std::shared_ptr<check::testing_check::FakeAgents> agents_ = std::make_shared<check::testing_check::FakeAgents>();
  CheckServiceFactory savedChecks_;
  std::shared_ptr<frametest::MemoryWriter> mainOut_ = std::make_shared<frametest::MemoryWriter>();
};

// A record whose saves merge the body into the stored record, and two of its fields.
struct MergeCase {
  std::string name;
  // Makes the record; gives the path its saves and reads go to.
  std::function<std::string(ConcurrentWritesTest&)> make;
  std::string first, second;  // the fields the two saves change
  // The JSON value a field gets in a round; strings unless given.
  std::function<json::Value(const std::string& field, int round)> value = {};
  std::string method = "PUT";
  // Where the record is read to see what landed: its route, or a statement giving the two fields
  // as "first,second". The user's route answers from the cache, which a save's read-back may fill
  // with what it read just before the other save's commit; what landed is in the database.
  std::string stored = {};
  // Where the second save goes and what it sends, when not the record's own path and one field.
  std::function<std::pair<std::string, json::Value>(const std::string& path, int round)> secondSave = {};
  // Whether the second save's change is in the record as read, when not its one field.
  std::function<bool(const json::Value& read, int round)> secondLanded = {};
};

json::Value textValue(const std::string& field, int round) { return fmt::format("{}-{}", field, round); }

TEST_F(ConcurrentWritesTest, TwoPartialSavesOfOneRecordBothLand) {
  const std::vector<MergeCase> cases = {
      {"user", [](auto&) { return std::string("/user/current"); }, "firstname", "lastname", {}, "PUT",
       "SELECT firstname, lastname FROM users WHERE user_id = {}"},
      {"contact group", [](auto& t) { return t.Post("/contact_group", R"({"name":"cg"})"); }, "name",
       "aggregation_window",
       [](const std::string& field, int round) -> json::Value {
         if (field == "aggregation_window") return 60 + round;
         return textValue(field, round);
       }},
      {"graph", [](auto& t) { return t.Post("/graph", R"({"title":"g","datapoints":[{"search":"x"}]})"); }, "title",
       "description"},
      {"worksheet", [](auto& t) { return t.Post("/worksheet", R"({"title":"w"})"); }, "title", "description"},
      {"annotation",
       [](auto& t) { return t.Post("/annotation", R"({"title":"a","category":"ops","start":100,"stop":200})"); },
       "title", "description"},
      {"custom dashboard", [](auto& t) { return t.Post("/custom_dashboard", R"({"title":"d"})"); }, "title", "tabs"},
      {"metric query", [](auto& t) { return t.MetricQuery(); }, "title", "units"},
      {"maintenance window", [](auto& t) { return t.Maintenance(); }, "notes", "tags",
       [](const std::string& field, int round) -> json::Value {
         if (field == "tags") return json::Value::array({fmt::format("tag:{}", round)});
         return textValue(field, round);
       }},
      {"metric cluster",
       [](auto& t) { return t.Post("/metric_cluster", R"({"name":"m","queries":[{"query":"*","type":"average"}]})"); },
       "name", "description"},
      // The period lives in the check's definition, the name in the bundle's row.
      {"check bundle", [](auto& t) { return t.Bundle(); }, "display_name", "period",
       [](const std::string& field, int round) -> json::Value {
         if (field == "period") return 20 + round;
         return textValue(field, round);
       }},
      // The metrics save merges its metrics into the bundle as it read it, then saves the bundle.
      {"check bundle metrics", [](auto& t) { return t.Bundle(); }, "display_name", "metrics", {}, "PUT", {},
       [](const std::string& path, int round) {
         return std::pair{"/check_bundle_metrics/" + path.substr(path.rfind('/') + 1),
                          json::Value{{"metrics", json::Value::array({{{"name", fmt::format("m{}", round)},
                                                                       {"type", "numeric"},
                                                                       {"status", "active"}}})}}};
       },
       [](const json::Value& read, int round) {
         for (const auto& m : read.value("metrics", json::Value::array())) {
           if (m.value("name", "") == fmt::format("m{}", round)) return true;
         }
         return false;
       }},
  };
  constexpr int kRounds = 40;
  std::map<std::string, int> lost;
  for (const auto& c : cases) {
    const std::string path = c.make(*this);
    ASSERT_FALSE(path.empty()) << c.name;
    const auto value = c.value ? c.value : textValue;
    for (int round = 0; round < kRounds; ++round) {
      json::Value a = json::Value::object(), b = json::Value::object();
      a[c.first] = value(c.first, round);
      b[c.second] = value(c.second, round);
      std::string secondPath = path;
      if (c.secondSave) std::tie(secondPath, b) = c.secondSave(path, round);
      auto answers = AtOnce({{{c.method, path, a.dump()}}, {{c.method, secondPath, b.dump()}}});
      EXPECT_EQ(answers[0].status, 200) << c.name << ": " << answers[0].body;
      EXPECT_EQ(answers[1].status, 200) << c.name << ": " << answers[1].body;
      if (answers[0].status != 200 || answers[1].status != 200) continue;
      if (!c.stored.empty()) {
        const std::string want = a[c.first].get<std::string>() + "," + b[c.second].get<std::string>();
        if (Side(fmt::format(fmt::runtime(c.stored), account_)) != want) ++lost[c.name];
        continue;
      }
      auto read = Body(Call("GET", path, token_));
      const bool secondLanded = c.secondLanded ? c.secondLanded(read, round) : read[c.second] == b[c.second];
      if (read[c.first] != a[c.first] || !secondLanded) ++lost[c.name];
    }
  }
  for (const auto& c : cases) {
    std::cout << c.name << ": lost a change in " << lost[c.name] << " of " << kRounds << " rounds\n";
    EXPECT_EQ(lost[c.name], 0) << c.name;
  }
  EXPECT_FALSE(LogHas("deadlock detected"));
}

// A record with a save and a delete; the serial outcomes of the save are its answer's status
// after the delete, beside 200 before it. Where the save reads its record back after its commit,
// a delete between the two makes that read answer 404 "... not found": the save did land.
struct DeleteCase {
  std::string name;
  std::function<std::string(ConcurrentWritesTest&)> make;
  std::string save;              // the body of the PUT
  std::set<long> after = {200};  // the PUT's statuses when it comes after the delete
  bool readsBack = false;        // the save's answer is a read after its commit
  std::string_view listener = ListenerPublic;
  // What the record's rows say after the race, and the states a serial order leaves.
  std::function<std::string(ConcurrentWritesTest&, const std::string& path)> endState = {};
  std::set<std::string> serialEnds = {};
};

TEST_F(ConcurrentWritesTest, ASaveBesideADeleteEndsAsOneOfTheSerialOrders) {
  const std::vector<DeleteCase> cases = {
      // With contacts, so that the save and the delete both change rows of the group's other tables.
      {"contact group",
       [](auto& t) {
         return t.Post("/contact_group",
                       R"({"name":"cg","contacts":{"external":[{"method":"email","contact_info":"a@example.test"}]}})");
       },
       R"({"name":"x","contacts":{"external":[{"method":"email","contact_info":"b@example.test"}]}})"},
      {"graph", [](auto& t) { return t.Post("/graph", R"({"title":"g","datapoints":[{"search":"x"}]})"); },
       R"({"title":"x"})", {400}},
      {"worksheet", [](auto& t) { return t.Post("/worksheet", R"({"title":"w"})"); }, R"({"title":"x"})"},
      {"annotation",
       [](auto& t) { return t.Post("/annotation", R"({"title":"a","category":"ops","start":100,"stop":200})"); },
       R"({"title":"x"})", {400}, true},
      {"custom dashboard", [](auto& t) { return t.Post("/custom_dashboard", R"({"title":"d"})"); },
       R"({"title":"x"})", {200}, true},
      {"widget", [](auto& t) { return t.Widget(); }, R"({"widget_type":"text","custom_dashboard_uuid":"{dashboard}"})"},
      {"metric query", [](auto& t) { return t.MetricQuery(); }, R"({"title":"x"})"},
      {"maintenance window", [](auto& t) { return t.Maintenance(); }, R"({"notes":"x"})", {400}},
      {"metric cluster",
       [](auto& t) { return t.Post("/metric_cluster", R"({"name":"m","queries":[{"query":"*","type":"average"}]})"); },
       R"({"name":"x"})", {200}, true},
      {"Lumbra cluster", [](auto& t) { return t.LumbraCluster(); }, R"({"hosts":["b:1"],"owner_account_id":{account},"description":"x"})", {200},
       false, ListenerInternal},
      // Before the delete the save lands and the delete then withdraws the check; after it the
      // save finds no active metric to run the bundle again with. Either way the bundle ends
      // deleted with its check withdrawn.
      {"check bundle", [](auto& t) { return t.Bundle(); }, R"({"display_name":"x"})", {400}, false, ListenerPublic,
       [](auto& t, const std::string& path) { return t.BundleState(path); }, {"deleted,false"}},
  };
  constexpr int kRounds = 30;
  for (const auto& c : cases) {
    std::map<long, int> statuses;
    std::map<std::string, int> ends;
    for (int round = 0; round < kRounds; ++round) {
      const std::string path = c.make(*this);
      ASSERT_FALSE(path.empty()) << c.name;
      std::string save = c.save;
      if (auto at = save.find("{dashboard}"); at != std::string::npos) save.replace(at, 11, dashboard_);
      if (auto at = save.find("{account}"); at != std::string::npos) save.replace(at, 9, std::to_string(account_));
      auto answers = AtOnce({{{"DELETE", path, ""}}, {{"PUT", path, save}}}, c.listener);
      EXPECT_EQ(answers[0].status, 200) << c.name << ": " << answers[0].body;
      ++statuses[answers[1].status];
      const bool readBackMissed = c.readsBack && answers[1].status == 404 && Message(answers[1]).ends_with("not found");
      EXPECT_TRUE(answers[1].status == 200 || c.after.contains(answers[1].status) || readBackMissed)
          << c.name << ": " << answers[1].status << " " << answers[1].body;
      if (c.endState) {
        const std::string end = c.endState(*this, path);
        ++ends[end];
        EXPECT_TRUE(c.serialEnds.contains(end)) << c.name << ": " << end;
      }
    }
    std::string seen;
    for (const auto& [status, n] : statuses) seen += fmt::format(" {}x{}", n, status);
    for (const auto& [end, n] : ends) seen += fmt::format(" {}x({})", n, end);
    std::cout << c.name << ":" << seen << "\n";
  }
  EXPECT_FALSE(LogHas("deadlock detected"));
}

// Two saves of one check move at once: a filing (with the agents of that moment) and the worker's
// record of a failure, which carries no agent ids and so keeps the stored ones. Whether the move
// had a row or not, they end as one of the two serial orders, which each case first runs to know
// its ends: the statuses of both saves and the row left.
TEST_F(ConcurrentWritesTest, TwoSavesOfOneCheckMoveEndAsOneOfTheSerialOrders) {
  if (group_ == 0) SeedAgent();
  const auto agent = [&](const std::string& cn) {
    return std::stoi(Side(fmt::format("INSERT INTO tavos (tavo_group_id, name, cn, status) VALUES ({}, '{}', '{}-{}', "
                                      "'active') RETURNING tavo_id",
                                      group_, cn, cn, account_)));
  };
  const int from = agent("from"), to1 = agent("to1"), to2 = agent("to2");
  const int check = std::stoi(Side(fmt::format(
      "INSERT INTO checks (account_id, tavo_id) VALUES ({}, {}) RETURNING check_id", account_, from)));
  const auto store = check::db::NewCheckDB(srv_->SQL());
  const auto caller = testsupport::TokenCaller({.AccountID = account_, .UserID = account_, .Perm = request::PermSuper});
  const auto move = [&](int fromAgent, int toAgent, std::optional<std::string> error) {
    check::db::CheckMove m;
    m.CheckID = check;
    m.FromTavoID = fromAgent;
    m.ToTavoID = toAgent;
    m.Error = std::move(error);
    return m;
  };
  struct Case {
    std::string name;
    std::optional<check::db::CheckMove> stored;  // the row before the saves
    check::db::CheckMove a, b;
  };
  const check::db::CheckMove recorded = move(0, 0, "unable to get check");
  const std::vector<Case> cases = {
      {"first saves, a filing and a recorded failure", std::nullopt, move(from, to1, std::nullopt), recorded},
      {"first saves, two filings", std::nullopt, move(from, to1, std::nullopt), move(from, to2, "")},
      {"a move in progress, a filing and a recorded failure", move(from, to1, "in progress"),
       move(from, to2, std::nullopt), recorded},
      {"a failed move, a filing that clears it and a recorded failure", move(from, to1, "earlier"),
       move(from, to2, ""), recorded},
  };
  const auto reset = [&](const Case& c) {
    db_->Exec(fmt::format("DELETE FROM check_tavo_move WHERE check_id = {}", check));
    if (c.stored) {
      db_->Exec(fmt::format("INSERT INTO check_tavo_move (check_id, from_tavo_id, to_tavo_id, error) VALUES "
                            "({}, {}, {}, {})",
                            check, c.stored->FromTavoID, c.stored->ToTavoID,
                            c.stored->Error ? "'" + *c.stored->Error + "'" : std::string("NULL")));
    }
  };
  // "a:<200 or the refusal> b:<...> row:<from,to,error>"
  const auto save = [&](const check::db::CheckMove& m) {
    auto saved = store->SaveCheckMove(caller, nullptr, &m);
    return saved ? std::string("200") : saved.error().Msg;
  };
  const auto end = [&](const std::string& a, const std::string& b) {
    return fmt::format("a:{} b:{} row:{}", a, b,
                       Side(fmt::format("SELECT from_tavo_id || ',' || to_tavo_id || ',' || COALESCE(error, 'NULL') "
                                        "FROM check_tavo_move WHERE check_id = {}",
                                        check)));
  };
  constexpr int kRounds = 30;
  for (const auto& c : cases) {
    std::set<std::string> serial;
    reset(c);
    {
      const auto a = save(c.a);
      const auto b = save(c.b);
      serial.insert(end(a, b));
    }
    reset(c);
    {
      const auto b = save(c.b);
      const auto a = save(c.a);
      serial.insert(end(a, b));
    }
    std::map<std::string, int> seen;
    for (int round = 0; round < kRounds; ++round) {
      reset(c);
      std::string a, b;
      std::barrier start(2);
      std::thread first([&] {
        start.arrive_and_wait();
        a = save(c.a);
      });
      std::thread second([&] {
        start.arrive_and_wait();
        b = save(c.b);
      });
      first.join();
      second.join();
      const std::string e = end(a, b);
      ++seen[e];
      EXPECT_TRUE(serial.contains(e)) << c.name << ": " << e;
    }
    std::string counts;
    for (const auto& [e, n] : seen) counts += fmt::format(" {}x({})", n, e);
    std::cout << c.name << ":" << counts << "\n";
  }
  EXPECT_FALSE(LogHas("deadlock detected"));
}

// A widget saved into a custom dashboard while the dashboard is deleted: either saved first and
// deleted with the dashboard, or refused as a widget of a missing dashboard is; never a widget row
// left without its dashboard. A new widget, and one moved in from another dashboard (which stays
// there when refused).
TEST_F(ConcurrentWritesTest, AWidgetSavedIntoADashboardBeingDeletedGoesWithItOrIsRefused) {
  constexpr int kRounds = 30;
  const std::string other = Post("/custom_dashboard", R"({"title":"o"})").substr(18);
  for (const bool moved : {false, true}) {
    const std::string name = moved ? "moved widget" : "new widget";
    std::map<std::string, int> seen;
    for (int round = 0; round < kRounds; ++round) {
      const std::string board = Post("/custom_dashboard", R"({"title":"d"})");
      ASSERT_FALSE(board.empty());
      const std::string uuid = board.substr(18), widget = toolkit::NewUUID();
      const auto body = [&](const std::string& dashboard) {
        return fmt::format(R"({{"widget_uuid":"{}","widget_type":"text","custom_dashboard_uuid":"{}"}})", widget,
                           dashboard);
      };
      if (moved) {
        ASSERT_EQ(Call("PUT", "/custom_dashboard/widget/" + widget, token_, body(other)).status, 200);
      }
      auto answers = AtOnce({{{"DELETE", board, ""}},
                             {{moved ? "PUT" : "POST",
                               moved ? "/custom_dashboard/widget/" + widget : "/custom_dashboard/widget", body(uuid)}}});
      EXPECT_EQ(answers[0].status, 200) << name << ": " << answers[0].body;
      const bool refused = answers[1].status == 404 && Message(answers[1]) == "custom dashboard not found";
      EXPECT_TRUE(answers[1].status == 200 || refused) << name << ": " << answers[1].status << " " << answers[1].body;
      const std::string left =
          Side("SELECT custom_dashboard_uuid FROM custom_dashboard_widgets WHERE widget_uuid = '" + widget + "'");
      ++seen[fmt::format("{} {}", answers[1].status,
                         left == other ? "in the other" : left == uuid ? "in the deleted" : left.empty() ? "none" : left)];
      EXPECT_NE(left, uuid) << name << ": a widget of the deleted dashboard is left";
      EXPECT_EQ(left, moved && refused ? other : "") << name << ": " << answers[1].status;
    }
    std::string counts;
    for (const auto& [e, n] : seen) counts += fmt::format(" {}x({})", n, e);
    std::cout << name << ":" << counts << "\n";
  }
  EXPECT_FALSE(LogHas("deadlock detected"));
}

// First saves at once of one row under a unique index.
TEST_F(ConcurrentWritesTest, FirstSavesAtOnceOfAUniqueRowAllSucceedAsOneRow) {
  struct Case {
    std::string name, path;
    std::function<std::string(const std::string& dashboard)> body;
    std::string rows;  // counts the rows for the user
  } cases[] = {
      {"user default", "/custom_dashboard/user_default",
       [](const std::string& d) {
         return fmt::format(R"({{"user":"/user/current","dashboard_uuid":"{}","dashboard_type":"custom"}})",
                            d.substr(std::string_view("/custom_dashboard/").size()));
       },
       "SELECT count(*) FROM dashboard_user_defaults WHERE user_id = {}"},
      {"user favorite", "/custom_dashboard/user_favorite",
       [](const std::string& d) { return fmt::format(R"({{"user":"/user/current","custom_dashboard":"{}"}})", d); },
       "SELECT count(*) FROM custom_dashboard_user_favorites WHERE user_id = {}"},
  };
  constexpr int kRounds = 3, kSaves = 8;
  for (const auto& c : cases) {
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
      db_->Exec(fmt::format("DELETE FROM dashboard_user_defaults WHERE user_id = {0};"
                            "DELETE FROM custom_dashboard_user_favorites WHERE user_id = {0}",
                            account_));
      const std::string dashboard = Post("/custom_dashboard", R"({"title":"d"})");
      std::vector<std::array<std::string, 3>> saves(kSaves, {"POST", c.path, c.body(dashboard)});
      for (const auto& a : AtOnce(saves)) {
        if (a.status != 200) ++refused;
        EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
      }
      EXPECT_EQ(Side(fmt::format(fmt::runtime(c.rows), account_)), "1") << c.name;
    }
    std::cout << c.name << ": " << refused << " of " << kRounds * kSaves << " refused\n";
  }
  // A user's contact methods are one row each: saves at once that replace them leave one set.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::array<std::string, 3>> saves;
    for (int i = 0; i < kSaves; ++i) {
      saves.push_back({"PUT", "/user/current", fmt::format(R"({{"contact_info":{{"sms":"+1555000{:04}"}}}})", round * 10 + i)});
    }
    for (const auto& a : AtOnce(saves)) EXPECT_EQ(a.status, 200) << "user contact info: " << a.body;
    EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM user_contact_info WHERE user_id = {} AND contact_method = 'sms'",
                               account_)),
              "1");
  }
  // Deleting a predefined tag the account never used records it once, as deleted, and answers
  // 404 "tag not found" (it was never the account's), however many deletes come at once.
  const int code = base_ % 100000;
  db_->Exec(fmt::format("INSERT INTO predefined_tag_categories (tag_category_code, tag_category) VALUES ({0}, 'env{0}');"
                        "INSERT INTO predefined_tag_codes (tag_category_code, tag_value_code, tag_value) VALUES"
                        " ({0}, 1, 'a'), ({0}, 2, 'b'), ({0}, 3, 'c')",
                        code));
  for (const char* value : {"a", "b", "c"}) {
    std::vector<std::array<std::string, 3>> deletes(kSaves, {"DELETE", fmt::format("/tag/env{}:{}", code, value), ""});
    for (const auto& a : AtOnce(deletes)) {
      EXPECT_EQ(a.status, 404) << "tag: " << a.body;
      EXPECT_EQ(Message(a), "tag not found") << "tag: " << a.body;
    }
    EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM tag_codes WHERE account_id = {} AND tag_category = 'env{}' "
                               "AND tag_value = '{}' AND deleted",
                               account_, code, value)),
              "1");
  }
  // A dashboard's and a widget's UUID may be the caller's too.
  for (int round = 0; round < kRounds; ++round) {
    const std::string board = toolkit::NewUUID(), widget = toolkit::NewUUID();
    std::vector<std::array<std::string, 3>> boards(kSaves, {"PUT", "/custom_dashboard/" + board, R"({"title":"d"})"});
    for (const auto& a : AtOnce(boards)) EXPECT_EQ(a.status, 200) << "custom dashboard: " << a.body;
    EXPECT_EQ(Side("SELECT count(*) FROM custom_dashboards WHERE custom_dashboard_uuid = '" + board + "'"), "1");
    std::vector<std::array<std::string, 3>> widgets(
        kSaves, {"PUT", "/custom_dashboard/widget/" + widget,
                 fmt::format(R"({{"widget_type":"text","custom_dashboard_uuid":"{}"}})", board)});
    for (const auto& a : AtOnce(widgets)) EXPECT_EQ(a.status, 200) << "widget: " << a.body;
    EXPECT_EQ(Side("SELECT count(*) FROM custom_dashboard_widgets WHERE widget_uuid = '" + widget + "'"), "1");
  }
  // A metric query's UUID is the caller's: the first saves of one make it once.
  for (int round = 0; round < kRounds; ++round) {
    const std::string uuid = toolkit::NewUUID();
    std::vector<std::array<std::string, 3>> saves(
        kSaves, {"PUT", "/custom_dashboard/metric_query/" + uuid, R"({"title":"q","query":"*"})"});
    for (const auto& a : AtOnce(saves)) EXPECT_EQ(a.status, 200) << "metric query: " << a.body;
    EXPECT_EQ(Side("SELECT count(*) FROM custom_dashboard_metric_queries WHERE query_uuid = '" + uuid + "'"), "1");
  }
}

// The locks are the records' rows: a save of one record of the account does not wait for another
// record's save under way, here stood for by a transaction that holds that record's row. A save
// that waited for it would be held until its request's 30 s deadline.
TEST_F(ConcurrentWritesTest, ASaveDoesNotWaitForSavesOfOtherRecords) {
  config::Set(config::keys::ServerTimeout, "30s");
  struct Case {
    std::string name;
    std::function<std::string(ConcurrentWritesTest&)> make;
    std::string body, lock;  // the lock statement takes the held record's path's last part
  };
  const std::vector<Case> cases = {
      {"contact group", [](auto& t) { return t.Post("/contact_group", R"({"name":"cg"})"); }, R"({"name":"x"})",
       "SELECT 1 FROM contact_groups WHERE contact_group_id = {} FOR UPDATE"},
      {"graph", [](auto& t) { return t.Post("/graph", R"({"title":")" + toolkit::NewUUID() + R"(","datapoints":[{"search":"x"}]})"); },
       R"({"title":"x"})", "SELECT 1 FROM saved_graphs WHERE graphid = '{}' FOR UPDATE"},
      {"worksheet", [](auto& t) { return t.Post("/worksheet", R"({"title":"w"})"); }, R"({"title":"x"})",
       "SELECT 1 FROM worksheets WHERE worksheetid = '{}' FOR UPDATE"},
      {"annotation",
       [](auto& t) { return t.Post("/annotation", R"({"title":"a","category":"ops","start":100,"stop":200})"); },
       R"({"title":"x"})", "SELECT 1 FROM annotations WHERE annotation_id = {} FOR UPDATE"},
      {"custom dashboard", [](auto& t) { return t.Post("/custom_dashboard", R"({"title":"d"})"); },
       R"({"title":"x"})", "SELECT 1 FROM custom_dashboards WHERE custom_dashboard_uuid = '{}' FOR UPDATE"},
      // A bundle's writes take an advisory lock of the bundle's id, not its row.
      {"check bundle", [](auto& t) { return t.Bundle(); }, R"({"display_name":"x"})",
       "SELECT pg_advisory_xact_lock(6513267, {})"},
  };
  for (const auto& c : cases) {
    const std::string held = c.make(*this), other = c.make(*this);
    std::unique_ptr<PGconn, decltype(&PQfinish)> side(PQconnectdb(db_->URL().c_str()), &PQfinish);
    const std::string lock = fmt::format(fmt::runtime(c.lock), held.substr(held.rfind('/') + 1));
    for (const std::string& sql : {std::string("BEGIN"), lock}) {
      std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(side.get(), sql.c_str()), &PQclear);
      ASSERT_TRUE(PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK)
          << sql << ": " << PQerrorMessage(side.get());
    }
    const auto started = std::chrono::steady_clock::now();
    auto a = Call("PUT", other, token_, c.body);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(side.get(), "ROLLBACK"), &PQclear);
  }
}

// A write of a bundle whose lock another write holds past the write's deadline gives up with the
// deadline's failure, changes nothing, and leaves no lock or connection behind: once the holder
// ends, the same write lands. One that waited on past its deadline would be held until the test's
// client gives up, 30 s on.
TEST_F(ConcurrentWritesTest, ABundleWriteWaitingForItsLockGivesUpAtItsDeadline) {
  const std::string path = Bundle();
  ASSERT_FALSE(path.empty());
  std::unique_ptr<PGconn, decltype(&PQfinish)> side(PQconnectdb(db_->URL().c_str()), &PQfinish);
  for (const std::string& sql :
       {std::string("BEGIN"), fmt::format("SELECT pg_advisory_xact_lock(6513267, {})", path.substr(path.rfind('/') + 1))}) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(side.get(), sql.c_str()), &PQclear);
    ASSERT_TRUE(PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(side.get());
  }
  config::Set(config::keys::ServerTimeout, "1s");
  const auto started = std::chrono::steady_clock::now();
  auto held = Call("DELETE", path, token_);
  const auto took = std::chrono::steady_clock::now() - started;
  config::Set(config::keys::ServerTimeout, "30s");
  EXPECT_NE(held.status, 200) << held.body;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(BundleState(path), "active,true");
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(side.get(), "ROLLBACK"), &PQclear);
  auto freed = Call("DELETE", path, token_);
  EXPECT_EQ(freed.status, 200) << freed.body;
  EXPECT_EQ(BundleState(path), "deleted,false");
  // Neither the bundle's lock nor a slot is left held.
  EXPECT_EQ(Side("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
                 "((objsubid = 2 AND classid = 6513267) OR (objsubid = 1 AND classid::bigint >> 8 = 6513267))"),
            "0");
}

// A bundle write holds a connection for its lock while its steps take others: saves of more
// bundles at once than the pool has connections must wait for each other, not take every
// connection and then wait for one more until their deadlines, 30 s here; ten saves one after the
// other take a fraction of the bound on a busy machine.
TEST_F(ConcurrentWritesTest, SavesOfMoreBundlesThanThePoolHoldsAllLand) {
  config::Set(config::keys::ServerTimeout, "30s");
  std::vector<std::string> bundles;
  std::vector<std::array<std::string, 3>> saves;
  for (int i = 0; i < 10; ++i) {  // the suite's pool has 4 connections
    bundles.push_back(Bundle());
    ASSERT_FALSE(bundles.back().empty());
    saves.push_back({"PUT", bundles.back(), fmt::format(R"({{"display_name":"n{}"}})", i)});
  }
  const auto started = std::chrono::steady_clock::now();
  auto answers = AtOnce(saves);
  const auto took = std::chrono::steady_clock::now() - started;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << answers[i].body;
    EXPECT_EQ(Body(Call("GET", bundles[i], token_))["display_name"], fmt::format("n{}", i));
  }
  EXPECT_LT(took, std::chrono::seconds(15));
  std::cout << "10 bundle saves at once: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
}

}  // namespace
}  // namespace dravik::server
