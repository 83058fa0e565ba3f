/*
 * Exercises the check service on top of a real connection: what it needs to be created, and how it
 * reads checks for the caller. The account comes from the request context, so the same id gives a
 * check to one caller and "check not found" to another. Bad ids, UUIDs and query sizes are refused
 * with messages that repeat the value.
 */
#include <gtest/gtest.h>

#include "check/service.h"
#include "check_fixture.h"

namespace dravik::check {
namespace {

class CheckServiceTest : public testing_check::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    svc_ = NewService(nullptr, conn_, std::make_shared<testing_check::RecordingLumbra>(), nullptr, nullptr);
    ASSERT_TRUE(svc_);
    group_ = AddGroup("public", 0);
    tavo_ = AddTavo(group_, "cn-1", "10.0.0.1", 43191);
  }
  std::shared_ptr<Service> svc_;
  std::int32_t group_ = 0, tavo_ = 0;
};

TEST_F(CheckServiceTest, NeedsAnSQLHandleAndATimeSeriesView) {
  // Creation reports a missing dependency by returning an empty pointer, so callers must test the
  // result before using it.
  EXPECT_FALSE(NewService(nullptr, nullptr, std::make_shared<testing_check::RecordingLumbra>(), nullptr, nullptr));
  EXPECT_FALSE(NewService(nullptr, conn_, nullptr, nullptr, nullptr));
  auto unavailable = UnavailableLumbra()->UpdateCheckTags(request::Context(), "u", {});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().Status, 503);
}

TEST_F(CheckServiceTest, ReadsChecksOfTheCallersAccount) {
  auto web = AddCheck(tavo_, 1, "http", "<check/>");
  // Belongs to account 2, so a list that ignored the caller's account would have two entries.
  AddCheck(tavo_, 2, "http", "<check/>");

  auto list = svc_->GetChecks(Caller(1, request::PermRead), "size=10");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->List.size(), 1u);
  EXPECT_EQ(list->List[0].CheckUUID, web.uuid);
  EXPECT_EQ(svc_->GetChecks(Caller(1), "size=x").error().Msg, "invalid query size value x");

  EXPECT_EQ(svc_->GetCheckByID(Caller(1), web.check)->CID, fmt::format("/check/{}", web.check));
  EXPECT_EQ(svc_->GetCheckByID(Caller(1), 0).error().Msg, "invalid id: 0");
  EXPECT_EQ(svc_->GetCheckByID(Caller(2), web.check).error().Msg, "check not found");
  // The UUID is accepted with its "urn:uuid:" prefix as well as bare.
  EXPECT_EQ(svc_->GetCheckByUUID(Caller(1), "urn:uuid:" + web.uuid)->CheckBundleCID,
            fmt::format("/check_bundle/{}", web.bundle));
  auto bad = svc_->GetCheckByUUID(Caller(1), "zzz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "invalid uuid: zzz");
  EXPECT_EQ(bad.error().CodeName, "InvalidValue");
  EXPECT_EQ(*svc_->GetCheckID(Caller(1), web.uuid), web.check);
  // Account 2's check exists at this point, so a count of 1 shows that counting is also per
  // account.
  EXPECT_EQ(svc_->GetCheckCounts(Caller(1), false)->at(0).Count, 1);
}

}  // namespace
}  // namespace dravik::check
