// The broker service over the real PostgreSQL: the slot reserve of the list, one group, the
// agents of an aggregator, condition reports and who may read a provisioning record.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "broker/service.h"
#include "broker/service/service_fixture.h"
#include "config/keys_lumbra.h"
#include "config/keys_service.h"
#include "config/store.h"
#include "support/streamed.h"

namespace dravik::broker {
namespace {

using testing_service::BrokerServiceTest;

TEST(BrokerRecordTest, WrittenStraightAsTheDocumentWrites) {
  db::TavoGroup group{.TavoGroupID = 4, .Name = "g <1>", .Longitude = -74.25, .Type = "enterprise",
                      .Tags = {"env:prod", "a\"b"}};
  group.Details.push_back({.TavoID = 1, .IPAddress = "10.0.0.1", .Port = 43191, .CN = "cn-1",
                           .ExternalHost = "x.example", .ExternalPort = 443, .ClusterIP = "10.1.0.1", .Version = 7,
                           .Skew = 0.25, .Modules = db::SharedDefaultModules(),
                           .CheckCounts = {{"http", 3}, {"ping_icmp", 1}}, .Status = "active", .Name = "n"});
  group.Details.push_back({.Modules = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{})});
  group.Details.push_back({});
  for (bool counts : {true, false}) {
    const Broker b = brokerFromDB(group, counts);
    EXPECT_EQ(testsupport::Streamed(b), json::Write(b.ToJSON())) << counts;
  }
  const Broker empty;
  EXPECT_EQ(testsupport::Streamed(empty), json::Write(empty.ToJSON()));
  // The default module list's text is kept per HTML mode.
  std::string plain;
  json::Stream stream(plain, false);
  const Broker withDefaults = brokerFromDB(group, false);
  withDefaults.WriteJSON(stream);
  EXPECT_EQ(plain, json::Write(withDefaults.ToJSON(), {.escapeHTML = false, .trailingNewline = false, .indent = {}}));
}

TEST_F(BrokerServiceTest, ListingKeepsAReserveOfFiveSlots) {
  auto first = svc_->GetBrokers(User(1), "", false);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->List.size(), 5u);
  for (const auto& b : first->List) {
    EXPECT_TRUE(RE2::FullMatch(b.Name, R"(a1-n\d{1,6})")) << b.Name;
    ASSERT_EQ(b.Details.size(), 1u);
    EXPECT_EQ(b.Details[0].Port, 43191);
    EXPECT_EQ(b.Details[0].Status, "unprovisioned");
    EXPECT_EQ(b.Details[0].CN, b.Name);
    const auto j = b.ToJSON();
    EXPECT_EQ(j["_latitude"], "0");
    EXPECT_TRUE(j["_details"][0]["skew"].is_null());
    EXPECT_FALSE(j["_details"][0].contains("check_counts"));
  }
  EXPECT_EQ(Count("tavo_groups", "account_id = 1 AND NOT active"), "5");
  ASSERT_EQ(svc_->GetBrokers(User(1), "", true)->List.size(), 5u);  // the reserve is there
  EXPECT_EQ(Count("tavo_groups", "account_id = 1"), "5");
  EXPECT_EQ(svc_->GetBrokers(User(2), "f_status=active", false)->List.size(), 0u);
  EXPECT_EQ(svc_->GetBrokers(User(2), "search=status:active", false)->List.size(), 0u);
  EXPECT_EQ(Count("tavo_groups", "account_id = 2"), "0");
}

TEST_F(BrokerServiceTest, ASlotNameTakenOnceIsDrawnAgainAndHostedSlotsGetTheDomain) {
  config::Set(config::keys::ServiceInstallType, "saas");
  config::Set(config::keys::VantrelHostedCNDomain, "agents.example.test");
  // The clock repeats its first reading once: the second slot meets the first one's name.
  int calls = 0;
  clock_ = [&calls] { return ++calls == 2 ? std::int64_t{7000000} : std::int64_t{7000000} + calls - 1; };
  auto list = svc_->GetBrokers(User(3), "", true);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->List.size(), 5u);
  EXPECT_EQ(list->List[0].Details[0].CN, list->List[0].Name + ".agents.example.test");
  EXPECT_EQ(list->List[1].Name, "a3-n2");
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(list->List[0].ToJSON()["_details"][0]["check_counts"].dump(), "{}");
}

TEST_F(BrokerServiceTest, ByIDAndAggregatorArgumentsAreCheckedFirst) {
  EXPECT_EQ(svc_->GetBrokerByID(User(1), 0, false).error().Msg, "invalid id: 0");
  EXPECT_EQ(svc_->GetBrokerByID(User(1), -3, false).error().Msg, "invalid id: -3");
  const auto group = AddGroup("g", 1);
  AddTavo(group, "cn-1");
  auto b = svc_->GetBrokerByID(User(1), group, false);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->CID, "/broker/" + std::to_string(group));
  EXPECT_EQ(svc_->GetBrokerByID(User(2), group, false).error().CodeName, "NotFound");

  EXPECT_EQ(svc_->GetBrimcastTavos(User(1, request::PermRead), "abc").error().CodeName, "Forbidden");
  EXPECT_EQ(svc_->GetBrimcastTavos(User(1), "abc").error().Msg, "invalid GetBrimcastTavos brimcast_uuid: abc");
}

TEST_F(BrokerServiceTest, ConditionReportsMergeIntoTheStoredCondition) {
  const auto group = AddGroup("g", 1);
  AddTavo(group, "cn-c");
  ConditionUpdate full{.CN = "cn-c", .Product = "broker", .Version = 7, .Skew = 0.25,
                       .Modules = std::vector<std::string>{"http", "ping"}, .SrcIP = "10.1.1.1"};
  ASSERT_TRUE(svc_->SaveConditionUpdate(User(1), &full));
  ConditionUpdate some{.CN = "cn-c", .Product = "pelto", .Modules = std::vector<std::string>{}};
  auto merged = svc_->SaveConditionUpdate(User(1), &some);
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(merged->ToJSON().dump(),
            R"({"cn":"cn-c","product":"pelto","version":7,"skew":0.25,"modules":["http","ping"],"src_ip":"10.1.1.1"})");
  ConditionUpdate capital{.CN = "cn-c", .Product = "Broker"};
  EXPECT_EQ(svc_->SaveConditionUpdate(User(1), &capital).error().Msg, "invalid broker condition_update product: Broker");
  EXPECT_EQ(svc_->SaveConditionUpdate(User(1), nullptr).error().Msg, "invalid broker condition update request");
  EXPECT_EQ(svc_->SaveConditionUpdate(User(1, request::PermRead | request::PermWrite), &full).error().CodeName,
            "Forbidden");

  auto list = svc_->GetConditionBrokers(User(1), "");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->List.size(), 1u);
  EXPECT_EQ(list->List[0].CheckUUID, "");
  EXPECT_EQ(svc_->GetConditionBrokerByID(User(1), 0).error().Msg, "invalid id: 0");
}

TEST_F(BrokerServiceTest, ProvisioningRecordsAreReadByTheirAccountOrForPublicGroupsByTheSuperAdmin) {
  const auto owned = AddGroup("owned", 2);
  AddTavo(owned, "cn-owned");
  const auto shared = AddGroup("public", 0);
  AddTavo(shared, "cn-public");
  auto mine = svc_->GetProvisionBroker(User(2), "cn-owned");
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->ToJSON()["cluster_name"], "owned");
  EXPECT_EQ(mine->ToJSON()["prefer_reverse_connection"], 0);
  EXPECT_EQ(svc_->GetProvisionBroker(User(3), "cn-owned").error().Msg, "provision broker data could not be found");
  EXPECT_TRUE(svc_->GetProvisionBroker(User(1), "cn-public"));  // the super-admin account
  EXPECT_EQ(svc_->GetProvisionBroker(User(3), "cn-public").error().CodeName, "NotFound");
  config::Set(config::keys::ServiceInstallType, "inside");
  EXPECT_TRUE(svc_->GetProvisionBroker(User(3), "cn-public"));
}

}  // namespace
}  // namespace dravik::broker
