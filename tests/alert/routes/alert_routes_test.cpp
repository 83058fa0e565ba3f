// The alert routes: list, get, comment and force clear over the real store, their ids and bodies,
// another account's caller, and the notification path that is not served yet.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "alerting_routes_fixture.h"

namespace dravik::server {
namespace {

using testing_support::Answer;

// Runs the list, get, comment, force clear and notification requests against a started server,
// then reads the tables through Side to see what was really stored. Tests insert their alerts with
// AddCase before Start and build request paths from the ids it gives. Refusals are kept in tables
// of rows sent one after another, and a row count or stored text is compared afterwards to show
// that a refused request changed nothing.
class AlertRoutesTest : public testing_alerting_routes::AlertingRoutesTest {};

TEST_F(AlertRoutesTest, ListAndGetAnswerTheAccountsAlertsOnly) {
  // Only c has priority 3, so the severity search below can match it alone; a and b take the
  // default of 1. The row for the other account must not show up in this account's pages.
  const int a = AddCase(account_), b = AddCase(account_), c = AddCase(account_, 3);
  AddCase(other_);
  Start();

  auto page = Call("GET", "/alert?size=2", readerToken_);
  ASSERT_EQ(page.status, 200) << page.body;
  // Three alerts of the account against a page of 2 leave one over, which the header reports.
  EXPECT_EQ(page.Header("x-qorvanta-more-items"), "true");
  EXPECT_EQ(Body(page).size(), 2u);
  auto all = Call("GET", "/alert/?search=(severity:3)", readerToken_);
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(Body(all).size(), 1u);
  EXPECT_EQ(Body(all)[0]["_cid"], "/alert/" + std::to_string(c));
  EXPECT_EQ(Body(all)[0]["_maintenance"], nullptr);
  EXPECT_EQ(Body(all)[0]["_tags"], json::Value::array());
  // The single match fits the page, and the header then reads as empty, not as "false".
  EXPECT_EQ(all.Header("x-qorvanta-more-items"), "");

  auto one = Call("GET", "/alert/" + std::to_string(a), readerToken_);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Body(one)["_cid"], "/alert/" + std::to_string(a));
  // The raw text is compared because parsing would hide a missing newline at the end.
  EXPECT_TRUE(one.body.ends_with("}\n"));

  // Another account sees none of them.
  auto foreign = Call("GET", "/alert", strangerToken_);
  ASSERT_EQ(foreign.status, 200);
  // The one alert the stranger does see is the row inserted for its own account.
  EXPECT_EQ(Body(foreign).size(), 1u);
  auto stolen = Call("GET", "/alert/" + std::to_string(b), strangerToken_);
  EXPECT_EQ(stolen.status, 404);
  EXPECT_EQ(Message(stolen), "alert not found");

  // Whatever follows "/alert/" is taken as the id, including a trailing slash or the word
  // notification. 2147483648 is 2^31, one above the largest 32-bit signed value. "%25zz" decodes
  // once to "%zz", which is no valid escape, so that row is refused for its path and not for its
  // id.
  struct Row {
    std::string path, message;
  } rows[] = {{"/alert/0", "invalid id value 0"},
              {"/alert/" + std::to_string(a) + "/", "invalid id value " + std::to_string(a) + "/"},
              {"/alert/notification", "invalid id value notification"},
              {"/alert/2147483648", "invalid id value 2147483648"},
              {"/alert/%25zz", "invalid path /alert/%zz"}};
  for (const auto& row : rows) {
    auto refused = Call("GET", row.path, readerToken_);
    EXPECT_EQ(refused.status, 400) << row.path;
    EXPECT_EQ(Message(refused), row.message) << row.path;
  }
}

TEST_F(AlertRoutesTest, PutSavesTheCommentOfThePathsAlert) {
  const int a = AddCase(account_), b = AddCase(account_);
  Start();
  // The body names alert b and a severity of 5, yet only its comment may take effect: the path
  // decides which alert is written.
  auto saved = Call("PUT", "/alert/" + std::to_string(a), writerToken_,
                    R"({"_cid":"/alert/)" + std::to_string(b) + R"(","comment":"on it","_severity":5})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Body(saved)["comment"], "on it");
  // The severity stays at 1, the default priority AddCase stored.
  EXPECT_EQ(Body(saved)["_severity"], 1);
  // Joining the id and the text in one value shows that the comment landed on a and not on b.
  EXPECT_EQ(Side("SELECT case_id || ':' || comment FROM case_comments"), std::to_string(a) + ":on it");

  struct Row {
    std::string token, body;
    long status;
    std::string message;
  } rows[] = {
      {writerToken_, "null", 400, "unable to decode request JSON: null"},
      {writerToken_, R"({"comment":7})", 400, ""},
      {writerToken_, "", 400, ""},
      {readerToken_, R"({"comment":"x"})", 403, "write permission is required to perform this request"},
      {strangerToken_, R"({"comment":"x"})", 404, "alert not found"},
  };
  for (const auto& row : rows) {
    auto refused = Call("PUT", "/alert/" + std::to_string(a), row.token, row.body);
    EXPECT_EQ(refused.status, row.status) << row.body;
    if (!row.message.empty()) {
      EXPECT_EQ(Message(refused), row.message) << row.body;
    }
    // These rows leave the message empty because the decoder's own wording follows the prefix;
    // only the prefix is fixed.
    if (row.status == 400 && row.message.empty()) {
      EXPECT_TRUE(Message(refused).starts_with("unable to decode request JSON: ")) << refused.body;
    }
  }
  EXPECT_EQ(Side("SELECT comment FROM case_comments"), "on it");
}

// Races eight saves against the same alert, and repeats this for six alerts to give a collision
// more chances to happen. Every save must answer 200, and one comment row per alert must remain.
TEST_F(AlertRoutesTest, ConcurrentSavesOfOneAlertAllSucceedWithOneComment) {
  std::vector<int> alerts;
  for (int i = 0; i < 6; ++i) alerts.push_back(AddCase(account_));
  Start();
  constexpr int kSaves = 8;
  for (int a : alerts) {
    // Both vectors get their full size before the threads start, so each thread writes only its
    // own element and no lock is needed.
    std::vector<long> statuses(kSaves);
    std::vector<std::string> bodies(kSaves);
    std::latch ready(kSaves);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSaves; ++i) {
      // The index is captured by value because the loop changes i while the threads run; the rest
      // is shared by reference and outlives them through the join below.
      savers.emplace_back([&, i] {
        // Each thread counts itself in and blocks until all eight have arrived, so the requests go
        // out at nearly the same moment.
        ready.arrive_and_wait();
        auto saved = Call("PUT", "/alert/" + std::to_string(a), writerToken_,
                          R"({"comment":"take )" + std::to_string(i) + R"("})");
        statuses[i] = saved.status;
        bodies[i] = saved.body;
      });
    }
    // The results may be read only after every thread has finished, and the latch must not be
    // destroyed while one still uses it.
    for (auto& t : savers) t.join();
    for (int i = 0; i < kSaves; ++i) EXPECT_EQ(statuses[i], 200) << "alert " << a << ": " << bodies[i];
    EXPECT_EQ(Side("SELECT count(*) FROM case_comments WHERE case_id = " + std::to_string(a)), "1");
  }
}

TEST_F(AlertRoutesTest, PostForceClearsWithOrWithoutTheClearEnding) {
  const int a = AddCase(account_);
  Start();
  for (const auto& path : {"/alert/" + std::to_string(a) + "/clear", "/alert/" + std::to_string(a) + "/clear/",
                           "/alert/" + std::to_string(a)}) {
    // The id of 99 in the body has no effect; the answer names the alert of the path.
    auto cleared = Call("POST", path, writerToken_, R"({"force_clear":true,"id":99})");
    ASSERT_EQ(cleared.status, 200) << path << ": " << cleared.body;
    EXPECT_EQ(cleared.body, R"({"_cid":"/alert/)" + std::to_string(a) + "\"}\n");
  }
  // Clearing the same alert again is accepted and adds another row, so three requests leave three
  // rows.
  EXPECT_EQ(Side("SELECT count(*) FROM cases_forced_clear"), "3");

  // A missing force_clear counts as false, so "{}" gets the same message as an explicit false. The
  // stranger gets 403 here, whereas a comment on the same alert answers 404.
  struct Row {
    std::string token, body;
    long status;
    std::string message;
  } rows[] = {
      {writerToken_, R"({"force_clear":false})", 400, "force_clear equals false in request"},
      {writerToken_, R"({})", 400, "force_clear equals false in request"},
      {writerToken_, "null", 400, "unable to decode request JSON: null"},
      {readerToken_, R"({"force_clear":true})", 403, "write permission is required to perform this request"},
      {strangerToken_, R"({"force_clear":true})", 403, "this account does not have access to the selected alert"},
  };
  for (const auto& row : rows) {
    auto refused = Call("POST", "/alert/" + std::to_string(a) + "/clear", row.token, row.body);
    EXPECT_EQ(refused.status, row.status) << row.body;
    EXPECT_EQ(Message(refused), row.message) << row.body;
  }
  // An empty body is tested apart from the table because its message is compared by prefix only.
  auto empty = Call("POST", "/alert/" + std::to_string(a) + "/clear", writerToken_, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(Message(empty).starts_with("unable to decode request JSON: ")) << empty.body;
  EXPECT_EQ(Side("SELECT count(*) FROM cases_forced_clear"), "3");
}

TEST_F(AlertRoutesTest, NotificationsAreTakenOnBothListenersAndOtherRoutesAreNotFound) {
  // The outside alerting system calls with an admin's token.
  db_->Exec(fmt::format("UPDATE api_auth_tokens SET role_id = 1 WHERE auth_token = '{0}';"
                        "UPDATE user_account_role SET role_id = 1 WHERE user_id = {1};"
                        "INSERT INTO contact_groups (contact_group_id, account_id) VALUES ({2}, {3});",
                        writerToken_, writer_, base_ + 5, other_));
  Start();
  // Doubled braces are literal braces for fmt, and the one "{}" receives the group id. That group
  // was inserted for the other account, so the caller must not find it.
  const std::string foreignGroup = fmt::format(
      R"({{"monitor":{{"id":"m1","name":"M"}},"trigger":{{"id":"t1","name":"T"}},)"
      R"("alert":{{"id":"a1","start_time":"1668190493000","severity":2,"state":"ACTIVE","contact_group":"/contact_group/{}"}}}})",
      base_ + 5);
  for (const auto& listener : {ListenerPublic, ListenerInternal}) {
    for (const auto& path : {"/alert/notification", "/alert/notification/"}) {
      auto a = CallOn(listener, "POST", path, writerToken_, foreignGroup);
      // The request itself succeeds with 200; the failure to find the contact group is carried
      // inside the body as statusCode 404.
      ASSERT_EQ(a.status, 200) << listener << path << ": " << a.body;
      const auto answer = Body(a);
      EXPECT_EQ(answer["statusCode"], 404) << a.body;
      EXPECT_EQ(answer["statusText"], "contact group not found");
      EXPECT_EQ(answer["_errors"].size(), 1u);
      // The start time was sent as the text "1668190493000" in milliseconds and comes back as a
      // number in seconds, divided by 1000.
      EXPECT_EQ(answer["_notification"]["alert"]["start_time"], 1668190493);
      EXPECT_EQ(answer["_notification"]["alert"]["end_time"], nullptr);
    }
  }
  // Two listeners with two path forms make four accepted calls, and none of them may store an
  // alert.
  EXPECT_EQ(Side("SELECT count(*) FROM kavu_alerts"), "0");
  ExpectRefused({
      {"POST", "/alert/notification", writerToken_, "null", 400, "invalid notification: null"},
      {"POST", "/alert/notification", writerToken_, "{}", 400, "invalid notification monitor: missing monitor"},
      {"POST", "/alert/notification", writerToken_, R"({"monitor":5})", 400,
       "unable to decode request JSON: monitor is not an object"},
      {"POST", "/alert/notification", writerToken_, "", 400, ""},
      {"POST", "/alert/notification", readerToken_, foreignGroup, 403, "admin permission is required to perform this request"},
      {"POST", "/alert/notification", strangerToken_, "null", 403, "admin permission is required to perform this request"},
  });
  // The internal listener serves the other alert routes as the public one does.
  EXPECT_EQ(CallOn(ListenerInternal, "GET", "/alert", readerToken_).status, 200);
  // POST and PUT need an alert id in the path, so the bare collection path answers 404, as do
  // methods that no alert route serves.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/alert"}, {"POST", "/alert/"}, {"PUT", "/alert"}, {"DELETE", "/alert/1"}, {"PATCH", "/alert/1"}}) {
    EXPECT_EQ(Call(method, path, writerToken_, "{}").status, 404) << method << " " << path;
  }
}

}  // namespace
}  // namespace dravik::server
