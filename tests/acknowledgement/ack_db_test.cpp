// The acknowledgement store and service against PostgreSQL: the list's active default, the rules
// of a save, and two saves for one alert at once.
#include <thread>

#include <gtest/gtest.h>

#include "acknowledgement/acknowledgement.h"
#include "acknowledgement/db/ack_db.h"
#include "alert/alerting_fixture.h"
#include "sqldb/query_request.h"

namespace dravik::acknowledgement::db {
namespace {

using testing_alerting::Now;

class AckDBTest : public testing_alerting::AlertingTest {
 protected:
  void SetUp() override {
    AlertingTest::SetUp();
    store_ = NewAcknowledgementDB(conn_);
  }
  errors::Result<Ack> Save(Ack ack, std::int32_t account = 1, std::int32_t user = 7) {
    return store_->SaveAcknowledgement(Caller(account, request::PermSuper, user), nullptr, &ack);
  }
  std::int32_t AddAck(std::int32_t caseID, std::int64_t from, std::int64_t until, bool active = true) {
    return std::stoi(Side(fmt::format("INSERT INTO acks (case_id, user_id, acked_on, acked_until, active, "
                                      "last_modified_by) VALUES ({}, 7, to_timestamp({}), to_timestamp({}), {}, 7) "
                                      "RETURNING ack_id",
                                      caseID, from, until, active)));
  }
  std::shared_ptr<AcknowledgementDB> store_;
};

TEST_F(AckDBTest, ListShowsActiveAcknowledgementsUnlessAskedAboutTheFlag) {
  const auto alert = AddCase({});
  const auto now = Now();
  std::vector<std::int32_t> active;
  for (int i = 0; i < 21; ++i) active.push_back(AddAck(alert, now - 100, now - 50));
  const auto inactive = AddAck(alert, now - 100, now - 50, false);
  AddAck(AddCase({.account = 2}), now - 100, now + 50);

  auto list = [&](const std::string& query) {
    auto l = store_->GetAcknowledgements(Caller(1), nullptr, *sqldb::ParseQueryRequest(query));
    EXPECT_TRUE(l.has_value()) << query << ": " << (l ? "" : l.error().Text());
    return l.value_or(acknowledgement::AckList{});
  };
  auto page = list("");
  EXPECT_EQ(page.Acks.size(), 20u);
  EXPECT_TRUE(page.More);
  auto off = list("f__active=false");
  ASSERT_EQ(off.Acks.size(), 1u);
  EXPECT_EQ(off.Acks[0].AckID, inactive);
  EXPECT_EQ(list("order=_active&size=100").Acks.size(), 22u);
  EXPECT_EQ(list("size=1").More, false);
  EXPECT_EQ(list("search=(alert:/alert/" + std::to_string(alert) + ")&size=100").Acks.size(), 21u);
}

TEST_F(AckDBTest, SaveKeepsTheRulesOfAcknowledging) {
  const auto alert = AddCase({});
  const auto cleared = AddCase({.clearedAgo = 10});
  const auto foreign = AddCase({.account = 2});
  const auto now = Now();

  auto created = Save({.CaseID = alert, .AckedUntil = now + 3600, .Notes = "looking"});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_NEAR(created->AckedOn, now, 3);
  EXPECT_EQ(created->AckedUntil, now + 3600);
  EXPECT_TRUE(created->Active);
  EXPECT_EQ(created->UserID, 7);
  EXPECT_EQ(created->LastModifiedBy, 7);
  EXPECT_EQ(created->AccountID, 1);

  auto twice = Save({.CaseID = alert});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().CodeName, "InvalidRequest");
  EXPECT_EQ(twice.error().Msg,
            "this alert is already acknowledged, please modify the existing acknowledgement to make changes "
            "/acknowledgement/" + std::to_string(created->AckID));

  // An update by another user keeps the first time, the until time and the notes it does not name.
  auto updated = Save({.AckID = created->AckID, .CaseID = alert}, 1, 8);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->AckedOn, created->AckedOn);
  EXPECT_EQ(updated->AckedUntil, now + 3600);
  EXPECT_EQ(updated->Notes, "looking");
  EXPECT_EQ(updated->UserID, 8);
  EXPECT_EQ(updated->LastModifiedBy, 8);

  for (auto id : {foreign, 999999}) {
    auto refused = Save({.CaseID = id});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Msg, "this account does not have access to the selected alert");
  }
  EXPECT_EQ(Save({.AckID = created->AckID, .CaseID = alert}, 2).error().Msg, "acknowledgement not found");
  EXPECT_EQ(Save({.CaseID = cleared}).error().Msg, "the alert has already been cleared and cannot be acknowledged");
  EXPECT_EQ(Save({.CaseID = 0}).error().Msg, "invalid ack case_id: 0");
  EXPECT_EQ(Save({.CaseID = alert, .Notes = std::string(10001, 'n')}).error().Msg,
            "invalid ack notes: maximum length for this field is 10,000 characters");

  // An acknowledgement that stays on its alert can still change after the alert cleared.
  Side(fmt::format("UPDATE cases SET cleared_on = now() WHERE case_id = {}", alert));
  auto afterClear = Save({.AckID = created->AckID, .CaseID = alert, .Notes = std::string(10000, 'n')});
  ASSERT_TRUE(afterClear.has_value()) << afterClear.error().Text();

  // Without an until time a new acknowledgement ends at once, so the next one may follow it.
  const auto other = AddCase({});
  auto instant = Save({.CaseID = other});
  ASSERT_TRUE(instant.has_value()) << instant.error().Text();
  EXPECT_EQ(instant->AckedUntil, instant->AckedOn);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(Save({.CaseID = other}).has_value());
  EXPECT_EQ(Side("SELECT count(*) FROM acks"), "3");
}

TEST_F(AckDBTest, TwoConcurrentSavesForOneAlertStoreOneAcknowledgement) {
  auto svc = NewService(nullptr, conn_);
  ASSERT_TRUE(svc);
  for (int round = 0; round < 5; ++round) {
    const auto alert = AddCase({});
    const Acknowledgement record{.AcknowledgedUntil = Now() + 600, .AlertCID = "/alert/" + std::to_string(alert)};
    std::vector<errors::Result<Acknowledgement>> results(2, std::unexpected(errors::New(errors::ErrServer, "unset")));
    std::vector<std::thread> savers;
    for (int i = 0; i < 2; ++i) {
      savers.emplace_back([&, i] { results[i] = svc->SaveAcknowledgement(Caller(1), &record); });
    }
    for (auto& t : savers) t.join();
    EXPECT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    for (const auto& r : results) {
      if (!r) {
        EXPECT_EQ(r.error().CodeName, "InvalidRequest") << r.error().Text();
      }
    }
    EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM acks WHERE case_id = {}", alert)), "1");
  }
}

}  // namespace
}  // namespace dravik::acknowledgement::db
