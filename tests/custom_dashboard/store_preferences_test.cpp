// The store's statements for user defaults, favorites and account roles against PostgreSQL.
#include "fixture.h"

namespace dravik::custom_dashboard {
namespace {

using namespace testing_cd;

class PreferenceStoreTest : public CustomDashboardTest {
 protected:
  // The account is part of the record and separate from the caller's context, which lets a test
  // save a default for an account other than the caller's.
  db::UserDefault Default(const std::string& uuid, const std::string& type, std::int32_t user = kUser,
                          std::int32_t account = kAccount) {
    return db::UserDefault{.UserID = user, .AccountID = account, .DashboardUUID = uuid, .DashboardType = type};
  }
  // Reads the row by SQL instead of through the store, so a save is checked by what reached the
  // table. The UUID and type come back as one string, such as "<uuid> custom".
  std::string StoredDefault(std::int32_t user = kUser) const {
    return Side(fmt::format("SELECT dashboard_uuid::text || ' ' || dashboard_type FROM dashboard_user_defaults "
                            "WHERE user_id = {}",
                            user));
  }
};

TEST_F(PreferenceStoreTest, DefaultIsReplacedInOneStatement) {
  // One dashboard of each kind exists in the account; kDash2 belongs to another account and serves
  // the refusal below.
  AddDashboard(kDash1);
  AddDashboard(kDash2, kOther);
  AddCheck(kCheck1);
  AddLegacy(kLegacy1, kAccount, false);  // inactive legacy dashboards still count

  auto custom = store_->SaveUserDefault(Caller(), nullptr, Default("{" + kDash1 + "}", "custom"));
  ASSERT_TRUE(custom.has_value()) << custom.error().Text();
  EXPECT_EQ(custom->DashboardUUID, kDash1);
  EXPECT_EQ(StoredDefault(), kDash1 + " custom");

  auto legacy = store_->SaveUserDefault(Caller(), nullptr, Default(kLegacy1, "legacy"));
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Text();
  EXPECT_EQ(StoredDefault(), kLegacy1 + " legacy");
  auto service = store_->SaveUserDefault(Caller(), nullptr, Default(kCheck1, "service"));
  ASSERT_TRUE(service.has_value()) << service.error().Text();
  // Three saves of three kinds leave one row for the user: each save replaces the previous default
  // and doesn't add to it.
  EXPECT_EQ(Count("dashboard_user_defaults"), "1");

  // A dashboard of another account, or none, is not found, and the default stays.
  for (const auto& [uuid, type] : {std::pair{kDash2, "custom"}, std::pair{kDash1, "legacy"}}) {
    auto refused = store_->SaveUserDefault(Caller(), nullptr, Default(uuid, type));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Msg, "dashboard not found");
    EXPECT_EQ(StoredDefault(), kCheck1 + " service");
  }

  // The foreign keys name the missing user or account.
  Exec("INSERT INTO custom_dashboards (custom_dashboard_uuid, account_id, title) VALUES ('" + kDash2.substr(0, 35) +
       "9', 99, 't')");
  // The dashboard is valid for the account, so user 999 is the only thing wrong.
  auto noUser = store_->SaveUserDefault(Caller(), nullptr, Default(kDash1, "custom", 999));
  ASSERT_FALSE(noUser.has_value());
  EXPECT_EQ(noUser.error().Msg, "user not found");
  // The account used is the record's 99 and not the caller's own; otherwise this dashboard
  // wouldn't be found and the error would be a different one.
  auto noAccount = store_->SaveUserDefault(Caller(), nullptr, Default(kDash2.substr(0, 35) + "9", "custom", kUser, 99));
  ASSERT_FALSE(noAccount.has_value());
  EXPECT_EQ(noAccount.error().Msg, "account not found");

  auto read = store_->GetUserDefault(Caller(), nullptr, kUser);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  // The last successful save was the service one, and none of the four refused saves has changed
  // it.
  EXPECT_EQ(read->DashboardType, "service");
  auto deleted = store_->DeleteUserDefault(Caller(), nullptr, kUser);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  EXPECT_EQ(*deleted, 1);
  auto again = store_->DeleteUserDefault(Caller(), nullptr, kUser);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Msg, "dashboard user default not found");
}

TEST_F(PreferenceStoreTest, FavoritesOfTheThreeKinds) {
  AddDashboard(kDash1);
  AddCheck(kCheck1);
  std::int32_t legacy = AddLegacy(kLegacy1);
  auto ctx = Caller();

  // Custom and service favorites are keyed by UUID, legacy ones by the numeric id that AddLegacy
  // returns.
  db::UserFavorite custom{.CustomDashboardUUID = kDash1, .UserID = kUser};
  db::UserFavorite service{.ServiceDashboardCheckUUID = kCheck1, .UserID = kUser};
  db::UserFavorite old{.DashboardID = legacy, .UserID = kUser};
  for (const auto* f : {&custom, &service, &old}) {
    auto saved = store_->SaveUserFavorite(ctx, nullptr, *f);
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    // A second save gives the favorite back and writes nothing.
    auto twice = store_->SaveUserFavorite(ctx, nullptr, *f);
    ASSERT_TRUE(twice.has_value()) << twice.error().Text();
  }
  // The kinds live in two tables: custom and service favorites share one, and legacy favorites are
  // flags in dashboard_users. Six saves therefore give two rows and one row.
  EXPECT_EQ(Count("custom_dashboard_user_favorites"), "2");
  EXPECT_EQ(Count("dashboard_users"), "1");
  auto list = store_->GetUserFavorites(ctx, nullptr, kUser);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->size(), 3u);
  // Same user, different account: the list follows the account in the context, and having no
  // favorites there is an empty success, not an error.
  auto foreign = store_->GetUserFavorites(Caller(kOther, kUser), nullptr, kUser);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_TRUE(foreign->empty());

  // A legacy delete clears the flag and keeps the row; a later save sets it again.
  auto cleared = store_->DeleteUserFavorite(ctx, nullptr, legacy, std::nullopt, std::nullopt, kUser);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Text();
  EXPECT_EQ(Side("SELECT favorite FROM dashboard_users"), "f");
  EXPECT_EQ(store_->GetUserFavorites(ctx, nullptr, kUser)->size(), 2u);
  ASSERT_TRUE(store_->SaveUserFavorite(ctx, nullptr, old).has_value());
  EXPECT_EQ(Side("SELECT favorite FROM dashboard_users"), "t");
  // Still one row, so the second save switched the existing flag back on and didn't insert another
  // row.
  EXPECT_EQ(Count("dashboard_users"), "1");

  // The delete accepts the braced form of the id, as the saves do.
  auto removed = store_->DeleteUserFavorite(ctx, nullptr, std::nullopt, "{" + kDash1 + "}", std::nullopt, kUser);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(*removed, 1);
  auto missing = store_->DeleteUserFavorite(ctx, nullptr, std::nullopt, kDash1, std::nullopt, kUser);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Msg, "dashboard user favorite not found");
  // Through another account the service favorite is not there.
  auto otherAccount = store_->DeleteUserFavorite(Caller(kOther, kUser), nullptr, std::nullopt, std::nullopt, kCheck1, kUser);
  ASSERT_FALSE(otherAccount.has_value());
  EXPECT_EQ(otherAccount.error().Msg, "dashboard user favorite not found");
}

TEST_F(PreferenceStoreTest, FavoriteTargetsMustBeTheAccounts) {
  // Each legacy dashboard is off in one respect: inactive, in another account, or the colleague's
  // and unshared. The fourth is also the colleague's but shared, and that alone makes it
  // acceptable.
  std::int32_t inactive = AddLegacy("4a1b2c3d-0000-4000-8000-000000000002", kAccount, false);
  std::int32_t foreign = AddLegacy("4a1b2c3d-0000-4000-8000-000000000003", kOther);
  std::int32_t unshared = AddLegacy("4a1b2c3d-0000-4000-8000-000000000004", kAccount, true, kColleague);
  std::int32_t shared = AddLegacy("4a1b2c3d-0000-4000-8000-000000000005", kAccount, true, kColleague, true);
  for (std::int32_t id : {inactive, foreign, unshared}) {
    auto refused = store_->SaveUserFavorite(Caller(), nullptr, db::UserFavorite{.DashboardID = id, .UserID = kUser});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Msg, "specified dashboard does not exist");
  }
  EXPECT_TRUE(store_->SaveUserFavorite(Caller(), nullptr, db::UserFavorite{.DashboardID = shared, .UserID = kUser}));

  AddDashboard(kDash2, kOther);
  auto custom = store_->SaveUserFavorite(Caller(), nullptr, db::UserFavorite{.CustomDashboardUUID = kDash2, .UserID = kUser});
  ASSERT_FALSE(custom.has_value());
  EXPECT_EQ(custom.error().Msg, "specified custom dashboard does not exist");
  // This test never adds kCheck1, so the check doesn't exist at all, while the custom dashboard
  // above exists in the wrong account.
  auto check = store_->SaveUserFavorite(Caller(), nullptr,
                                        db::UserFavorite{.ServiceDashboardCheckUUID = kCheck1, .UserID = kUser});
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().Msg, "specified service dashboard does not exist");
  // The dashboard must exist first, or the save would fail on the target before the unknown user
  // came into play.
  AddDashboard(kDash1);
  auto noUser = store_->SaveUserFavorite(Caller(), nullptr, db::UserFavorite{.CustomDashboardUUID = kDash1, .UserID = 999});
  ASSERT_FALSE(noUser.has_value());
  EXPECT_EQ(noUser.error().Msg, "specified user does not exist");
}

TEST_F(PreferenceStoreTest, FavoriteListStopsAt21) {
  // All 50 inserts go out as one batch. The index is padded to two digits to keep the UUID at full
  // length: i = 7 gives an id ending in 000000000107.
  std::string sql;
  for (int i = 0; i < 25; ++i) {
    sql += fmt::format(
        "INSERT INTO custom_dashboards (custom_dashboard_uuid, account_id, title) VALUES "
        "('5a1b2c3d-0000-4000-8000-0000000001{0:02}', 1, 't');"
        "INSERT INTO custom_dashboard_user_favorites (custom_dashboard_uuid, user_id) VALUES "
        "('5a1b2c3d-0000-4000-8000-0000000001{0:02}', 10);",
        i);
  }
  Exec(sql);
  auto list = store_->GetUserFavorites(Caller(), nullptr, kUser);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // Of the 25 stored favorites 21 come back; the rest are dropped without an error.
  EXPECT_EQ(list->size(), 21u);
}

TEST_F(PreferenceStoreTest, AccountRoles) {
  // A user without a role in the account gives false, not an error. The service's role refusals
  // depend on telling these cases apart.
  EXPECT_EQ(store_->UserHasAccountRole(Caller(), nullptr, kColleague, kAccount), true);
  EXPECT_EQ(store_->UserHasAccountRole(Caller(), nullptr, kOtherUser, kAccount), false);
  EXPECT_EQ(store_->UserHasAccountRole(Caller(), nullptr, kLoner, kAccount), false);
}

}  // namespace
}  // namespace dravik::custom_dashboard
