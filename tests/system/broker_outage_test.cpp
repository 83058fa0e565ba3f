// The AMQP broker paused, and stopped while the server publishes alert notifications and started
// again: every notification is answered within its deadline, a publish that cannot reach the
// broker says so in the answer, nothing hangs, and once the broker is back the server dials it
// again and the messages arrive on the alerting queue.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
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

// The alert ids of the messages on the alerting queue, read until `last` arrived or a minute
// passed: a message lost never arrives, and on a busy machine one published had not reached this
// consumer after 10 s.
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
  }, 60s);
  (void)(*consumer)->Close();
  std::lock_guard lock(mu);
  return ids;
}

// The state letter of each thread of the process, as /proc tells it; empty once the process is gone.
std::string threadStates(const std::filesystem::path& process) {
  std::string states;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(process / "task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    if (const auto end = line.rfind(')'); end != std::string::npos && end + 2 < line.size()) states += line[end + 2];
  }
  return states;
}

// Whether every thread of every process in the broker's process group has stopped. The pause
// sends SIGSTOP to the group and returns, but a thread stops only once it runs again and sees the
// signal: on a busy machine some of the broker's threads went on for up to two seconds after that
// (one in the middle of a disk write), so the pause is known to hold only once all are seen stopped.
bool brokerHeld(const PrivateServices& services) {
  std::ifstream pidFile(services.Value("DRAVIK_SERVICES_DIR") + "/rabbitmq/pid");
  long group = 0;
  if (!(pidFile >> group) || group <= 0) return false;
  bool any = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto end = line.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(line.substr(end + 1));
    char state = 0;
    long parent = 0, processGroup = 0;
    if (!(rest >> state >> parent >> processGroup) || processGroup != group) continue;
    any = true;
    // Stopped, or dead and past doing anything.
    for (char s : threadStates(entry.path())) {
      if (s != 'T' && s != 't' && s != 'Z' && s != 'X') return false;
    }
  }
  return any;
}

// The broker's own log, for a message that never arrived.
std::string brokerLog(const PrivateServices& services) {
  std::string out;
  std::error_code ec;
  for (const auto& file :
       std::filesystem::directory_iterator(services.Value("DRAVIK_SERVICES_DIR") + "/rabbitmq/log", ec)) {
    std::ifstream in(file.path());
    std::ostringstream text;
    text << in.rdbuf();
    out += file.path().filename().string() + ":\n" + text.str();
  }
  return out;
}

// Whether the server logged that the client of notification `id` did not close cleanly.
bool closeFailed(const ServerProcess& srv, const std::string& id) {
  std::istringstream log(srv.File("dravik_error.log"));
  const std::string alert = fmt::format(R"("id":"{}")", id);
  for (std::string line; std::getline(log, line);) {
    if (line.find("unable to close message queue client") != std::string::npos &&
        line.find(alert) != std::string::npos) {
      return true;
    }
  }
  return false;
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

  // A notification answered 200 whose client closed cleanly is on the queue: the broker handled
  // its publish before it let the channel close. The publish waits for no confirmation, so one
  // whose close failed (a broker too slow to answer within the deadline, or a channel it ended)
  // may be lost, and the server tells that only in its log: such a one is tried again, a few times.
  // With `alone`, nothing else may be on the queue.
  auto publishes = [&](const std::string& name, bool alone) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string id = fmt::format("{}-{}", name, attempt);
      auto reply = send(id);
      if (outcomeOf(reply) != Outcome::Published) {
        ADD_FAILURE() << id << ": " << reply.status << " " << reply.body << "\n" << srv.Log();
        return false;
      }
      auto ids = drained(host, id);
      if (const auto copies = std::count(ids.begin(), ids.end(), id); copies > 0) {
        EXPECT_EQ(copies, 1) << id << " reached the queue more than once";
        if (alone) {
          EXPECT_EQ(ids, std::vector<std::string>{id});
        }
        return copies == 1;
      }
      if (!closeFailed(srv, id)) {
        ADD_FAILURE() << id << " was answered 200 and its client closed cleanly, but it never reached the queue: "
                      << ::testing::PrintToString(ids) << "\nthe server's log:\n"
                      << srv.Log() << "\nthe broker's log:\n"
                      << brokerLog(services);
        return false;
      }
      std::cerr << id << ": its client did not close cleanly, so its message is not promised; tried again\n";
    }
    ADD_FAILURE() << "no publish of " << name << " closed cleanly\n" << srv.Log();
    return false;
  };
  ASSERT_TRUE(publishes("before", /*alone=*/true));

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
  ASSERT_TRUE(Eventually([&] { return brokerHeld(services); }, 30s, 1ms)) << "the broker's threads did not all stop";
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
  bool windowsKept = true;
  for (const auto& s : sent) {
    const Outcome outcome = outcomeOf(s.reply);
    EXPECT_NE(outcome, Outcome::Wrong) << s.reply.status << " " << s.reply.body;
    // Each is answered by its deadline of 3 s. A dial that did not keep to the deadline would wait
    // out the login's own time-out of 12 s on the stalled broker, at least, so the bound lies
    // below that and 7 s above the deadline.
    EXPECT_LT(s.reply.took, 10s) << s.reply.body;
    // A publish wholly within the stall (from when the broker's threads were all seen stopped to
    // the signal that continues them) or the outage (from the stop's return to the start's call)
    // cannot have reached the broker.
    const bool stalled = s.start > paused && s.end < resuming;
    const bool down = s.start > stopped && s.end < starting;
    if (stalled || down) {
      const auto since = stalled ? paused : stopped;
      EXPECT_EQ(outcome, Outcome::FailureReported)
          << (stalled ? "stalled" : "down") << ", started "
          << std::chrono::duration_cast<std::chrono::milliseconds>(s.start - since).count()
          << " ms into it and answered "
          << std::chrono::duration_cast<std::chrono::milliseconds>((stalled ? resuming : starting) - s.end).count()
          << " ms before its end: " << s.reply.body;
      windowsKept = windowsKept && outcome == Outcome::FailureReported;
    }
    failedWhileDown += down && outcome == Outcome::FailureReported;
  }
  EXPECT_GT(failedWhileDown, 0) << "no publish was tried while the broker was down";
  if (!windowsKept) ADD_FAILURE() << "the server's log:\n" << srv.Log();

  // Publishing works as before, and the message reaches the queue.
  EXPECT_TRUE(publishes("after", /*alone=*/false));
  // The error log is written behind the requests.
  auto logged = [&] {
    return srv.File("dravik_error.log").find("unable to connect to message queue") != std::string::npos;
  };
  EXPECT_TRUE(Eventually(logged, 10s)) << srv.Log();
  EXPECT_EQ(Fetch(srv.Public() + "/user?size=20", srv.Token(), 30s).status, 200);
}

}  // namespace
}  // namespace dravik::systemtest
