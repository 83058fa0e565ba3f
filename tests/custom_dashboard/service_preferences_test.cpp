// User defaults and favorites through the service: the user rule and "/user/current".
#include "service_fixture.h"

namespace dravik::custom_dashboard {
namespace {

using namespace testing_cd;

// Seeds kDash1 for every test, so a custom default or favorite pointing at it always has an
// existing target.
class PreferenceServiceTest : public ServiceTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function. The wrapper ends this one
  // too, so AddDashboard doesn't run on a half-built fixture.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    AddDashboard(kDash1);
  }
  // Carries only the read and write permissions, so the "other users" refusals apply to it. The
  // tests use plain Caller() where an admin is needed.
  request::Context Member(std::int32_t user = kUser) const {
    return Caller(kAccount, user, request::PermRead | request::PermWrite);
  }
};

TEST_F(PreferenceServiceTest, UserRuleOfDefaults) {
  // Both rows go in by SQL because the service would refuse to save one for user 30. With the row
  // present, a refusal for user 30 can't be mistaken for a missing default.
  Exec("INSERT INTO dashboard_user_defaults VALUES (11, 1, '" + kDash1 + "', 'custom'), (30, 1, '" + kDash1 +
       "', 'custom')");
  const UserDefault forColleague{"/user/11", kDash1, "custom"};
  const UserDefault forLoner{"/user/30", kDash1, "custom"};
  struct Case {
    std::string name;
    std::function<errors::Status(const request::Context&)> call;
    std::int32_t target;
    std::string notAdmin, noRole;
  };
  // The three service calls return different value types. Dropping the value and keeping the error
  // lets them share the one std::function signature in Case.
  auto status = [](auto result) -> errors::Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  std::vector<Case> cases = {
      {"get", [&](auto& ctx) { return status(service_->GetUserDefault(ctx, 30)); }, 30,
       "unable to get user defaults for other users",
       "unable to get user defaults for users that do not have a role in this account"},
      {"save", [&](auto& ctx) { return status(service_->SaveUserDefault(ctx, forLoner)); }, 30,
       "unable to set user defaults for other users",
       "unable to set user defaults for users that do not have a role in this account"},
      {"delete", [&](auto& ctx) { return status(service_->DeleteUserDefault(ctx, 30)); }, 30,
       "unable to delete user defaults for other users",
       "unable to delete user defaults for users that do not have a role in this account"},
  };
  // Each call runs twice against user 30. Member() is user 10 without admin rights and fails on
  // "other users"; Caller() gets past that and fails because user 30 has no role in the account.
  for (const auto& c : cases) {
    auto notAdmin = c.call(Member());
    ASSERT_FALSE(notAdmin.has_value()) << c.name;
    EXPECT_EQ(notAdmin.error().Msg, c.notAdmin);
    auto noRole = c.call(Caller());
    ASSERT_FALSE(noRole.has_value()) << c.name;
    EXPECT_EQ(noRole.error().Msg, c.noRole);
    EXPECT_EQ(noRole.error().CodeName, "Forbidden");
  }
  // An admin reaches a user with a role; a user reaches its own.
  auto admin = service_->GetUserDefault(Caller(), kColleague);
  ASSERT_TRUE(admin.has_value()) << admin.error().Text();
  EXPECT_EQ(json::Write(admin->ToJSON()),
            R"({"user":"/user/11","dashboard_uuid":")" + kDash1 + R"(","dashboard_type":"custom"})");
  // Saving the default that user 11 already has must succeed and leave a single row, which the
  // delete below counts as 1.
  EXPECT_TRUE(service_->SaveUserDefault(Caller(), forColleague).has_value());
  auto own = service_->DeleteUserDefault(Member(kColleague), kColleague);
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  EXPECT_EQ(*own, 1);
}

TEST_F(PreferenceServiceTest, CurrentUserDefault) {
  // Two conversions happen on save: "/user/current" becomes the context's user, "/user/10", and
  // the braces around the UUID are dropped.
  auto saved = service_->SaveUserDefault(Member(), UserDefault{"/user/current", "{" + kDash1 + "}", "custom"});
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->User, "/user/10");
  EXPECT_EQ(saved->DashboardUUID, kDash1);
  auto bad = service_->SaveUserDefault(Member(), UserDefault{"/user/current", "x", "custom"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "invalid dashboard_user_default dashboard_uuid: x");
  EXPECT_TRUE(log_->Has("3 invalid dashboard user default value"));
  // Only user 10 has a default here. User 11 asks for its own, so the user rule passes and the
  // error comes from the missing row.
  auto missing = service_->DeleteUserDefault(Member(kColleague), kColleague);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Msg, "dashboard user default not found");
  // A user id of 0 in the context counts as no user, so the call fails before any default is
  // looked up.
  auto noUser = service_->GetUserDefault(Caller(kAccount, 0), kUser);
  ASSERT_FALSE(noUser.has_value());
  EXPECT_EQ(noUser.error().Msg, "unable to get user id from context");
}

TEST_F(PreferenceServiceTest, FavoritesOfTheThreeKinds) {
  AddCheck(kCheck1);
  std::int32_t legacy = AddLegacy(kLegacy1);
  // Each favorite fills exactly one target field, and each field takes its own form: a path, a
  // UUID (here in braces), or a legacy id as text.
  std::vector<UserFavorite> wanted = {
      {.CustomDashboard = "/custom_dashboard/" + kDash1, .User = "/user/current"},
      {.ServiceDashboardCheckUUID = "{" + kCheck1 + "}", .User = "/user/current"},
      {.Dashboard = std::to_string(legacy), .User = "/user/current"},
  };
  for (const auto& f : wanted) {
    auto saved = service_->SaveUserFavorite(Member(), f);
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    EXPECT_EQ(saved->User, "/user/10");
  }
  auto list = service_->GetUserFavorites(Member(), kUser);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  // A set makes the comparison independent of list order. The size is checked first because a set
  // would hide duplicates.
  std::set<std::string> texts;
  for (const auto& f : *list) texts.insert(json::Write(f.ToJSON()));
  // The output forms differ from the input: the check UUID loses its braces and the legacy id
  // gains the "/dashboard/" prefix. Target fields that aren't set are left out.
  EXPECT_EQ(texts, (std::set<std::string>{
                       R"({"custom_dashboard":"/custom_dashboard/)" + kDash1 + R"(","user":"/user/10"})",
                       R"({"service_dashboard_check_uuid":")" + kCheck1 + R"(","user":"/user/10"})",
                       fmt::format(R"({{"dashboard":"/dashboard/{}","user":"/user/10"}})", legacy)}));

  auto other = service_->GetUserFavorites(Member(), kColleague);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Msg, "unable to get user favorites for other users");
  // The caller passes the admin check here, so what stops the delete is that kLoner has no role in
  // the account.
  auto noRole = service_->DeleteUserFavorite(Caller(), kLoner, legacy, std::nullopt, std::nullopt);
  ASSERT_FALSE(noRole.has_value());
  EXPECT_EQ(noRole.error().Msg, "unable to delete user favorites for users that do not have a role in this account");
  auto forOther = service_->SaveUserFavorite(Member(), UserFavorite{.Dashboard = "1", .User = "/user/11"});
  ASSERT_FALSE(forOther.has_value());
  EXPECT_EQ(forOther.error().Msg, "unable to set user favorites for other users");

  // The three optional arguments are the legacy id, the custom dashboard UUID and the check UUID,
  // in that order. Only the last is given, so one of three favorites goes and two stay.
  auto removed = service_->DeleteUserFavorite(Member(), kUser, std::nullopt, std::nullopt, kCheck1);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(service_->GetUserFavorites(Member(), kUser)->size(), 2u);
}

}  // namespace
}  // namespace dravik::custom_dashboard
