// The AMQP broker paused, and stopped while the server publishes alert notifications and started
// again: every notification is answered within its deadline, a publish that cannot reach the
// broker says so in the answer, nothing hangs, and once the broker is back the server dials it
// again and the messages arrive on the alerting queue.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "mq/mq.h"
#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The alerting queue as the server declares it by default.
constexpr const char* kExchange = "amq.direct";
constexpr const char* kQueue = "qorvanta.tessel.format";
constexpr const char* kKey = "tessel.format.send";

std::string notification(const std::string& alertID) {
  return fmt::format(R"({{"monitor":{{"id":"m1","name":"Mon"}},"trigger":{{"id":"t1","name":"Trig"}},)"
                     R"("alert":{{"id":"{}","start_time":1668190493,"severity":3,"state":"ACTIVE",)"
                     R"("contact_group":"/contact_group/70001"}}}})",
                     alertID);
}

enum class Outcome { Published, FailureReported, Wrong };

// A notification is answered 200 with the outcome of storing and publishing in the body; a
// request that ends otherwise must end with a JSON error.
Outcome outcomeOf(const Reply& r) {
  if (r.status != 200) return CleanJSONError(r) ? Outcome::FailureReported : Outcome::Wrong;
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("statusCode")) return Outcome::Wrong;
  if (body["statusCode"] == 200) return Outcome::Published;
  return body["statusCode"].is_number() && body["statusCode"] >= 400 ? Outcome::FailureReported : Outcome::Wrong;
}

// The alert ids of the messages on the alerting queue, read until `last` arrived or 10 s passed.
std::vector<std::string> drained(const std::string& host, const std::string& last) {
  mq::Config cfg;
  cfg.Host = host;
  cfg.User = "guest";
  cfg.Password = "guest";
  cfg.Timeout = 5s;
  cfg.Exchange = kExchange;
  cfg.ExchangeType = "direct";
  cfg.Queue = kQueue;
  cfg.BindingKey = kKey;
  cfg.Durable = true;
  cfg.NoWait = true;
  auto consumer = mq::NewClient(cfg, nullptr, nullptr);
  EXPECT_TRUE(consumer) << consumer.error().Text();
  if (!consumer) return {};
  std::mutex mu;
  std::vector<std::string> ids;
  auto opts = std::make_shared<mq::SubOptions>();
  opts->Handler = [&](const request::Context&, const mq::Delivery& d) -> errors::Status {
    auto doc = nlohmann::json::parse(d.Body, nullptr, false);
    std::lock_guard lock(mu);
    ids.push_back(doc.is_discarded() ? "<unreadable>" : doc["alerts"][0].value("alert_id", "<none>"));
    return {};
  };
  EXPECT_TRUE((*consumer)->Sub(request::Context(), opts));
  Eventually([&] {
    std::lock_guard lock(mu);
    return std::find(ids.begin(), ids.end(), last) != ids.end();
  }, 10s);
  (void)(*consumer)->Close();
  std::lock_guard lock(mu);
  return ids;
}

struct Sent {
  Clock::time_point start, end;
  Reply reply;
};

TEST(BrokerOutageTest, PublishesReportTheirFailureWhileTheBrokerIsDownAndTheServerRedialsOnceItIsBack) {
  PrivateServices services(/*withBroker=*/true, /*withPostgres=*/false);
  ASSERT_TRUE(services.Started());
  const std::string url = services.Value("DRAVIK_TEST_AMQP_URL");  // amqp://guest:guest@<host:port>/
  const std::string host = url.substr(url.find('@') + 1, url.rfind('/') - url.find('@') - 1);
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_MQ_ALERT_HOST", host},
                             {"QORVANTA_SERVICE_API_MQ_ALERT_USER", "guest"},
                             {"QORVANTA_SERVICE_API_MQ_ALERT_PASSWORD", "guest"},
                             {"QORVANTA_SERVICE_API_MQ_RECONNECT_DELAY", "200ms"},
                             {"QORVANTA_SERVICE_API_SERVER_TIMEOUT", "3s"}});
  srv.Database().Exec("INSERT INTO contact_groups (contact_group_id, account_id) VALUES (70001, 70001)");
  ASSERT_TRUE(srv.Start());
  auto send = [&](const std::string& id) {
    return Fetch(srv.Public() + "/alert/notification", srv.Token(), 30s, "POST", notification(id));
  };

  auto before = send("before");
  ASSERT_EQ(outcomeOf(before), Outcome::Published) << before.status << " " << before.body << "\n" << srv.Log();
  EXPECT_EQ(drained(host, "before"), std::vector<std::string>{"before"});

  // Two callers publish without pause while the broker stalls (takes connections and answers
  // nothing) and resumes, then while it stops, stays down and starts again. Each step waits until
  // a caller was answered in the state the step brought about, never for a fixed time: while the
  // broker is down a publish redials until its whole deadline is spent, so the callers move in
  // steps of 3 s, and a broker back within two of them left no publish wholly inside a fixed window.
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<std::jthread> callers;
  for (int c = 0; c < 2; ++c) {
    callers.emplace_back([&, c](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        Sent s{Clock::now(), {}, send(fmt::format("during-{}-{}", c, i))};
        s.end = Clock::now();
        std::lock_guard lock(mu);
        sent.push_back(std::move(s));
      }
    });
  }
  // Whether a publish that started after `since` has been answered with `outcome`.
  auto answered = [&](Clock::time_point since, Outcome outcome) {
    return Eventually(
        [&] {
          std::lock_guard lock(mu);
          return std::any_of(sent.begin(), sent.end(),
                             [&](const Sent& s) { return s.start > since && outcomeOf(s.reply) == outcome; });
        },
        60s);
  };
  ASSERT_TRUE(answered(Clock::time_point(), Outcome::Published)) << srv.Log();

  ASSERT_TRUE(services.PauseBroker());
  const auto paused = Clock::now();
  ASSERT_TRUE(answered(paused, Outcome::FailureReported)) << "no publish ended while the broker stalled\n" << srv.Log();
  const auto resuming = Clock::now();
  ASSERT_TRUE(services.ResumeBroker());
  const auto resumed = Clock::now();
  ASSERT_TRUE(answered(resumed, Outcome::Published)) << "no publish went through once the broker resumed\n"
                                                     << srv.Log();

  ASSERT_TRUE(services.StopBroker());
  const auto stopped = Clock::now();
  ASSERT_TRUE(answered(stopped, Outcome::FailureReported)) << "no publish ended while the broker was down\n"
                                                           << srv.Log();
  EXPECT_EQ(Fetch(srv.Public() + "/health", {}, 10s).status, 200);
  const auto starting = Clock::now();
  ASSERT_TRUE(services.StartBroker());
  // The next publish after the start dials the broker again.
  EXPECT_TRUE(answered(starting, Outcome::Published)) << srv.Log();
  callers.clear();

  int failedWhileDown = 0;
  for (const auto& s : sent) {
    const Outcome outcome = outcomeOf(s.reply);
    EXPECT_NE(outcome, Outcome::Wrong) << s.reply.status << " " << s.reply.body;
    // Three seconds of deadline; the rest is slack for a loaded machine.
    EXPECT_LT(s.reply.took, 10s) << s.reply.body;
    // A publish wholly within the stall or the outage cannot have reached the broker.
    const bool stalled = s.start > paused && s.end < resuming;
    const bool down = s.start > stopped && s.end < starting;
    if (stalled || down) {
      EXPECT_EQ(outcome, Outcome::FailureReported) << s.reply.body;
    }
    failedWhileDown += down && outcome == Outcome::FailureReported;
  }
  EXPECT_GT(failedWhileDown, 0) << "no publish was tried while the broker was down";

  // Publishing works as before, and the message reaches the queue.
  auto after = send("after");
  EXPECT_EQ(outcomeOf(after), Outcome::Published) << after.status << " " << after.body;
  auto ids = drained(host, "after");
  EXPECT_NE(std::find(ids.begin(), ids.end(), "after"), ids.end()) << ::testing::PrintToString(ids);
  // The error log is written behind the requests.
  auto logged = [&] {
    return srv.File("dravik_error.log").find("unable to connect to message queue") != std::string::npos;
  };
  EXPECT_TRUE(Eventually(logged, 10s)) << srv.Log();
  EXPECT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token(), 30s).status, 200);
}

}  // namespace
}  // namespace dravik::systemtest
