// The acknowledgement routes over the real store: acknowledge, read, list and change, the null
// bodies, ids, and another account's caller.
#include <gtest/gtest.h>

#include "alerting_routes_fixture.h"

namespace dravik::server {
namespace {

using testing_alerting_routes::Now;

// Sends acknowledgement requests to a running server and compares the JSON answers with each other
// and with the tables. Each test inserts an alert, calls Start, and only then sends requests with
// the tokens of a writer and a reader of one account and a stranger of another. The _cid answered
// by the first POST becomes the path of the later GET and PUT requests, so that POST is asserted
// before they run.
class AcknowledgementRoutesTest : public testing_alerting_routes::AlertingRoutesTest {};

TEST_F(AcknowledgementRoutesTest, AnAlertIsAcknowledgedReadAndChanged) {
  const int alert = AddCase(account_);
  Start();
  const std::string alertCID = "/alert/" + std::to_string(alert);
  auto created = Call("POST", "/acknowledgement", writerToken_, R"({"alert":")" + alertCID + R"(","acknowledged_until":"2h"})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto ack = Body(created);
  const std::string cid = ack["_cid"];
  // Both times are in seconds and "2h" is 2 * 3600 = 7200; the tolerance of 3 allows for the two
  // values not being taken at the same instant.
  EXPECT_NEAR(ack["acknowledged_until"].get<std::int64_t>() - ack["_acknowledged_on"].get<std::int64_t>(), 7200, 3);
  EXPECT_EQ(ack["_active"], true);
  EXPECT_EQ(ack["_acknowledged_by"], "/user/" + std::to_string(writer_));
  EXPECT_EQ(ack["_last_modified_by"], "/user/" + std::to_string(writer_));
  EXPECT_EQ(ack["notes"], nullptr);
  EXPECT_EQ(ack["alert"], alertCID);

  EXPECT_EQ(Body(Call("GET", cid, readerToken_)), ack);
  auto list = Call("GET", "/acknowledgement/", readerToken_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Body(list).size(), 1u);
  // The alert now shows its running acknowledgement.
  EXPECT_EQ(Body(Call("GET", alertCID, readerToken_))["_acknowledgement"], cid);

  // An alert holds one running acknowledgement at a time, and the refusal ends with the _cid of
  // the one in the way.
  auto second = Call("POST", "/acknowledgement", writerToken_, R"({"alert":")" + alertCID + R"("})");
  EXPECT_EQ(second.status, 400);
  EXPECT_TRUE(Message(second).ends_with(cid)) << second.body;

  // The alert is repeated because a PUT without it is refused, while the omitted
  // acknowledged_until must keep its earlier value.
  auto noted = Call("PUT", cid, writerToken_, R"({"alert":")" + alertCID + R"(","notes":"mine"})");
  ASSERT_EQ(noted.status, 200) << noted.body;
  EXPECT_EQ(Body(noted)["notes"], "mine");
  EXPECT_EQ(Body(noted)["acknowledged_until"], ack["acknowledged_until"]);
  EXPECT_EQ(Body(noted)["_acknowledged_on"], ack["_acknowledged_on"]);
}

TEST_F(AcknowledgementRoutesTest, BodiesIdsAndOtherCallersAreRefused) {
  const int alert = AddCase(account_);
  Start();
  const std::string alertCID = "/alert/" + std::to_string(alert);
  auto created = Call("POST", "/acknowledgement", writerToken_, R"({"alert":")" + alertCID + R"(","acknowledged_until":600})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string cid = Body(created)["_cid"];

  // The reader's "null" POST expects 403 where the writer's expects 400, so permission is decided
  // before the body is judged. "/acknowledgement/" has 17 characters, so for "/acknowledgement/12"
  // the substr gives "12" and the expected message ends in "12/1".
  ExpectRefused({
      {"POST", "/acknowledgement", writerToken_, "null", 400, "invalid acknowledgement request"},
      {"POST", "/acknowledgement", readerToken_, "null", 403, "write permission is required to perform this request"},
      {"PUT", cid, writerToken_, "null", 400, "invalid ack case_id: 0"},
      {"PUT", cid, writerToken_, R"({"notes":"x"})", 400, "invalid ack case_id: 0"},
      {"POST", "/acknowledgement", writerToken_, R"({"alert":")" + alertCID + R"(","notes":null})", 400,
       "invalid acknowledgement notes: <nil>"},
      {"POST", "/acknowledgement", writerToken_, R"({"alert":")" + alertCID + R"(","acknowledged_until":"3600"})", 400,
       "invalid acknowledgement acknowledged_until: 3600"},
      {"POST", "/acknowledgement", writerToken_, R"({"alert":")" + alertCID + R"(","_active":"yes"})", 400,
       "invalid acknowledgement _active: yes"},
      {"POST", "/acknowledgement", writerToken_, "[1", 400, ""},
      {"GET", "/acknowledgement/0", readerToken_, "", 400, "invalid id value 0"},
      {"GET", "/acknowledgement/x", readerToken_, "", 400, "invalid id value x"},
      {"PUT", cid + "/1", writerToken_, "{}", 400, "invalid id value " + cid.substr(17) + "/1"},
      {"GET", cid, strangerToken_, "", 404, "acknowledgement not found"},
      {"PUT", cid, strangerToken_, R"({"alert":")" + alertCID + R"("})", 404, "acknowledgement not found"},
      {"PUT", "/acknowledgement/999999", writerToken_, R"({"alert":")" + alertCID + R"("})", 404,
       "acknowledgement not found"},
      {"POST", "/acknowledgement", strangerToken_, R"({"alert":")" + alertCID + R"("})", 403,
       "this account does not have access to the selected alert"},
  });
  // Only the accepted POST left a row; none of the refused ones stored anything.
  EXPECT_EQ(Side("SELECT count(*) FROM acks"), "1");
  EXPECT_EQ(Body(Call("GET", "/acknowledgement", strangerToken_)), json::Value::array());
  // The writer's token rules out a permission refusal, so 404 here means that the method and path
  // pair is not served.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", cid}, {"POST", cid}, {"PUT", "/acknowledgement"}, {"PATCH", cid}}) {
    EXPECT_EQ(Call(method, path, writerToken_, "{}").status, 404) << method << " " << path;
  }
}

}  // namespace
}  // namespace dravik::server
