// The maintenance API record: its lenient reader, its conversions and the service over the store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alert/alerting_fixture.h"
#include "maintenance/maintenance.h"

namespace dravik::maintenance {
namespace {

// Checks the maintenance record at three levels: reading it from JSON, converting it to and from
// its stored form, and saving, fetching and deleting it through the service. read turns text into
// a record by way of FromJSON, and the service test uses it as well, so its first save starts from
// request text. The first two tests work on values alone. The last runs over the fixture's
// connection, and its calls build on one saved record, so their order matters.
errors::Result<Maintenance> read(std::string_view text) { return Maintenance::FromJSON(json::Value::parse(text)); }

TEST(MaintenanceRecordTest, ReaderAcceptsTheLenientFormsAndNamesTheKeyItRefuses) {
  // start is quoted and stop has a fraction, yet both end as integers, 200.9 being cut to 200. A
  // null notes stays unset and the unknown key other is skipped.
  auto m = read(R"({"_cid":"/maintenance/3","item":"h","type":"host","notes":null,"start":"100","stop":200.9,
                    "tags":["a","b"],"severities":"1234567","other":{}})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->CID, "/maintenance/3");
  EXPECT_FALSE(m->Notes.has_value());
  EXPECT_EQ(m->Start, 100);
  EXPECT_EQ(m->Stop, 200);
  // A severities string is read one digit at a time. The digits 6 and 7 are dropped without an
  // error, leaving 1 to 5.
  EXPECT_EQ(m->Severities, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(read(R"({"severities":"13"})")->Severities, (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(read(R"({"severities":[2,"4",3.7]})")->Severities, (std::vector<std::int32_t>{2, 4, 3}));
  // 4294967297 is 2^32 + 1, so plain wrapping would give 1. The reader is held to the lowest int32
  // instead, just as 1e300 gives the lowest int64 below.
  EXPECT_EQ(read(R"({"severities":[4294967297]})")->Severities, (std::vector<std::int32_t>{-2147483648}));
  EXPECT_EQ(read(R"({"start":1e300})")->Start, std::numeric_limits<std::int64_t>::min());
  // The fraction is cut toward zero; rounding down would give -10.
  EXPECT_EQ(read(R"({"start":-9.3})")->Start, -9);

  // Each message quotes the refused value as text: null as <nil>, a list in brackets, 1000000 as
  // 1e+06. Inside a list only the bad element is quoted, so ["a",1] reports 1.
  struct Row {
    std::string body, message;
  } rows[] = {
      {R"({"_cid":null})", "invalid maintenance _cid: <nil>"},
      {R"({"_cid":5})", "invalid maintenance _cid: 5"},
      {R"({"item":["x"]})", "invalid maintenance item: [x]"},
      {R"({"start":true})", "invalid maintenance start: true"},
      {R"({"stop":"12x"})", "invalid maintenance stop: 12x"},
      {R"({"tags":"a"})", "invalid maintenance tags: a"},
      {R"({"tags":["a",1]})", "invalid maintenance tags: 1"},
      {R"({"severities":"12a45"})", "invalid maintenance severities: 12a45"},
      {R"({"severities":[1,[2]]})", "invalid maintenance severities: [2]"},
      {R"({"severities":3})", "invalid maintenance severities: 3"},
      {R"({"type":1000000})", "invalid maintenance type: 1e+06"},
  };
  for (const auto& row : rows) {
    auto refused = read(row.body);
    ASSERT_FALSE(refused.has_value()) << row.body;
    EXPECT_EQ(refused.error().Msg, row.message) << row.body;
    EXPECT_EQ(refused.error().Status, 400);
  }
  // A body that is not an object has no key to blame, so it gets a message of its own.
  EXPECT_EQ(read("[1]").error().Msg, "unable to decode maintenance value from JSON data");
}

TEST(MaintenanceRecordTest, ConversionsMoveBetweenTheAPIAndTheStoredForms) {
  // The round trip does not always return its input. /metric/5_cpu is stored as metric with item
  // 5_cpu, and since rule_set is stored as metric too, it comes back as /rule_set/5_cpu.
  struct Row {
    std::string type, item, storedType, storedItem, answeredType, answeredItem;
  } rows[] = {
      {"host", "web", "host", "web", "host", "web"},
      {"check", "/check/5", "check", "5", "check", "/check/5"},
      {"rule_set", "/rule_set/8", "metric", "8", "rule_set", "/rule_set/8"},
      {"metric", "/metric/5_cpu", "metric", "5_cpu", "rule_set", "/rule_set/5_cpu"},
      {"rule_set", "8", "metric", "8", "rule_set", "/rule_set/8"},
      {"account", "/account/1", "account", "1", "account", "/account/1"},
  };
  for (const auto& row : rows) {
    Maintenance m{.Item = row.item, .Type = row.type};
    auto stored = maintenanceToDB(m);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->MaintenanceType, row.storedType);
    EXPECT_EQ(stored->MaintenanceItem, row.storedItem);
    // The record set no severities, so the conversion fills in all five.
    EXPECT_EQ(stored->Priorities, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
    auto back = maintenanceFromDB(*stored);
    EXPECT_EQ(back.Type, row.answeredType);
    EXPECT_EQ(back.Item, row.answeredItem);
  }
  EXPECT_EQ(maintenanceToDB(Maintenance{.CID = "/maintenance/x"}).error().Msg, "invalid maintenance _cid: /maintenance/x");
  // Unset optional fields are written as null, but the empty lists as [].
  EXPECT_EQ(json::Write(maintenanceFromDB(db::Maintenance{.MaintenanceID = 4}).ToJSON()),
            R"({"_cid":"/maintenance/4","item":null,"notes":null,"severities":[],"start":null,"stop":null,)"
            R"("tags":[],"type":null})");
}

class MaintenanceServiceTest : public testing_alerting::AlertingTest {};

TEST_F(MaintenanceServiceTest, SaveAnswersTheStoredRecordAndAnUpdateWithoutSeveritiesResetsThem) {
  Side("INSERT INTO account_hosts (account_id, host) VALUES (1, 'web1')");
  auto svc = NewService(nullptr, conn_);
  ASSERT_TRUE(svc);
  // start lies 600 past Now() and stop is left out, so the 300 between them checked below is
  // filled in by the save.
  auto created = svc->SaveMaintenance(Caller(1), *read(R"({"type":"host","item":"web1","start":")" +
                                                       std::to_string(testing_alerting::Now() + 600) + R"("})"));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->Severities, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*created->Stop - *created->Start, 300);

  auto updated = svc->SaveMaintenance(Caller(1), Maintenance{.CID = created->CID, .Notes = "n", .Severities = {2}});
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->Severities, std::vector<std::int32_t>{2});
  EXPECT_EQ(updated->Notes, "n");
  // Only the CID is sent. The absent notes keep the stored n, while the empty severities go back
  // to 1 to 5 rather than keeping 2.
  auto reset = svc->SaveMaintenance(Caller(1), Maintenance{.CID = created->CID});
  EXPECT_EQ(reset->Severities, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(reset->Notes, "n");

  EXPECT_EQ(svc->SaveMaintenance(Caller(1, request::PermRead), *created).error().Status, 403);
  EXPECT_EQ(svc->DeleteMaintenance(Caller(1, request::PermRead), 1).error().Status, 403);
  EXPECT_EQ(svc->GetMaintenanceByID(Caller(1), 0).error().Msg, "invalid id: 0");
  // "/maintenance/" has 13 characters, so substr(13) leaves the id. The other caller is told the
  // record is not found, not that it is forbidden.
  EXPECT_EQ(svc->GetMaintenanceByID(Caller(2), std::stoi(created->CID.substr(13))).error().Msg,
            "maintenance not found");
}

}  // namespace
}  // namespace dravik::maintenance
