// Three server processes of one deployment: the same PostgreSQL database, the same two memcached
// servers and the same RabbitMQ broker, each process on ports of its own, behind HAProxy (round
// robin, health check on GET /health). Several accounts read and write through the balancer while
// a token is revoked and an account cancelled through one process, and while the processes are
// restarted one at a time. What one process wrote is what the next process reads; a revoked token
// or a cancelled account is refused by every process; no account reads another's records; the
// request a process holds when its SIGTERM comes is answered; no write is left half done.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/lumbra_cluster.h"
#include "fakes/tavo_agent.h"
#include "fakes/test_pki.h"
#include "mq/mq.h"
#include "system/balancer.h"
#include "system/server_process.h"
#include "toolkit/uuid.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kProcesses = 3;
constexpr int kLoadAccounts = 4;
// Every process's database-cluster monitor reloads the accounts' cluster entries this often; a
// cancelled account's entry goes at the next load of any process.
constexpr auto kMonitor = 1s;
// The bound of every load loop: requests stop here even when a phase runs long.
constexpr int kMaxRounds = 400;
// The balancer takes a process out after two failed checks, 0.4 to 0.6 s after its SIGTERM on a
// quiet machine; each process drains for longer than that, as the README asks, with room for a
// slow check.
constexpr auto kCheckInterval = 200ms;
constexpr auto kDrain = 2s;
constexpr int kRestartReaders = 8;

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// One account of the deployment: its owner (Admin), a member (Normal) and a reader (Read Only),
// each with a personal API token, and a contact group for alert notifications.
struct Tenant {
  int account = 0;
  int owner = 0, member = 0, reader = 0;
  std::string ownerToken, memberToken;
  std::set<std::string> users() const {
    return {fmt::format("/user/{}", owner), fmt::format("/user/{}", member), fmt::format("/user/{}", reader)};
  }
};

Tenant seed(const testsupport::TestDatabase& db, int index) {
  Tenant t;
  t.account = 71001 + index;
  t.owner = 71100 + index * 10;
  t.member = t.owner + 1;
  t.reader = t.owner + 2;
  t.ownerToken = toolkit::NewUUID();
  t.memberToken = toolkit::NewUUID();
  db.Exec(fmt::format(
      "INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on) VALUES"
      " ({1}, 'owner{0}@example.test', 'O', 'Wner', 'h', true, now()),"
      " ({2}, 'member{0}@example.test', 'M', 'Ember', 'h', true, now()),"
      " ({3}, 'reader{0}@example.test', 'R', 'Eader', 'h', true, now());"
      "INSERT INTO accounts (account_id, account_name, account_url, status, account_owner) VALUES"
      " ({4}, 'tenant{0}', 'tenant{0}', 'active', {1});"
      "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({1}, {4}, 1), ({2}, {4}, 2), ({3}, {4}, 3);"
      "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token) VALUES"
      " ('{5}', {4}, 1, 'active', {1}, false), ('{6}', {4}, 2, 'active', {2}, false);"
      "INSERT INTO contact_groups (contact_group_id, account_id) VALUES ({4}, {4});",
      index, t.owner, t.member, t.reader, t.account, t.ownerToken, t.memberToken));
  return t;
}

std::string notification(const std::string& alertID, int contactGroup) {
  return fmt::format(R"({{"monitor":{{"id":"m1","name":"Mon"}},"trigger":{{"id":"t1","name":"Trig"}},)"
                     R"("alert":{{"id":"{}","start_time":1668190493,"severity":3,"state":"ACTIVE",)"
                     R"("contact_group":"/contact_group/{}"}}}})",
                     alertID, contactGroup);
}

// Whether the notification's answer says it was stored and published.
bool published(const Reply& r) {
  if (r.status != 200) return false;
  auto body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.value("statusCode", 0) == 200;
}

json parsed(const Reply& r) { return json::parse(r.body, nullptr, false); }

// The alert ids of the messages that reach a queue of the test's own on the deployment's broker.
class AlertQueue {
 public:
  AlertQueue(const std::string& host, const std::string& queue) {
    mq::Config cfg;
    cfg.Host = host;
    cfg.User = "guest";
    cfg.Password = "guest";
    cfg.Timeout = 5s;
    cfg.Exchange = "amq.direct";
    cfg.ExchangeType = "direct";
    cfg.Queue = queue;
    cfg.BindingKey = queue;
    cfg.Durable = true;
    cfg.NoWait = true;
    auto client = mq::NewClient(cfg, nullptr, nullptr);
    EXPECT_TRUE(client) << client.error().Text();
    if (!client) return;
    client_ = std::move(*client);
    auto opts = std::make_shared<mq::SubOptions>();
    opts->Handler = [this](const request::Context&, const mq::Delivery& d) -> errors::Status {
      auto doc = json::parse(d.Body, nullptr, false);
      std::lock_guard lock(mu_);
      ++ids_[doc.is_discarded() ? "<unreadable>" : doc["alerts"][0].value("alert_id", "<none>")];
      return {};
    };
    EXPECT_TRUE(client_->Sub(request::Context(), opts));
  }
  ~AlertQueue() {
    if (client_) (void)client_->Close();
  }
  std::map<std::string, int> Received() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::shared_ptr<mq::Client> client_;
  mutable std::mutex mu_;
  std::map<std::string, int> ids_;
};

// The agents of two brokers for the check moves (HTTPS peers that want the test CA's client
// certificate and take whatever is submitted) and the time-series node that keeps check tags.
struct MoveEstate {
  fakes::TestPKI pki;
  fakes::FakeAgent from{pki, {.CN = "move-from", .IPLoopback = true}};
  fakes::FakeAgent to{pki, {.CN = "move-to", .IPLoopback = true}};
  fakes::FakeAgent aggregator{pki, {.CN = "move-agg", .IPLoopback = true}};
  fakes::LumbraCluster series{1};
  std::string fromGroup, toGroup, fromAgent, toAgent;

  MoveEstate() {
    auto echo = [](const fakes::AgentRequest& req) { return fakes::AgentAnswer{.Body = req.Body}; };
    from.SetResponder(echo);
    to.SetResponder(echo);
    aggregator.SetResponder([](const fakes::AgentRequest& req) {
      // An aggregator that holds no cluster map yet: a sync sends it every stored cluster.
      if (req.Method == "GET")
        return fakes::AgentAnswer{.Body = req.Target == "/reverse/show" ? "<reverses></reverses>" : "<swimlane></swimlane>"};
      return fakes::AgentAnswer{.Body = req.Body};
    });
    series.Node(0).Route("GET", "/meta/check/tag/", [](const fakes::LumbraRequest& req) {
      const std::string uuid = req.Target.substr(req.Target.rfind('/') + 1);
      return fakes::LumbraAnswer{200, {{"Content-Type", "application/json"}}, fmt::format(R"({{"{}":[]}})", uuid)};
    });
    series.Node(0).Route("POST", "/meta/check/tag/", fakes::LumbraAnswer{200, {{"Content-Type", "application/json"}}, "{}"});
  }
  Settings settings() const {
    return {{"QORVANTA_VANTREL_CERTIFICATE_PATH", pki.Dir()},
            {"QORVANTA_VANTREL_LOCAL_CERTIFICATE", "client.crt"},
            {"QORVANTA_VANTREL_LOCAL_KEY", "client.key"},
            {"QORVANTA_VANTREL_CA_CERTIFICATE", pki.CAFile()},
            // It bounds only an agent that never answers: these agents live in the test process,
            // which a busy machine may stall for more than 5 s between a connect and its handshake.
            {"QORVANTA_VANTREL_TIMEOUT", "30s"},
            {"QORVANTA_VANTREL_BRIMCAST_HOSTS", aggregator.Address()}};
  }
  // The two brokers of the account, an agent each, and the accounts' time-series cluster.
  void Seed(const testsupport::TestDatabase& db, int account) {
    const auto brimcast = db.FirstValue(fmt::format(
        "INSERT INTO brimcast_groups DEFAULT VALUES;"
        "INSERT INTO brimcasts (brimcast_group_id, cn, host, port, external_host, external_port) VALUES ((SELECT"
        " max(brimcast_group_id) FROM brimcast_groups), 'move-agg', '127.0.0.1', {}, 'agg.example.test', 443)"
        " RETURNING brimcast_id",
        aggregator.Port()));
    auto broker = [&](const std::string& name, const fakes::FakeAgent& agent, std::string& group, std::string& tavo) {
      group = db.FirstValue(fmt::format(
          "INSERT INTO tavo_groups (name, account_id, active) VALUES ('{}', {}, true) RETURNING tavo_group_id", name,
          account));
      tavo = db.FirstValue(fmt::format(
          "INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port) VALUES ({}, '{}', '{}', 'active',"
          " '127.0.0.1', {}) RETURNING tavo_id",
          group, name, name, agent.Port()));
      db.Exec(fmt::format("INSERT INTO tavo_state (tavo_id, modules) VALUES ({0}, '{{http,json,ping}}');"
                          "INSERT INTO tavo_brimcast (brimcast_id, tavo_id) VALUES ({1}, {0});",
                          tavo, brimcast));
    };
    broker("move-from", from, fromGroup, fromAgent);
    broker("move-to", to, toGroup, toAgent);
    db.Exec(fmt::format(
        "INSERT INTO account_limits (account_id, metric_limit, metrics_used) VALUES ({0}, 1000, 0);"
        "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES"
        " (1, 0, '{{\"{1}\"}}', 'series') ON CONFLICT (tolvar_cluster_id) DO UPDATE SET hosts = '{{\"{1}\"}}';",
        account, series.URL(0).substr(std::string_view("http://").size())));
  }
  // Requests of the method to the agent whose target names the check.
  static int Asked(const fakes::FakeAgent& agent, const std::string& method, const std::string& uuid) {
    int n = 0;
    for (const auto& r : agent.Requests()) n += r.Method == method && r.Target.find(uuid) != std::string::npos;
    return n;
  }
};

enum Phase { kSteady, kRevocation, kRestart, kPhases };
constexpr const char* kPhaseNames[] = {"steady", "revocation", "rolling restart"};

// What the load saw, per phase.
struct Tally {
  std::mutex mu;
  int requests[kPhases]{};
  int failed[kPhases]{};  // answers that were not the expected status
  // Requests the balancer answered 502 itself while a process stopped: it had sent them on a
  // connection the stopping process accepted and then closed unanswered.
  int dropped = 0;
  std::chrono::milliseconds slowest[kPhases]{};
  std::vector<std::string> faults;  // every failed or wrong answer, described
  std::map<std::string, bool> alerts;  // alert id sent -> answered as published

  void Count(Phase p, const Reply& r, bool expected, const std::string& what) {
    std::lock_guard lock(mu);
    ++requests[p];
    slowest[p] = std::max(slowest[p], r.took);
    if (!expected && p == kRestart && r.status == 502 && r.body.find("502 Bad Gateway") != std::string::npos) {
      ++dropped;
      if (faults.size() < 40) faults.push_back(fmt::format("[{}] {}: dropped at a stop", kPhaseNames[p], what));
    } else if (!expected) {
      ++failed[p];
      if (faults.size() < 40) faults.push_back(fmt::format("[{}] {}: {} {}", kPhaseNames[p], what, r.status, r.body.substr(0, 300)));
    }
  }
  // A wrong answer to a request that got its expected status (a stale read, another account's row).
  void Wrong(Phase p, const std::string& what) {
    std::lock_guard lock(mu);
    ++failed[p];
    if (faults.size() < 40) faults.push_back(fmt::format("[{}] {}", kPhaseNames[p], what));
  }
};

// One account's loop through the balancer: each round writes and reads back, lists, and reads
// another account's user. Runs until stopped or kMaxRounds.
void load(const std::string& front, const Tenant& t, const Tenant& other, std::atomic<Phase>& phase, Tally& tally,
          std::stop_token stop) {
  // As a caller's HTTP library sends them: one kept-alive connection to the balancer, which in turn
  // keeps its connections to the processes.
  KeptAlive client;
  for (int round = 0; round < kMaxRounds && !stop.stop_requested(); ++round) {
    const Phase p = phase.load();
    const std::string tag = fmt::format("t{}r{}", t.account, round);

    // A user written through one process is read back through the next.
    auto put = client.Fetch(front + fmt::format("/user/{}", t.owner), t.ownerToken, 60s, "PUT",
                     fmt::format(R"({{"firstname":"{}"}})", tag));
    tally.Count(p, put, put.status == 200, "PUT /user");
    if (put.status == 200) {
      auto got = client.Fetch(front + fmt::format("/user/{}", t.owner), t.ownerToken, 60s);
      tally.Count(p, got, got.status == 200, "GET /user/<id>");
      if (got.status == 200 && parsed(got).value("firstname", "") != tag)
        tally.Wrong(p, fmt::format("GET /user/{} after writing {} read {}", t.owner, tag, got.body));
    }

    // The account and its invites in one transaction: both or neither, and read back together.
    const std::string invite = fmt::format("{}@example.test", tag);
    auto save = client.Fetch(front + "/account/current", t.ownerToken, 60s, "PUT",
                      fmt::format(R"({{"description":"{}","invites":[{{"email":"{}","role":"Normal"}}]}})", tag, invite));
    tally.Count(p, save, save.status == 200, "PUT /account/current");
    if (save.status == 200) {
      auto got = client.Fetch(front + "/account/current", t.ownerToken, 60s);
      tally.Count(p, got, got.status == 200, "GET /account/current");
      if (got.status == 200) {
        auto doc = parsed(got);
        std::vector<std::string> invites;
        if (doc.contains("invites"))
          for (const auto& i : doc["invites"]) invites.push_back(i.value("email", ""));
        if (doc.value("_cid", "") != fmt::format("/account/{}", t.account) || doc.value("description", "") != tag ||
            invites != std::vector<std::string>{invite})
          tally.Wrong(p, fmt::format("GET /account/current after writing {} read {}", tag, got.body.substr(0, 400)));
      }
    }

    // A list holds the account's own users only; another account's user is refused.
    auto list = client.Fetch(front + "/user?size=50", t.ownerToken, 60s);
    tally.Count(p, list, list.status == 200, "GET /user");
    if (list.status == 200) {
      auto doc = parsed(list);
      const auto own = t.users();
      if (!doc.is_array() || doc.empty()) tally.Wrong(p, "GET /user listed nothing: " + list.body.substr(0, 200));
      for (const auto& u : doc.is_array() ? doc : json::array())
        if (!own.contains(u.value("_cid", ""))) tally.Wrong(p, "GET /user listed another account's " + u.dump());
    }
    auto foreign = client.Fetch(front + fmt::format("/user/{}", other.owner), t.ownerToken, 60s);
    tally.Count(p, foreign, foreign.status == 403 || foreign.status == 404, "GET another account's user");

    if (round % 3 == 0) {
      auto sent = client.Fetch(front + "/alert/notification", t.ownerToken, 60s, "POST", notification(tag, t.account));
      tally.Count(p, sent, published(sent), "POST /alert/notification");
      std::lock_guard lock(tally.mu);
      tally.alerts[tag] = published(sent);
    }
  }
}

// The time until every process refuses the token on GET /account/current, polled directly at each
// process; -1 ms for a process that still accepts it at the limit. Refused means 401 or 403.
std::vector<std::chrono::milliseconds> untilRefused(const std::vector<std::unique_ptr<ServerProcess>>& procs,
                                                    const std::string& token, Clock::time_point from,
                                                    std::chrono::milliseconds limit) {
  std::vector<std::chrono::milliseconds> out;
  for (const auto& p : procs) {
    bool refused = Eventually(
        [&] {
          auto r = Fetch(p->Public() + "/account/current", token, 10s);
          return r.status == 401 || r.status == 403;
        },
        limit - since(from), 100ms);
    out.push_back(refused ? since(from) : std::chrono::milliseconds(-1));
  }
  return out;
}

// Every process refuses the token, again and again over a few monitor periods: no process brings
// the credentials back.
void staysRefused(const std::vector<std::unique_ptr<ServerProcess>>& procs, const std::string& token,
                  const std::string& what) {
  const auto until = Clock::now() + 3 * kMonitor;
  while (Clock::now() < until) {
    for (std::size_t i = 0; i < procs.size(); ++i) {
      auto r = Fetch(procs[i]->Public() + "/account/current", token, 10s);
      EXPECT_TRUE(r.status == 401 || r.status == 403) << what << " accepted again by process " << i << ": "
                                                      << r.status << " " << r.body;
    }
    std::this_thread::sleep_for(200ms);
  }
}

TEST(SeveralProcessesTest, ThreeProcessesBehindTheBalancerServeAsOne) {
  const auto started = Clock::now();
  PrivateMemcached cacheA, cacheB;  // the deployment's cache; a private pair keeps its keys ours
  ASSERT_TRUE(cacheA.Start());
  ASSERT_TRUE(cacheB.Start());
  const std::string amqp = testsupport::AMQPURL();  // amqp://guest:guest@<host:port>/
  const std::string broker = amqp.substr(amqp.find('@') + 1, amqp.rfind('/') - amqp.find('@') - 1);
  const std::string queue = "dravik.system.processes." + toolkit::NewUUID();
  const std::string super = toolkit::NewUUID();
  MoveEstate estate;
  // What an operator gives every process alike: the back ends, the signing key, the logins.
  Settings shared{
      {"QORVANTA_SERVICE_API_CACHE_SERVERS", cacheA.Address() + " " + cacheB.Address()},
      {"QORVANTA_SERVICE_API_TOKEN_HMAC_KEY", toolkit::NewUUID() + toolkit::NewUUID()},
      {"QORVANTA_SUPER_ACCESS_LOGINS", R"({"system-test":")" + super + R"("})"},
      {"QORVANTA_DB_MONITOR", "1s"},
      {"QORVANTA_SERVICE_API_CHECK_PROCESS_MOVES", "true"},  // every process moves checks
      {"QORVANTA_SERVICE_API_SERVER_WORKERS", "16"},
      {"QORVANTA_SERVICE_API_MQ_ALERT_HOST", broker},
      {"QORVANTA_SERVICE_API_MQ_ALERT_USER", "guest"},
      {"QORVANTA_SERVICE_API_MQ_ALERT_PASSWORD", "guest"},
      {"QORVANTA_SERVICE_API_MQ_ALERT_QUEUE", queue},
      {"QORVANTA_SERVICE_API_MQ_ALERT_BINDING_KEY", queue},
      {"QORVANTA_SERVICE_API_SERVER_DRAIN", fmt::format("{}ms", std::chrono::milliseconds(kDrain).count())},
  };
  shared.merge(estate.settings());
  std::vector<std::unique_ptr<ServerProcess>> procs;
  procs.push_back(std::make_unique<ServerProcess>(shared));
  for (int i = 1; i < kProcesses; ++i) procs.push_back(std::make_unique<ServerProcess>(shared, *procs.front()));
  const auto& db = procs.front()->Database();
  std::vector<Tenant> tenants;
  for (int i = 0; i <= kLoadAccounts; ++i) tenants.push_back(seed(db, i));
  const Tenant& victim = tenants.back();  // cancelled; no load of its own
  const Tenant& mover = tenants[1];         // its checks are moved
  estate.Seed(db, mover.account);

  // From this thread: a child dies with the thread that started it.
  for (auto& p : procs) ASSERT_TRUE(p->Start());
  std::map<std::string, std::string> backends;
  for (int i = 0; i < kProcesses; ++i) backends[fmt::format("p{}", i)] = procs[i]->PublicAddress();
  Balancer balancer(backends, kCheckInterval);
  ASSERT_TRUE(balancer.Start());
  const std::string front = balancer.URL();
  AlertQueue alerts(broker, queue);
  const auto ready = since(started);

  // Round robin: consecutive requests reach every process (each writes its own access log).
  for (int i = 0; i < 3 * kProcesses; ++i)
    ASSERT_EQ(Fetch(front + "/account/current", tenants[0].ownerToken).status, 200) << balancer.Log();
  for (int i = 0; i < kProcesses; ++i)
    EXPECT_NE(procs[i]->File("dravik_access.log").find("/account/current"), std::string::npos)
        << "process " << i << " served nothing through the balancer";

  Tally tally;
  std::atomic<Phase> phase{kSteady};
  std::vector<std::jthread> workers;
  for (int i = 0; i < kLoadAccounts; ++i)
    workers.emplace_back([&, i](std::stop_token stop) {
      load(front, tenants[i], tenants[(i + 1) % kLoadAccounts], phase, tally, stop);
    });
  std::this_thread::sleep_for(3s);

  // Check moves, filed through the balancer: every process's worker claims from the same table,
  // and each move is carried out once.
  constexpr int kMoves = 6;
  std::vector<std::pair<std::string, std::string>> checks;  // id, uuid
  for (int i = 0; i < kMoves; ++i) {
    auto made = Fetch(front + "/check_bundle", mover.ownerToken, 60s, "POST",
                      fmt::format(R"({{"brokers":["/broker/{0}"],"type":"http","target":"m{1}.example.com",)"
                                  R"("display_name":"m{1}","config":{{"url":"http://m{1}.example.com/"}},)"
                                  R"("metrics":[{{"name":"duration","type":"numeric","status":"active"}}]}})",
                                  estate.fromGroup, i));
    ASSERT_EQ(made.status, 200) << made.body << "\n" << procs[0]->Log();
  }
  {
    std::stringstream rows(db.FirstValue(fmt::format(
        "SELECT string_agg(check_id || ' ' || check_uuid, ' ') FROM checks WHERE tavo_id = {}", estate.fromAgent)));
    for (std::string id, uuid; rows >> id >> uuid;) checks.emplace_back(id, uuid);
  }
  ASSERT_EQ(checks.size(), static_cast<std::size_t>(kMoves));
  const auto filed = Clock::now();
  for (const auto& [id, uuid] : checks) {
    auto move = Fetch(front + "/check_move", mover.ownerToken, 60s, "POST",
                      fmt::format(R"({{"check_id":{},"new_broker":"/broker/{}"}})", id, estate.toGroup));
    ASSERT_EQ(move.status, 200) << move.body;
  }
  EXPECT_TRUE(Eventually([&] { return db.FirstValue("SELECT count(*) FROM check_tavo_move") == "0"; }, 30s, 100ms))
      << db.FirstValue("SELECT string_agg(check_id || ': ' || coalesce(error, 'pending'), ', ') FROM check_tavo_move");
  const auto moved = since(filed);
  for (const auto& [id, uuid] : checks) {
    EXPECT_EQ(db.FirstValue("SELECT tavo_id FROM checks WHERE check_id = " + id), estate.toAgent) << "check " << id;
    EXPECT_EQ(MoveEstate::Asked(estate.from, "DELETE", uuid), 1) << "deletions of check " << id << " on its old agent";
    EXPECT_EQ(db.FirstValue("SELECT count(*) FROM check_config_log WHERE change_type = 'reactivation' AND check_id = " + id),
              "1")
        << "check " << id;
  }
  std::this_thread::sleep_for(2s);

  // Revocation: the member leaves tenant 0 through one process; its personal token goes with it.
  phase = kRevocation;
  const Tenant& t0 = tenants[0];
  for (const auto& p : procs)
    ASSERT_EQ(Fetch(p->Public() + "/account/current", t0.memberToken).status, 200) << "the member's token before";
  auto revoked = Fetch(front + "/account/current", t0.ownerToken, 60s, "PUT",
                       fmt::format(R"({{"users":[{{"user":"/user/{}","role":"Admin"}},{{"user":"/user/{}","role":"Read Only"}}]}})",
                                   t0.owner, t0.reader));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  const auto revokedAt = Clock::now();
  // The token's cache record leaves memcached with the write: every process refuses at once
  // (the limit is slack for a loaded machine).
  auto tokenRefused = untilRefused(procs, t0.memberToken, revokedAt, 5s);
  staysRefused(procs, t0.memberToken, "the revoked token");

  // Cancellation of another account through one process's internal listener.
  for (const auto& p : procs)
    ASSERT_EQ(Fetch(p->Public() + "/account/current", victim.ownerToken).status, 200) << "the account before";
  auto cancelled = Fetch(procs[1]->Internal() + fmt::format("/account/{}", victim.account), super, 60s, "DELETE");
  ASSERT_EQ(cancelled.status, 204) << cancelled.body;
  const auto cancelledAt = Clock::now();
  // The token's own record stays valid for its expiry; the account's cluster entry, which every
  // request needs, goes at the next load of any process's monitor. Slack for a loaded machine.
  auto accountRefused = untilRefused(procs, victim.ownerToken, cancelledAt, kMonitor + 10s);
  staysRefused(procs, victim.ownerToken, "the cancelled account's token");

  // Rolling restart under the load: one process at a time gets SIGTERM while it holds requests,
  // goes out of the balancer while it drains, exits, starts again on its ports and comes back.
  phase = kRestart;
  // More callers while the processes stop, each over a kept-alive connection: the more requests
  // the balancer sends, the likelier one meets a connection that a stop closes. They read a user
  // that nothing writes.
  std::vector<std::jthread> readers;
  for (int i = 0; i < kRestartReaders; ++i)
    readers.emplace_back([&, i](std::stop_token stop) {
      const Tenant& t = tenants[i % kLoadAccounts];
      KeptAlive client;
      for (int round = 0; round < 50 * kMaxRounds && !stop.stop_requested(); ++round) {
        auto got = client.Fetch(front + fmt::format("/user/{}", t.reader), t.ownerToken, 60s);
        tally.Count(kRestart, got, got.status == 200, "GET /user/<id> of a reader");
      }
    });
  struct Restart {
    std::chrono::milliseconds out{-1}, exited{-1}, back{-1};
    int exit = -1;
  };
  std::vector<Restart> restarts(kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(fmt::format("process {}", i));
    auto& proc = *procs[i];
    const std::string name = fmt::format("p{}", i);
    std::vector<std::future<Reply>> held;
    {
      // Requests that reached the process before its SIGTERM: held in PostgreSQL on a table the
      // load never touches, so every waiter is one of them.
      LockHolder lock(db.URL(), "tag_codes");
      for (int k = 0; k < 3; ++k)
        held.push_back(std::async(std::launch::async, [&] { return Fetch(proc.Public() + "/tag", t0.ownerToken, 60s); }));
      ASSERT_TRUE(Eventually(
          [&] {
            return db.FirstValue("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                                 " AND wait_event_type = 'Lock'") == "3";
          },
          30s))
          << "the requests never reached the process";
      const auto term = Clock::now();
      auto stopped = std::async(std::launch::async, [&] {
        auto status = proc.Stop(SIGTERM, 60s);
        restarts[i].exited = since(term);
        return status;
      });
      // The process's half of the drain: once it says it drains, its health check answers 503 until
      // its listener closes at the drain's end (a stalled caller may come after that). When the
      // balancer notices is the balancer's own timing; a busy machine delays it past any drain.
      auto draining = [&] { return proc.File("dravik_error.log").find("server draining for") != std::string::npos; };
      ASSERT_TRUE(Eventually(draining, 60s, 20ms)) << proc.Log();
      const long health = Fetch(proc.Public() + "/health", {}, 30s).status;
      EXPECT_TRUE(health == 503 || health == 0) << "the health check of a draining process answered " << health;
      EXPECT_TRUE(Eventually([&] { return !balancer.InService(name); }, 60s, 20ms)) << balancer.Log();
      restarts[i].out = since(term);
      lock.Release();
      for (auto& h : held) {
        auto r = h.get();
        EXPECT_EQ(r.status, 200) << "a request held when SIGTERM came: " << r.body;
      }
      auto status = stopped.get();
      ASSERT_TRUE(status.has_value()) << "the process did not stop within 60 s";
      restarts[i].exit = *status;
      EXPECT_EQ(*status, 0) << proc.Log();
      ASSERT_TRUE(proc.Start());
      EXPECT_TRUE(Eventually([&] { return balancer.InService(name); }, 30s, 20ms)) << balancer.Log();
      restarts[i].back = since(term);
    }
  }
  std::this_thread::sleep_for(2s);
  readers.clear();
  workers.clear();

  // The cluster-map synchronisation asked of each process in turn: each sends the aggregator the
  // same map, every item once.
  std::vector<std::vector<std::string>> pushes;
  for (int i = 0; i < kProcesses; ++i) {
    const auto before = estate.aggregator.Requests().size();
    auto sync = Fetch(procs[i]->Internal() + "/lumbra_cluster/sync", super, 60s, "POST", R"({"debug":false})");
    EXPECT_EQ(sync.status, 200) << "process " << i << ": " << sync.body;
    EXPECT_EQ(parsed(sync).value("hosts", json::array()), json::array({estate.aggregator.Address()})) << sync.body;
    auto requests = estate.aggregator.Requests();
    std::vector<std::string> sent;
    for (std::size_t k = before; k < requests.size(); ++k)
      if (requests[k].Method != "GET") sent.push_back(requests[k].Method + " " + requests[k].Target + " " + requests[k].Body);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end()) << "an item sent twice by process " << i;
    EXPECT_FALSE(sent.empty()) << "process " << i << " sent nothing";
    pushes.push_back(std::move(sent));
  }
  for (int i = 1; i < kProcesses; ++i) EXPECT_EQ(pushes[i], pushes[0]) << "process " << i << " synchronised another map";

  // No half-done write: each account's description and its one open invite name the same round.
  for (int i = 0; i < kLoadAccounts; ++i) {
    const auto description =
        db.FirstValue(fmt::format("SELECT description FROM accounts WHERE account_id = {}", tenants[i].account));
    const auto invites = db.FirstValue(fmt::format(
        "SELECT string_agg(email, ',') FROM invites WHERE account_id = {} AND active", tenants[i].account));
    EXPECT_EQ(invites, description + "@example.test") << "account " << tenants[i].account;
  }

  // Every notification answered as published is on the queue exactly once; none twice.
  std::map<std::string, bool> sent;
  {
    std::lock_guard lock(tally.mu);
    sent = tally.alerts;
  }
  std::map<std::string, int> received;
  Eventually(
      [&] {
        received = alerts.Received();
        return std::all_of(sent.begin(), sent.end(), [&](const auto& s) { return !s.second || received.contains(s.first); });
      },
      20s);
  for (const auto& [id, ok] : sent) {
    if (ok) EXPECT_EQ(received[id], 1) << "alert " << id;
    else EXPECT_LE(received[id], 1) << "alert " << id;
  }
  for (const auto& [id, count] : received) EXPECT_TRUE(sent.contains(id)) << "an alert nobody sent: " << id;

  // A stopping process waits only a second for the first request of a connection it accepted; a
  // balancer stalled for longer, one that kept a process past its drain, may send on a connection
  // already closed, which no process can answer. So drops count only where the balancer kept pace
  // with every drain.
  const bool keptPace =
      std::all_of(restarts.begin(), restarts.end(), [](const auto& r) { return r.out >= 0ms && r.out < kDrain; });

  // The figures.
  std::string report = fmt::format("several processes: ready after {} ms\n", ready.count());
  for (int p = 0; p < kPhases; ++p)
    report += fmt::format("  {:<16} {:>5} requests, {:>3} failed or wrong, slowest {} ms\n", kPhaseNames[p],
                          tally.requests[p], tally.failed[p], tally.slowest[p].count());
  for (int i = 0; i < kProcesses; ++i)
    report += fmt::format("  revoked token refused by p{} after {} ms; cancelled account after {} ms\n", i,
                          tokenRefused[i].count(), accountRefused[i].count());
  for (int i = 0; i < kProcesses; ++i)
    report += fmt::format("  restart of p{}: out of the balancer {} ms after SIGTERM, exited after {} ms (drain {} ms,"
                          " exit {}), back after {} ms\n",
                          i, restarts[i].out.count(), restarts[i].exited.count(),
                          std::chrono::milliseconds(kDrain).count(), restarts[i].exit, restarts[i].back.count());
  report += fmt::format("  balancer: {} connections tried again, {} requests sent on to another process, {} dropped"
                        " by a stopping process{}\n",
                        balancer.Counter("wretr"), balancer.Counter("wredis"), tally.dropped,
                        keptPace ? "" : " (not asserted: the balancer kept a process past its drain)");
  report += fmt::format("  cluster-map sync: {} items pushed by each process\n", pushes.empty() ? 0 : pushes[0].size());
  report += fmt::format("  check moves: {} filed, all carried out after {} ms\n", kMoves, moved.count());
  report += fmt::format("  alerts: {} sent, {} on the queue; whole case {} ms\n", sent.size(), received.size(),
                        since(started).count());
  std::cout << report;
  RecordProperty("figures", report);

  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_GE(tokenRefused[i].count(), 0) << "process " << i << " still accepts the revoked token";
    EXPECT_GE(accountRefused[i].count(), 0) << "process " << i << " still accepts the cancelled account";
  }
  for (int p = 0; p < kPhases; ++p) EXPECT_GT(tally.requests[p], 0) << kPhaseNames[p];
  std::string faults;
  for (const auto& f : tally.faults) faults += f + "\n";
  // A request the balancer sent to a process before its SIGTERM is answered by that process: the
  // balancer cannot send it elsewhere once it reached the process.
  if (tally.dropped > 0) {
    std::stringstream log(balancer.Log());
    for (std::string line; std::getline(log, line);)
      if (line.find(" 502 ") != std::string::npos) faults += line + "\n";
  }
  if (keptPace) {
    EXPECT_EQ(tally.dropped, 0) << "requests dropped by a stopping process:\n" << faults;
  }
  for (int p = 0; p < kPhases; ++p) EXPECT_EQ(tally.failed[p], 0) << kPhaseNames[p] << ":\n" << faults << balancer.Log();
}

// The reads that race a save: four callers per process read the account without a pause while
// one caller saves it through each process in turn and, as soon as the save is answered, reads it
// at every process. A reader that missed the cache read the row before the save committed; its
// copy must not outlast the save in the cache that all processes share.
TEST(SeveralProcessesTest, AnAcknowledgedSaveIsReadByEveryProcessWhileOthersRead) {
  constexpr int kRounds = 200;
  constexpr int kReadersPerProcess = 4;
  // The bound of each reader's loop; far more than the rounds need.
  constexpr int kMaxReads = 20000;
  PrivateMemcached cacheA, cacheB;
  ASSERT_TRUE(cacheA.Start());
  ASSERT_TRUE(cacheB.Start());
  Settings shared{
      {"QORVANTA_SERVICE_API_CACHE_SERVERS", cacheA.Address() + " " + cacheB.Address()},
      {"QORVANTA_SERVICE_API_TOKEN_HMAC_KEY", toolkit::NewUUID() + toolkit::NewUUID()},
      {"QORVANTA_SERVICE_API_SERVER_WORKERS", "16"},
  };
  std::vector<std::unique_ptr<ServerProcess>> procs;
  procs.push_back(std::make_unique<ServerProcess>(shared));
  for (int i = 1; i < kProcesses; ++i) procs.push_back(std::make_unique<ServerProcess>(shared, *procs.front()));
  const Tenant t = seed(procs.front()->Database(), 0);
  for (auto& p : procs) ASSERT_TRUE(p->Start());

  std::atomic<int> reads{0}, readFailures{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < kProcesses * kReadersPerProcess; ++i)
    readers.emplace_back([&, url = procs[i % kProcesses]->Public() + "/account/current"](std::stop_token stop) {
      for (int n = 0; n < kMaxReads && !stop.stop_requested(); ++n) {
        auto r = Fetch(url, t.memberToken, 30s);
        ++reads;
        if (r.status != 200) ++readFailures;
      }
    });

  int staleRounds = 0, staleReads = 0, failedSaves = 0;
  std::chrono::milliseconds slowest{0};
  std::vector<std::string> faults;
  const auto began = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    const std::string description = fmt::format("round {}", round);
    auto save = Fetch(procs[round % kProcesses]->Public() + "/account/current", t.ownerToken, 60s, "PUT",
                      fmt::format(R"({{"description":"{}"}})", description));
    slowest = std::max(slowest, save.took);
    if (save.status != 200) {
      ++failedSaves;
      if (faults.size() < 20) faults.push_back(fmt::format("save {}: {} {}", round, save.status, save.body.substr(0, 200)));
      continue;
    }
    int stale = 0;
    for (int i = 0; i < kProcesses; ++i) {
      auto got = Fetch(procs[i]->Public() + "/account/current", t.ownerToken, 60s);
      const std::string read = got.status == 200 ? parsed(got).value("description", "<none>") : "<failed>";
      if (read == description) continue;
      ++stale;
      if (faults.size() < 20) faults.push_back(fmt::format("round {}: p{} read {} ({})", round, i, read, got.status));
    }
    staleReads += stale;
    staleRounds += stale > 0;
  }
  const auto took = since(began);
  readers.clear();

  // What the cache saw: claims (add), fills (cas over a claim; a bad value or a miss is a fill
  // whose claim a save ended) and drops.
  std::map<std::string, std::uint64_t> seen;
  for (const auto* c : {&cacheA, &cacheB})
    for (const auto& [name, n] : c->Stats()) seen[name] += n;
  const std::string report = fmt::format(
      "save then read at every process, {} readers per process: {} rounds in {} ms, {} stale rounds ({} stale reads), "
      "{} saves failed, slowest save {} ms; {} concurrent reads, {} failed\n"
      "  memcached: {} get hits, {} get misses, {} storage commands, {} cas stored, {} cas refused (changed {}, gone {}), {} deletes\n",
      kReadersPerProcess, kRounds, took.count(), staleRounds, staleReads, failedSaves, slowest.count(), reads.load(),
      readFailures.load(), seen["get_hits"], seen["get_misses"], seen["cmd_set"], seen["cas_hits"],
      seen["cas_badval"] + seen["cas_misses"], seen["cas_badval"], seen["cas_misses"], seen["delete_hits"]);
  std::cout << report;
  RecordProperty("figures", report);
  std::string listed;
  for (const auto& f : faults) listed += f + "\n";
  EXPECT_EQ(failedSaves, 0) << listed;
  EXPECT_EQ(staleReads, 0) << listed;
  EXPECT_EQ(readFailures.load(), 0);
  EXPECT_GT(reads.load(), kRounds) << "the readers hardly ran beside the saves";
}

}  // namespace
}  // namespace dravik::systemtest
