// The maintenance routes over the real store: create, read, list, change and cancel, ids and
// bodies, and another account's caller.
#include <gtest/gtest.h>

#include "alerting_routes_fixture.h"

namespace dravik::server {
namespace {

using testing_alerting_routes::Now;

// Drives a maintenance window through its life over the routes: it is created, read, changed and
// canceled, with the stored row checked through Side where its form or count matters. SetUp adds
// the host web1 to the writer's account and starts the server, so the tests can send requests at
// once. The _cid answered by the first POST is the path for what follows.
class MaintenanceRoutesTest : public testing_alerting_routes::AlertingRoutesTest {
 protected:
  void SetUp() override {
    AlertingRoutesTest::SetUp();
    db_->Exec(fmt::format("INSERT INTO account_hosts (account_id, host) VALUES ({}, 'web1')", account_));
    Start();
  }
};

TEST_F(MaintenanceRoutesTest, AWindowIsCreatedReadChangedAndCanceled) {
  // The _cid sent in the body must be ignored, and the window gets an id of its own. With no
  // severities, start or stop given, the defaults checked below apply.
  auto created = Call("POST", "/maintenance", writerToken_, R"({"type":"host","item":"web1","_cid":"/maintenance/77"})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto window = Body(created);
  const std::string cid = window["_cid"];
  ASSERT_NE(cid, "/maintenance/77");
  // "/maintenance/" has 13 characters, so "/maintenance/42" leaves "42", the bare number the
  // cancel answer carries.
  const std::string id = cid.substr(13);
  EXPECT_EQ(window["severities"], json::Value::parse("[1,2,3,4,5]"));
  EXPECT_EQ(window["notes"], nullptr);
  EXPECT_EQ(window["tags"], json::Value::array());
  // Without a start and stop the window lasts 300 seconds, which is five minutes.
  EXPECT_EQ(window["stop"].get<std::int64_t>() - window["start"].get<std::int64_t>(), 300);

  auto read = Call("GET", cid, readerToken_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Body(read), window);
  auto list = Call("GET", "/maintenance/?size=1", readerToken_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Body(list).size(), 1u);
  // One window on a page of size 1 leaves nothing over, so the header stays empty.
  EXPECT_EQ(list.Header("x-qorvanta-more-items"), "");

  // A window that has started keeps its severities: an update without them would reset them.
  auto noted = Call("PUT", cid, writerToken_, R"({"notes":"deploy","_cid":"/maintenance/1"})");
  ASSERT_EQ(noted.status, 200) << noted.body;
  EXPECT_EQ(Body(noted)["notes"], "deploy");
  // The path decides which window is changed; the other _cid in the body neither redirects the
  // update nor renames the window.
  EXPECT_EQ(Body(noted)["_cid"], cid);
  auto narrowed = Call("PUT", cid, writerToken_, R"({"severities":"12"})");
  EXPECT_EQ(narrowed.status, 400) << narrowed.body;
  EXPECT_EQ(Message(narrowed),
            "invalid maintenance priorities: you cannot change the severieties of a maintenance once it has started");

  auto canceled = Call("DELETE", cid, writerToken_);
  ASSERT_EQ(canceled.status, 200) << canceled.body;
  // The newline is a separate ordinary literal because a raw string would keep the backslash and
  // the n as two characters.
  EXPECT_EQ(canceled.body, R"({"id":)" + id + R"(,"message":"maintenance window deleted","number":1,"type":"delete"})" "\n");
  // A canceled window is still found, so the second DELETE answers 400 for its state and not 404.
  auto again = Call("DELETE", cid, writerToken_);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Message(again), "cannot cancel an already inactive maintenance window");
  EXPECT_EQ(Body(Call("GET", "/maintenance", readerToken_)), json::Value::array());
}

TEST_F(MaintenanceRoutesTest, RuleSetsAreAnsweredInTheirAPIForm) {
  // The rule set must exist for this account before a window can be put on it.
  db_->Exec(fmt::format("INSERT INTO event_criteria_lookup (event_criteria_id, type, account_id) VALUES (808, 'numeric', {})", account_));
  auto created = Call("POST", "/maintenance/", writerToken_, R"({"type":"rule_set","item":"/rule_set/808","severities":[2]})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(Body(created)["type"], "rule_set");
  EXPECT_EQ(Body(created)["item"], "/rule_set/808");
  // The table holds the type as "metric" and the item as the bare id 808, so the API form checked
  // above is rebuilt from these when the record is answered.
  EXPECT_EQ(Side("SELECT maintenance_type || ':' || maintenance_item FROM scheduled_maintenance"), "metric:808");
  // Sent back as read, the record is accepted.
  auto same = Call("PUT", Body(created)["_cid"].get<std::string>(), writerToken_, created.body);
  // The body repeats the severities as they are, so the rule against changing them after the start
  // does not refuse it.
  EXPECT_EQ(same.status, 200) << same.body;
}

TEST_F(MaintenanceRoutesTest, IdsBodiesAndOtherCallersAreRefused) {
  auto created = Call("POST", "/maintenance", writerToken_, R"({"type":"host","item":"web1"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string cid = Body(created)["_cid"];

  // Severities in a string are read digit by digit: in "12945" the 1 and 2 pass and 9 is the first
  // one refused. The stranger's PUT answers "host not found" and not "maintenance not found",
  // because web1 is looked up in the caller's account and that check comes first.
  ExpectRefused({
      {"GET", "/maintenance/0", readerToken_, "", 400, "invalid id value 0"},
      {"GET", "/maintenance/-1", readerToken_, "", 400, "invalid id value -1"},
      {"PUT", "/maintenance/2147483648", writerToken_, "{}", 400, "invalid id value 2147483648"},
      {"DELETE", cid + "/", writerToken_, "", 400, "invalid id value " + cid.substr(13) + "/"},
      {"POST", "/maintenance", writerToken_, "null", 400, "unable to decode request JSON: null"},
      {"PUT", cid, writerToken_, "null", 400, "unable to decode request JSON: null"},
      {"POST", "/maintenance", writerToken_, R"({"start":true})", 400, "invalid maintenance start: true"},
      {"POST", "/maintenance", writerToken_, R"({"type":"bogus","item":"x"})", 400,
       "invalid maintenance maintenance_type: bogus"},
      {"POST", "/maintenance", writerToken_, R"({"type":"check","item":"/check/x"})", 400,
       "invalid maintenance maintenance_item: x is not a valid check id"},
      {"POST", "/maintenance", writerToken_, R"({"type":"host","item":"web1","severities":"12945"})", 400,
       "invalid maintenance priorities value: 9"},
      {"POST", "/maintenance", readerToken_, R"({"type":"host","item":"web1"})", 403,
       "write permission is required to perform this request"},
      {"DELETE", cid, readerToken_, "", 403, "write permission is required to perform this request"},
      {"GET", cid, strangerToken_, "", 404, "maintenance not found"},
      {"DELETE", cid, strangerToken_, "", 404, "maintenance not found"},
      {"PUT", cid, strangerToken_, R"({"type":"host","item":"web1"})", 404, "host not found"},
      {"POST", "/maintenance", strangerToken_, R"({"type":"account","item":"/account/)" + std::to_string(account_) + "\"}",
       403, "the account you are trying to put into maintenance does not match your account"},
  });
  // Only the window created at the top exists, so no refused POST stored a row and no refused
  // DELETE removed it.
  EXPECT_EQ(Side("SELECT count(*) FROM scheduled_maintenance"), "1");
  EXPECT_EQ(Body(Call("GET", "/maintenance", strangerToken_)), json::Value::array());
  // A trailing slash is accepted for listing and creating, but PUT on the collection has no route
  // in that form either.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", cid}, {"POST", cid}, {"DELETE", "/maintenance"}, {"PUT", "/maintenance/"}}) {
    EXPECT_EQ(Call(method, path, writerToken_, "{}").status, 404) << method << " " << path;
  }
}

}  // namespace
}  // namespace dravik::server
