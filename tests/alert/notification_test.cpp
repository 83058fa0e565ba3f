// Inbound alert notifications over the real PostgreSQL and RabbitMQ: validation, the contact-group
// and kavu-alert outcomes inside the answer, the message read back from the bound queue, and the
// answer at the deadline when the broker cannot be reached.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "alert/alert.h"
#include "alert/alerting_fixture.h"
#include "alert/detail/mq_factory.h"
#include "config/keys_auth.h"
#include "config/keys_mq.h"
#include "config/keys_service.h"
#include "config/store.h"
#include "mq/capture_log.h"
#include "support/services.h"
#include "support/wait.h"

namespace dravik::alert {
namespace {

using namespace std::chrono_literals;

// Failures are reported with EXPECT because the ASSERT macros return without a value and cannot be
// used in a function that returns one. A notification that cannot be built is replaced by an empty
// one, so the calling test goes on and reports its own mismatch too.
Notification notification(const std::string& text) {
  auto doc = json::Read(text);
  EXPECT_TRUE(doc) << text;
  auto n = Notification::FromJSON(*doc);
  EXPECT_TRUE(n) << text << ": " << n.error().Text();
  return n.value_or(Notification{});
}

// Monitor "Mon<1>" (m1), trigger "Trig" (t1), alert a1 of severity 3 for the contact group.
std::string notificationText(int group, const std::string& alertID = "a1", const std::string& extra = "") {
  // The doubled braces are literal ones for the formatter. The extra text lands behind the contact
  // group inside the alert object, so it has to begin with a comma, as in ,"end_time":1668191093.
  return fmt::format(R"({{"monitor":{{"id":"m1","name":"Mon<1>"}},"trigger":{{"id":"t1","name":"Trig"}},)"
                     R"("alert":{{"id":"{}","start_time":1668190493,"severity":3,"state":"ACTIVE",)"
                     R"("contact_group":"/contact_group/{}"{}}}}})",
                     alertID, group, extra);
}

class NotificationTest : public testing_alerting::AlertingTest {
 protected:
  void SetUp() override {
    // The base opens the database and resets nothing of the broker settings, which are therefore
    // all given below before the service is built.
    AlertingTest::SetUp();
    // The broker of the test run, with an exchange and queue of this test's own.
    const std::string url = testsupport::AMQPURL();
    const std::string rest = url.substr(url.find("://") + 3);
    const auto at = rest.find('@');
    const std::string user = rest.substr(0, at);
    config::Set(config::keys::MQAlertUser, user.substr(0, user.find(':')));
    config::Set(config::keys::MQAlertPass, user.substr(user.find(':') + 1));
    config::Set(config::keys::MQAlertHost, rest.substr(at + 1, rest.find('/', at) - at - 1));
    static std::atomic<int> n{0};
    // The process id separates test programs running at the same time on one broker, and the
    // counter separates the tests within one program. With shared names a test could read the
    // messages of another.
    const std::string unique = fmt::format("dravik.test.alerts.{}.{}", getpid(), n++);
    config::Set(config::keys::MQAlertExchange, unique);
    config::Set(config::keys::MQAlertQueue, unique);
    // The short delay lets several dials fit into the 1.5 s deadline of the unreachable broker
    // test, whose upper bound on attempts follows from it.
    config::Set(config::keys::MQReconnectDelay, "300ms");
    config::Set(config::keys::ServerTimeout, "30s");
    config::Set(config::keys::WebKavuDomain, "dashboards.example.test");
    // The %s stands for the monitor id, so monitor m1 is linked as /monitors/m1 in the published
    // message.
    config::Set(config::keys::WebKavuAlertPath, "/monitors/%s");
    // Group 11 is the usable one, 12 belongs to the other account, and 13 is switched off.
    db_->Exec("INSERT INTO contact_groups (contact_group_id, account_id) VALUES (11, 1), (12, 2), (13, 1);"
              "UPDATE contact_groups SET active = false WHERE contact_group_id = 13;");
    svc_ = NewService(log_, conn_, nullptr);
    ASSERT_TRUE(svc_);
  }

  // The bodies that reached the bound queue before a marker published now. A notification's
  // publish is through once its answer is given (its channel was closed with the broker's
  // consent), so whatever it sent is ahead of the marker, and nothing is waited for by the clock.
  std::vector<std::string> Received() {
    // Each call takes a marker text of its own, so a marker can only end the call that published
    // it. Reading also empties the queue: a call returns just the bodies sent since the call
    // before, and the counts in the tests rely on that.
    static std::atomic<int> markers{0};
    const std::string marker = fmt::format("marker-{}", markers++);
    auto consumer = mq::NewClient(alertMQConfig(), nullptr, nullptr);
    EXPECT_TRUE(consumer) << consumer.error().Text();
    if (!consumer) return {};
    // The handler runs on the client's workers while this thread waits, so the bodies and the flag
    // are touched only under this lock.
    std::mutex mu;
    std::vector<std::string> bodies;
    auto opts = std::make_shared<mq::SubOptions>();
    // Taken off the queue as delivered: the client closes its channel before its workers end, so a
    // body read here whose acknowledgement the close overtook would come back to the next reader.
    opts->NoAck = true;
    bool marked = false;
    // The handler holds references to locals of this function, so the consumer has to be closed
    // before they go out of scope.
    opts->Handler = [&](const request::Context&, const mq::Delivery& d) -> errors::Status {
      std::lock_guard lock(mu);
      // The marker is kept out of the result and returns before the content type check, which it
      // would fail as text/plain.
      if (d.Body == marker) {
        marked = true;
        return {};
      }
      EXPECT_EQ(d.Properties.ContentType, "application/json");
      bodies.push_back(d.Body);
      return {};
    };
    EXPECT_TRUE((*consumer)->Sub(request::Context(), opts));
    auto publisher = mq::NewClient(alertMQConfig(), nullptr, nullptr);
    EXPECT_TRUE(publisher) << publisher.error().Text();
    if (publisher) {
      // The marker goes out with the same configuration as the consumer's, and so takes the route
      // to the queue being read.
      EXPECT_TRUE((*publisher)->Pub(request::Context(), mq::Message{false, false, "text/plain", marker}));
      (void)(*publisher)->Close();
    }
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return marked;
        },
        30s))
        << "the marker did not come back";
    (void)(*consumer)->Close();
    std::lock_guard lock(mu);
    return bodies;
  }

  // Sending needs more than read and write permission, so the tests use a caller with full
  // permissions.
  request::Context Admin(std::int32_t account = 1) const { return Caller(account, request::PermSuper); }

  // The service writes to this log, and the unreachable broker test counts the attempts from its
  // entries.
  std::shared_ptr<mq::testing::CaptureLog> log_ = std::make_shared<mq::testing::CaptureLog>();
  std::shared_ptr<Service> svc_;
};

TEST_F(NotificationTest, ValidationRefusesBeforeAnythingIsStored) {
  // The texts get further one step at a time, so the messages also fix the order of the checks:
  // monitor, trigger, alert times, severity, state, contact group. Times are compared as they were
  // sent: a start of 1668190493000 in milliseconds is greater than an end of 1668190494 in seconds
  // and is refused, although the end is one second later. An empty state passes here, and the
  // error is then about the contact group.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({})", "invalid notification monitor: missing monitor"},
      {R"({"monitor":{"id":"","name":"M"}})", "invalid monitor id: missing id"},
      {R"({"monitor":{"id":"m","name":null}})", "invalid monitor name: missing name"},
      {R"({"monitor":{"id":"m","name":"M"}})", "invalid notification trigger: missing trigger"},
      {R"({"monitor":{"id":"m","name":"M"},"trigger":{"id":"t"}})", "invalid trigger name: missing name"},
      {R"({"monitor":{"id":"m","name":"M"},"trigger":{"id":"t","name":"T"}})", "invalid notification alert: missing alert"},
      {R"({"monitor":{"id":"m","name":"M"},"trigger":{"id":"t","name":"T"},"alert":{"id":"a"}})",
       "invalid alert start_time: missing start_time"},
      {R"({"monitor":{"id":"m","name":"M"},"trigger":{"id":"t","name":"T"},"alert":{"id":"a","start_time":1668190493000,"end_time":1668190494}})",
       "invalid alert end_time: must not be less than start_time"},
      {R"({"monitor":{"id":"m","name":"M"},"trigger":{"id":"t","name":"T"},"alert":{"id":"a","start_time":5,"acknowledged_time":4}})",
       "invalid alert acknowledged_time: must not be less than start_time"},
      {R"({"monitor":{"id":"m","name":"M"},"trigger":{"id":"t","name":"T"},"alert":{"id":"a","start_time":5}})",
       "invalid alert severity: missing severity"},
      {R"({"monitor":{"id":"m","name":"M"},"trigger":{"id":"t","name":"T"},"alert":{"id":"a","start_time":5,"severity":6}})",
       "invalid alert severity: 6"},
      {R"({"monitor":{"id":"m","name":"M"},"trigger":{"id":"t","name":"T"},"alert":{"id":"a","start_time":5,"severity":"0"}})",
       "invalid alert severity: 0"},
      {R"({"monitor":{"id":"m","name":"M"},"trigger":{"id":"t","name":"T"},"alert":{"id":"a","start_time":5,"severity":1}})",
       "invalid alert state: missing state"},
      {R"({"monitor":{"id":"m","name":"M"},"trigger":{"id":"t","name":"T"},"alert":{"id":"a","start_time":5,"severity":1,"state":"","contact_group":null}})",
       "invalid alert contact_group: missing contact_group"},
  };
  for (const auto& c : cases) {
    // Each text parses without error, so the refusal comes from the service and not from reading
    // the body.
    const Notification n = notification(c.text);
    auto answer = svc_->SendNotification(Admin(), &n);
    ASSERT_FALSE(answer) << c.text;
    EXPECT_EQ(answer.error().Msg, c.message) << c.text;
    EXPECT_EQ(answer.error().Status, 400);
  }
  auto none = svc_->SendNotification(Admin(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Msg, "invalid notification: null");
  // The notification itself is valid, which leaves the permissions as the only reason to refuse
  // it.
  const Notification valid = notification(notificationText(11));
  auto refused = svc_->SendNotification(Caller(1, request::PermRead | request::PermWrite), &valid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status, 403);
  EXPECT_EQ(Side("SELECT count(*) FROM kavu_alerts"), "0");
}

TEST_F(NotificationTest, ContactGroupAndStoreFailuresAreToldInTheAnswer) {
  // These failures come after validation: the call itself succeeds and carries the status and text
  // inside the answer. Groups 12, 13 and 99 give the same 404, so the answer does not reveal which
  // of them exist. A bare "11" is accepted as a group, and its row gets as far as the alert's
  // empty state.
  struct Case {
    std::string group;
    std::string state;
    std::int64_t status;
    std::string text;
  } cases[] = {
      {"", "ACTIVE", 400, "invalid contact group CID: "},
      {"/contact_group/x", "ACTIVE", 400, "invalid contact group CID: /contact_group/x"},
      {"/contact_group/12", "ACTIVE", 404, "contact group not found"},  // another account's
      {"/contact_group/13", "ACTIVE", 404, "contact group not found"},  // inactive
      {"/contact_group/99", "ACTIVE", 404, "contact group not found"},
      {"11", "", 400, "invalid kavu_alert state: \"\""},
  };
  for (const auto& c : cases) {
    const Notification n = notification(fmt::format(
        R"({{"monitor":{{"id":"m","name":"M"}},"trigger":{{"id":"t","name":"T"}},)"
        R"("alert":{{"id":"a","start_time":5,"severity":1,"state":"{}","contact_group":"{}"}}}})",
        c.state, c.group));
    auto answer = svc_->SendNotification(Admin(), &n);
    ASSERT_TRUE(answer) << c.group << ": " << answer.error().Text();
    EXPECT_EQ(answer->StatusCode, c.status) << c.group;
    EXPECT_EQ(answer->StatusText, c.text) << c.group;
    EXPECT_EQ(answer->Errors.size(), 1u);
  }
  // A group of an account that is no longer active is not found either.
  db_->Exec("UPDATE accounts SET status = 'terminated' WHERE account_id = 1");
  // This is the same text that succeeds in the other tests, so only the account's status can cause
  // the refusal.
  const Notification n = notification(notificationText(11));
  auto answer = svc_->SendNotification(Admin(), &n);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->StatusText, "contact group not found");
  EXPECT_EQ(Side("SELECT count(*) FROM kavu_alerts"), "0");
  // A notification that failed at the group or at the store must not reach the queue either.
  EXPECT_TRUE(Received().empty());
}

TEST_F(NotificationTest, TheMessageOnTheBoundQueueIsTheAlertOfACheck) {
  const Notification n = notification(notificationText(11));
  auto answer = svc_->SendNotification(Admin(), &n);
  ASSERT_TRUE(answer) << answer.error().Text();
  // The answer repeats the notification with absent times as null and the angle brackets as
  // unicode escapes.
  EXPECT_EQ(json::Write(answer->ToJSON()),
            R"({"_notification":{"monitor":{"id":"m1","name":"Mon\u003c1\u003e"},"trigger":{"id":"t1","name":"Trig"},)"
            R"("alert":{"id":"a1","start_time":1668190493,"end_time":null,"acknowledged_time":null,"severity":3,)"
            R"("state":"ACTIVE","contact_group":"/contact_group/11"}},"statusCode":200,"statusText":""})");
  // The doubled backslashes put the escape itself into the expected text, since the raw JSON is
  // compared and not its parsed form. The name is built from the agent, the monitor and the
  // trigger.
  const std::string name = "opensearch Mon\\u003c1\\u003e Trig";
  // The body is compared to the byte, including its final newline. Without an end time the
  // expected clear lies 1830 s after the start: 1668190493 + 1830 = 1668192323, shown as 18:45:23.
  const std::string expected =
      R"({"alerts":[{"account_id":1,"agent":"opensearch","alert_id":"a1","alert_time":"Fri, 11 Nov 2022 18:14:53",)"
      R"("alert_url":"https://dashboards.example.test/monitors/m1","alert_value":"ACTIVE",)"
      R"("ancestor_event_criteria_id":0,"ancestor_priority":0,"broker_name":"opensearch","case_id":0,)"
      R"("check_bundle_id":0,"check_id":0,"check_module":"opensearch","check_name":")" + name + R"(",)"
      R"("check_tags":[],"check_uuid":"","clear_at":"1668192323","clear_time":"Fri, 11 Nov 2022 18:45:23",)"
      R"("clear_value":"","cleared":"","cleared_epoch":"","cleared_on":"","cleared_value":"","criteria":"",)"
      R"("display_name":")" + name + R"(","event_criteria_id":0,"host":"opensearch","leaving_maintenance":false,)"
      R"("metric_link":null,"metric_name":")" + name + R"(","metric_notes":null,"name":")" + name + R"(",)"
      R"("new_priority":0,"new_severity":0,"occurred":"Fri, 11 Nov 2022 18:14:53","occurred_epoch":"1668190493",)"
      R"("occurred_on":"1668190493","priority":"3","rule":"Trig","rule_api_id":"t1","rule_desc":"Trig",)"
      R"("rule_id":"t1","rule_type":"opensearch","ruleset_link":null,"ruleset_notes":null,"ruleset_user_json":"{}",)"
      R"("severity":"3","signature":"","stream_tags":[],"target":"opensearch","tavo_id":0,"tavo_name":"opensearch",)"
      R"("value":"ACTIVE","windowing_duration":"","windowing_function":"","windowing_function_desc":""}],)"
      R"("account_id":1,"contact_group_id":11})"
      "\n";
  auto bodies = Received();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], expected);

  // The account's zone shows the times; an end time moves the expected clear. A zone that cannot
  // be found shows UTC.
  struct Case {
    // Only the written times follow the zone, while the epoch values stay the same: New York is
    // five hours behind UTC in November, so 18:14:53 shows as 13:14:53. With an end time the clear
    // is expected 630 s after it, 1668191093 + 630 = 1668191723.
    std::string zone, extra;
    std::string alertTime, clearAt, clearTime;
  } cases[] = {
      {"America/New_York", "", "Fri, 11 Nov 2022 13:14:53", "1668192323", "Fri, 11 Nov 2022 13:45:23"},
      {"UTC", R"(,"end_time":1668191093)", "Fri, 11 Nov 2022 18:14:53", "1668191723", "Fri, 11 Nov 2022 18:35:23"},
      {"Nowhere/Atlantis", "", "Fri, 11 Nov 2022 18:14:53", "1668192323", "Fri, 11 Nov 2022 18:45:23"},
  };
  for (const auto& c : cases) {
    db_->Exec(fmt::format("UPDATE accounts SET account_timezone = '{}' WHERE account_id = 1", c.zone));
    // The zone is part of the alert id, so each round stores a new alert and does not update the
    // one before.
    const Notification next = notification(notificationText(11, "a-" + c.zone, c.extra));
    auto sent = svc_->SendNotification(Admin(), &next);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->StatusCode, 200) << sent->StatusText;
    auto got = Received();
    // Exactly one body is expected because the previous call to Received emptied the queue.
    ASSERT_EQ(got.size(), 1u) << c.zone;
    auto doc = json::Read(got[0]);
    ASSERT_TRUE(doc);
    const auto& alert = (*doc)["alerts"][0];
    EXPECT_EQ(alert["alert_time"], c.alertTime) << c.zone;
    EXPECT_EQ(alert["occurred_epoch"], "1668190493") << c.zone;
    EXPECT_EQ(alert["clear_at"], c.clearAt) << c.zone;
    EXPECT_EQ(alert["clear_time"], c.clearTime) << c.zone;
  }
}

TEST_F(NotificationTest, ARepeatedAlertUpdatesItsRowAndMillisecondsBecomeSeconds) {
  Notification n = notification(notificationText(11, "a1", R"(,"start_time":1668190493000)"));
  ASSERT_TRUE(svc_->SendNotification(Admin(), &n));
  // The times arrive in two more forms, milliseconds in a string and a date text. 18:20:00 is 307
  // s after the start at 18:14:53, which gives the 1668190800 read back from the table below.
  n = notification(notificationText(11, "a1", R"(,"end_time":"1668191093000","acknowledged_time":"2022-11-11T18:20:00Z")"));
  auto answer = svc_->SendNotification(Admin(), &n);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->StatusCode, 200) << answer->StatusText;
  // The notification in the answer already holds the converted seconds, not the milliseconds that
  // were sent.
  EXPECT_EQ(answer->Notification->Alert->EndTime.Value, 1668191093);
  // The count stands next to the times, so a second row for the same alert would change the text
  // even if its times were equal.
  EXPECT_EQ(Side("SELECT count(*) || ' ' || EXTRACT(EPOCH FROM min(start_time))::bigint || ' ' || "
                 "EXTRACT(EPOCH FROM min(end_time))::bigint || ' ' || EXTRACT(EPOCH FROM min(acknowledged_time))::bigint "
                 "FROM kavu_alerts WHERE account_id = 1 AND alert_id = 'a1'"),
            "1 1668190493 1668191093 1668190800");
  // A later report without the times sets them back to none.
  n = notification(notificationText(11));
  ASSERT_TRUE(svc_->SendNotification(Admin(), &n));
  EXPECT_EQ(Side("SELECT count(*) || ' ' || (end_time IS NULL) FROM kavu_alerts GROUP BY end_time"), "1 true");
  // Three sends gave one row but three messages: an update is published just as a new alert is.
  EXPECT_EQ(Received().size(), 3u);
}

// Both threads may find no row for the alert and try to add it. Neither may fail because of the
// other, and a single row must remain. Every round uses a new id, since an alert that is already
// stored would no longer test the first insert.
TEST_F(NotificationTest, TwoNotificationsOfOneNewAlertStoreOneRow) {
  for (int round = 0; round < 4; ++round) {
    const Notification n = notification(notificationText(11, "race-" + std::to_string(round)));
    std::atomic<int> ok{0};
    // A failed call becomes an empty response, which does not count towards the successes, so no
    // error is read as an answer.
    std::thread a([&] { ok += svc_->SendNotification(Admin(), &n).value_or(NotificationResponse{}).StatusCode == 200; });
    std::thread b([&] { ok += svc_->SendNotification(Admin(), &n).value_or(NotificationResponse{}).StatusCode == 200; });
    // Both threads use the notification and the counter by reference, so they have to end before
    // the round does and before the counter is read.
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 2) << round;
    EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM kavu_alerts WHERE alert_id = 'race-{}'", round)), "1");
  }
}

// A listener that takes connections and never says a word, as a broker host that does not answer.
class SilentListener {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname reads back which. There
  // is no accept: the system completes the connections in the backlog by itself, so a client
  // connects and then waits for a greeting that does not come.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The answer comes at the request's deadline. A dial that did not keep to that deadline would wait
// out the login's own time-out of 12 s on the host that never answers: the bound lies far from it
// and far from the deadline.
TEST_F(NotificationTest, AnUnreachableBrokerIsRetriedUntilTheDeadline) {
  // This listener has to live through the whole loop, because its port is dialled in the second
  // round.
  SilentListener silent;
  int closedPort = 0;
  {
    // The listener is closed at the end of this block, which leaves a port number where nobody
    // listens and a dial is refused at once.
    SilentListener gone;
    closedPort = gone.Port();
  }
  // The two hosts fail in different ways: the first refuses quickly, so the deadline is reached
  // through retries, while the second accepts and stays silent, so a single dial has to be cut
  // short.
  for (const std::string& host : {fmt::format("127.0.0.1:{}", closedPort), fmt::format("127.0.0.1:{}", silent.Port())}) {
    // The host changes after the service was built, so the test depends on the setting being read
    // when a notification is sent.
    config::Set(config::keys::MQAlertHost, host);
    // The log is shared by both rounds, so only entries from this position on belong to the
    // current host.
    const auto before = log_->Entries().size();
    const Notification n = notification(notificationText(11, "down-" + host));
    auto [ctx, cancel] = Admin().WithTimeout(1500ms);
    const auto start = std::chrono::steady_clock::now();
    auto answer = svc_->SendNotification(ctx, &n);
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    // Even here the call itself succeeds, and the broker's failure is told inside the answer.
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->StatusCode, 500) << host;
    ASSERT_EQ(answer->Errors.size(), 1u);
    EXPECT_EQ(answer->Errors[0].CodeName, "ContextTimeout") << host;
    // The lower bound shows that the service kept trying and did not give up at the first failure,
    // with 100 ms left as tolerance.
    EXPECT_GE(took, 1400ms) << host;
    EXPECT_LT(took, 7s) << host;
    // The client logs one message for a dial that failed and the service another when it gives up.
    // The two texts differ by one word and are counted apart.
    int attempts = 0, given = 0;
    const auto entries = log_->Entries();
    for (auto i = before; i < entries.size(); ++i) {
      attempts += entries[i].message == "unable to connect to message queue";
      given += entries[i].message == "unable to connect to alerts message queue";
      if (entries[i].message == "unable to connect to message queue") {
        // RabbitMQ's default user and password are both "guest", so the logged configuration is
        // searched for that word to show that the login is left out.
        EXPECT_EQ(entries[i].data.at("config").dump().find("guest"), std::string::npos);
      }
    }
    EXPECT_GE(attempts, 1) << host;
    // A deadline of 1500 ms holds five delays of 300 ms, which with the first dial makes at most
    // six attempts.
    EXPECT_LE(attempts, 6) << host;
    EXPECT_EQ(given, 1) << host;
  }
  // The kavu alerts stay stored.
  EXPECT_EQ(Side("SELECT count(*) FROM kavu_alerts WHERE alert_id LIKE 'down-%'"), "2");
}

}  // namespace
}  // namespace dravik::alert
