// The acknowledgement API record: its lenient reader with validation, and its conversions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acknowledgement/acknowledgement.h"
#include "alert/alerting_fixture.h"

namespace dravik::acknowledgement {
namespace {

errors::Result<Acknowledgement> read(std::string_view text) {
  return Acknowledgement::FromJSON(json::Value::parse(text));
}

TEST(AckRecordTest, ReaderAcceptsTheLenientFormsAndNamesTheKeyItRefuses) {
  const auto now = testing_alerting::Now();
  auto a = read(R"({"alert":"/alert/5","acknowledged_until":"2h","_active":"T","_acknowledged_on":"12",
                    "_last_modified":13.9,"notes":"n","_last_modified_by":"/user/9999999999","x":[]})");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_NEAR(*a->AcknowledgedUntil, now + 7200, 3);
  EXPECT_TRUE(a->Active);
  EXPECT_EQ(a->AcknowledgedOn, 12);
  EXPECT_EQ(a->LastModified, 13);
  EXPECT_EQ(read(R"({"acknowledged_until":1234})")->AcknowledgedUntil, 1234);
  EXPECT_NEAR(*read(R"({"acknowledged_until":"0"})")->AcknowledgedUntil, now, 3);
  EXPECT_FALSE(read(R"({})")->Notes.has_value());

  struct Row {
    std::string body, message;
  } rows[] = {
      {R"({"notes":null})", "invalid acknowledgement notes: <nil>"},
      {R"({"alert":5})", "invalid acknowledgement alert: 5"},
      {R"({"acknowledged_until":"3600"})", "invalid acknowledgement acknowledged_until: 3600"},
      {R"({"acknowledged_until":null})", "invalid acknowledgement acknowledged_until: <nil>"},
      // A duration that takes now past the clock's range (the year 2262) is refused, not wrapped.
      {R"({"acknowledged_until":"2562047h"})", "invalid acknowledgement acknowledged_until: 2562047h"},
      {R"({"_active":"yes"})", "invalid acknowledgement _active: yes"},
      {R"({"_acknowledged_on":"1.5"})", "invalid acknowledgement _acknowledged_on: 1.5"},
      {R"({"_cid":"/ack/1"})", "invalid acknowledgement _cid: /ack/1"},
      {R"({"_last_modified_by":"9"})", "invalid acknowledgement _last_modified_by: 9"},
      {R"({"alert":"/alert/x"})", "invalid acknowledgement alert: /alert/x"},
  };
  for (const auto& row : rows) {
    auto refused = read(row.body);
    ASSERT_FALSE(refused.has_value()) << row.body;
    EXPECT_EQ(refused.error().Msg, row.message) << row.body;
  }
  EXPECT_EQ(read("7").error().Msg, "unable to decode acknowledgement value from JSON data");
}

TEST(AckRecordTest, ConversionsMoveBetweenTheAPIAndTheStoredForms) {
  Acknowledgement a{.CID = "/acknowledgement/3", .AcknowledgedBy = "/user/4", .LastModifiedBy = "/user/5",
                    .AlertCID = " /alert/6 ", .Notes = "n"};
  auto row = acknowledgementToDB(&a);
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ((*row)->AckID, 3);
  EXPECT_EQ((*row)->CaseID, 6);
  EXPECT_EQ((*row)->UserID, 4);
  EXPECT_EQ((*row)->LastModifiedBy, 5);
  EXPECT_EQ((*row)->AckedUntil, 0);
  a.LastModifiedBy = "/user/9999999999";
  EXPECT_EQ(acknowledgementToDB(&a).error().Msg, "invalid ack _last_modified_by: /user/9999999999");
  EXPECT_FALSE(acknowledgementToDB(nullptr)->has_value());

  db::Ack stored{.AckID = 3, .CaseID = 6, .UserID = 4, .AckedOn = 10, .Active = true, .LastModifiedBy = 4,
                 .LastModifiedOn = 11};
  EXPECT_EQ(json::Write(acknowledgementFromDB(stored).ToJSON()),
            R"({"_cid":"/acknowledgement/3","_acknowledged_by":"/user/4","_acknowledged_on":10,"_active":true,)"
            R"("_last_modified":11,"_last_modified_by":"/user/4","acknowledged_until":null,"alert":"/alert/6",)"
            R"("notes":null})");
}

}  // namespace
}  // namespace dravik::acknowledgement
