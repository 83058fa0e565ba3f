// Each user's favorite dashboards: legacy ones as the favorite flag of the user's dashboard_users
// row, custom and service ones as rows of custom_dashboard_user_favorites. A custom or service
// favorite belongs to the account of its dashboard or check.
#include <fmt/format.h>

#include "custom_dashboard/db/custom_dashboard_db.h"
#include "custom_dashboard/db/detail/store_steps.h"
#include "custom_dashboard/db/uuid_text.h"
#include "sqldb/query.h"

namespace dravik::custom_dashboard::db {
namespace {

// Lists, finds, saves and removes favorites that live in two tables, giving both the same four
// columns so that one UserFavorite can hold either. Reads join the two halves with UNION ALL;
// saves and deletes branch on whether a legacy dashboard ID is given. GetUserFavoriteByID is the
// center of the rest: a custom or service save uses it to find an existing favorite, and a delete
// uses it to confirm that the favorite belongs to the request's account. The account comes from
// the request context throughout.
constexpr std::string_view kLegacyColumns =
    "SELECT dashboard_users.dashboard_id, NULL::text, NULL::text, dashboard_users.user_id FROM dashboard_users";
// UNION ALL pairs columns by position and type, hence the typed NULL in the place of dashboard_id.
// Both joins are LEFT because a favorite names either a custom dashboard or a check; with inner
// joins, a row lacking one of the two would drop out.
constexpr std::string_view kFavoriteColumns =
    "SELECT NULL::integer, custom_dashboard_user_favorites.custom_dashboard_uuid::text, "
    "custom_dashboard_user_favorites.service_dashboard_check_uuid::text, custom_dashboard_user_favorites.user_id "
    "FROM custom_dashboard_user_favorites "
    "LEFT JOIN custom_dashboards "
    "ON custom_dashboards.custom_dashboard_uuid = custom_dashboard_user_favorites.custom_dashboard_uuid "
    "LEFT JOIN checks ON checks.check_uuid = custom_dashboard_user_favorites.service_dashboard_check_uuid";

// The side that did not join has a NULL account, which COALESCE turns into 0. For account 7, a
// favorite check of that account gives 0 = 7 or 7 = 7, so the row is kept. Both halves share $1
// and $2.
const std::string kListSQL = fmt::format(
    "{} WHERE dashboard_users.user_id = $1 AND dashboard_users.favorite = true AND dashboard_users.account_id = $2 "
    "UNION ALL {} WHERE custom_dashboard_user_favorites.user_id = $1 "
    "AND (COALESCE(custom_dashboards.account_id, 0) = $2 OR COALESCE(checks.account_id, 0) = $2)",
    kLegacyColumns, kFavoriteColumns);

// A target passed as NULL switches its branch off, since a comparison with NULL is not true. With
// just $2 set, neither the legacy half nor the custom branch can match, and the check branch
// decides alone. The IS NULL tests keep each branch to rows that hold its own kind of target.
const std::string kByIDSQL = fmt::format(
    "{} WHERE dashboard_users.dashboard_id = $4 AND dashboard_users.user_id = $3 "
    "AND dashboard_users.favorite = true AND dashboard_users.account_id = $5 "
    "UNION ALL {} WHERE ((custom_dashboard_user_favorites.custom_dashboard_uuid = $1 "
    "AND custom_dashboard_user_favorites.service_dashboard_check_uuid IS NULL) "
    "OR (custom_dashboard_user_favorites.service_dashboard_check_uuid = $2 "
    "AND custom_dashboard_user_favorites.custom_dashboard_uuid IS NULL)) "
    "AND custom_dashboard_user_favorites.user_id = $3 "
    "AND (COALESCE(custom_dashboards.account_id, 0) = $5 OR COALESCE(checks.account_id, 0) = $5) LIMIT 1",
    kLegacyColumns, kFavoriteColumns);

// Only an active dashboard of the account that the user created or that is shared; the user's row
// for it gets the flag set, made when there is none. Each statement inserts or updates in one, so
// first saves at once all end as the one row.
constexpr std::string_view kSaveLegacySQL = R"(INSERT INTO dashboard_users (dashboard_id, user_id, account_id, favorite)
SELECT dashboard_id, $2::integer, account_id, true FROM dashboards
WHERE active = true AND account_id = $3 AND dashboard_id = $1 AND (created_by = $2 OR shared = true)
LIMIT 1
ON CONFLICT (dashboard_id, user_id, account_id) DO UPDATE SET favorite = true
RETURNING dashboard_id, user_id)";

// The WHERE after the conflict columns is needed for PostgreSQL to pick a partial unique index.
// The update writes back the same user_id; its use is that RETURNING then yields the existing row,
// where DO NOTHING would yield none and the save would report a missing dashboard.
constexpr std::string_view kSaveServiceSQL =
    "INSERT INTO custom_dashboard_user_favorites (service_dashboard_check_uuid, user_id) "
    "SELECT check_uuid, $2::integer FROM checks WHERE account_id = $3 AND check_uuid = $1 LIMIT 1 "
    "ON CONFLICT (user_id, service_dashboard_check_uuid) WHERE service_dashboard_check_uuid IS NOT NULL "
    "DO UPDATE SET user_id = EXCLUDED.user_id "
    "RETURNING custom_dashboard_uuid::text, service_dashboard_check_uuid::text, user_id";
// The favorite row stores no account, so the SELECT is where the dashboard is held to account $3.
// A dashboard of another account gives no row, just like one that does not exist.
constexpr std::string_view kSaveCustomSQL =
    "INSERT INTO custom_dashboard_user_favorites (custom_dashboard_uuid, user_id) "
    "SELECT custom_dashboard_uuid, $2::integer FROM custom_dashboards "
    "WHERE account_id = $3 AND custom_dashboard_uuid = $1 LIMIT 1 "
    "ON CONFLICT (user_id, custom_dashboard_uuid) WHERE custom_dashboard_uuid IS NOT NULL "
    "DO UPDATE SET user_id = EXCLUDED.user_id "
    "RETURNING custom_dashboard_uuid::text, service_dashboard_check_uuid::text, user_id";

// The row stays and only its flag is cleared. A row whose flag is already false still counts as
// changed, so a count of zero means that there is no row for this dashboard, user and account.
constexpr std::string_view kDeleteLegacySQL =
    "UPDATE dashboard_users SET favorite = false WHERE dashboard_id = $1 AND user_id = $2 AND account_id = $3";
// As in kByIDSQL, a NULL target switches off its side of the OR.
constexpr std::string_view kDeleteSQL =
    "DELETE FROM custom_dashboard_user_favorites WHERE ((custom_dashboard_uuid = $1 "
    "AND service_dashboard_check_uuid IS NULL) OR (service_dashboard_check_uuid = $2 "
    "AND custom_dashboard_uuid IS NULL)) AND user_id = $3";

// Reads by position in the order both column lists share: legacy ID, custom UUID, check UUID,
// user. The three targets are optionals because two of them come back NULL in a row.
errors::Status scanFavorite(sqldb::SQLRows& row, UserFavorite& f) {
  return row.Scan(&f.DashboardID, &f.CustomDashboardUUID, &f.ServiceDashboardCheckUUID, &f.UserID);
}

// A UUID target as the statements take it: canonical, or NULL (which matches nothing) when absent
// or no UUID.
sqldb::Param uuidParam(const std::optional<std::string>& text) {
  if (!text) return sqldb::Null{};
  auto uuid = CanonicalUUID(*text);
  if (!uuid) return sqldb::Null{};
  return *uuid;
}

std::string_view missingTarget(bool service) {
  return service ? "specified service dashboard does not exist" : "specified custom dashboard does not exist";
}

}  // namespace

// Both kinds of favorites come from one query and share its page. The statement itself names no
// order between them.
errors::Result<std::vector<UserFavorite>> CustomDashboardDB::GetUserFavorites(const request::Context& ctx,
                                                                              sqldb::SQLTX* tx, std::int32_t userID) {
  auto account = detail::RequestAccountNew(ctx);
  if (!account) return std::unexpected(account.error());
  // No list parameters: the builder's default page (21 rows) applies.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Base = kListSQL,
                 .Params = {std::int64_t{userID}, std::int64_t{*account}}, .Count = 2};
  return detail::ReadAllRows<UserFavorite>(ctx, q,
                                           {"unable to query dashboard user favorites data",
                                            "unable to scan dashboard user favorite row",
                                            "unable to retrieve dashboard user favorites data"},
                                           scanFavorite);
}

// Finds one favorite by whichever target is given. A UUID text that does not parse becomes NULL
// and so ends as "not found", not as a validation error.
errors::Result<UserFavorite> CustomDashboardDB::GetUserFavoriteByID(
    const request::Context& ctx, sqldb::SQLTX* tx, std::optional<std::int32_t> dashboardID,
    const std::optional<std::string>& customDashboardUUID, const std::optional<std::string>& checkUUID,
    std::int32_t userID) {
  auto account = detail::RequestAccountNew(ctx);
  if (!account) return std::unexpected(account.error());
  // The order here is that of the placeholders, not of the arguments: custom UUID, check UUID,
  // user, legacy ID, account.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = kByIDSQL,
                 .Params = {uuidParam(customDashboardUUID), uuidParam(checkUUID), std::int64_t{userID},
                            sqldb::ToParam(dashboardID), std::int64_t{*account}},
                 .Count = 5};
  UserFavorite f;
  // SaveUserFavorite looks for the "not found" text below to decide whether to insert, so the two
  // must change together.
  auto st = detail::ReadRow(ctx, q,
                            {"invalid dashboard user favorite ID search query",
                             "unable to scan dashboard user favorite by ID row", "dashboard user favorite not found"},
                            &f.DashboardID, &f.CustomDashboardUUID, &f.ServiceDashboardCheckUUID, &f.UserID);
  if (!st) return std::unexpected(st.error());
  return f;
}

// A legacy favorite is saved by one statement that inserts or updates. A custom or service
// favorite is looked up first and written only when the lookup finds none, so saving it again
// normally returns the stored row without a write.
errors::Result<UserFavorite> CustomDashboardDB::SaveUserFavorite(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 const UserFavorite& f) {
  auto account = detail::RequestAccountNew(ctx);
  if (!account) return std::unexpected(account.error());
  if (auto st = f.Validate(); !st) return std::unexpected(st.error());

  // Validate has let through exactly one target, so with a legacy ID set the two UUIDs are absent
  // and this branch can finish the save.
  if (f.DashboardID) {
    sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kSaveLegacySQL),
                   .Params = {std::int64_t{*f.DashboardID}, std::int64_t{f.UserID}, std::int64_t{*account}},
                   .Count = 3};
    UserFavorite saved;
    // The statement returns just the ID and the user, both set, so a plain integer receives the ID
    // before it goes into the optional field.
    std::int32_t dashboard = 0;
    auto st = detail::ReadRow(ctx, q,
                              {"invalid save legacy dashboard user favorite query",
                               "unable to scan legacy dashboard user favorite save result",
                               "specified dashboard does not exist"},
                              &dashboard, &saved.UserID);
    if (!st) return std::unexpected(st.error());
    saved.DashboardID = dashboard;
    return saved;
  }

  auto found = GetUserFavoriteByID(ctx, tx, std::nullopt, f.CustomDashboardUUID, f.ServiceDashboardCheckUUID, f.UserID);
  if (found) return found;
  // Only the absence of the favorite leads on to the insert. Any other failure is returned, as it
  // says nothing about whether the row exists.
  if (!errors::ErrorHas(&found.error(), "dashboard user favorite not found")) return std::unexpected(found.error());

  // Given the one-target rule, false here means that the custom dashboard UUID is the one set.
  const bool service = f.ServiceDashboardCheckUUID.has_value();
  // Both statements take the target, user and account in the same places, so only the choice of
  // target differs.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(service ? kSaveServiceSQL : kSaveCustomSQL),
                 .Params = {uuidParam(service ? f.ServiceDashboardCheckUUID : f.CustomDashboardUUID),
                            std::int64_t{f.UserID}, std::int64_t{*account}},
                 .Count = 3};
  auto row = q.QueryRow(ctx);
  if (!row) {
    return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid save dashboard user favorite query"));
  }
  if (auto st = detail::Live(ctx); !st) return std::unexpected(st.error());
  UserFavorite saved;
  if (auto st = (*row)->Scan(&saved.CustomDashboardUUID, &saved.ServiceDashboardCheckUUID, &saved.UserID); !st) {
    // No row means that the dashboard or check is missing from the account. A row that another
    // save inserted since the lookup takes the conflict update and is returned, so it does not end
    // here.
    if (sqldb::IsNoRows(st.error())) {
      return std::unexpected(errors::New(errors::ErrNotFound, std::string(missingTarget(service))));
    }
    // The target was just selected from its own table, while the user ID comes straight from the
    // caller; a broken foreign key is therefore reported as a missing user.
    if (errors::ErrorHas(&st.error(), "violates foreign key constraint")) {
      return std::unexpected(errors::New(errors::ErrNotFound, "specified user does not exist"));
    }
    return std::unexpected(
        errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan custom dashboard user favorite save result"));
  }
  return saved;
}

// Removes a favorite and returns the number of rows changed. A target that is not a favorite of
// the user in this account ends at the lookup, before any write.
errors::Result<std::int64_t> CustomDashboardDB::DeleteUserFavorite(
    const request::Context& ctx, sqldb::SQLTX* tx, std::optional<std::int32_t> dashboardID,
    const std::optional<std::string>& customDashboardUUID, const std::optional<std::string>& checkUUID,
    std::int32_t userID) {
  // The lookup is the account check: the delete statement of custom and service favorites has none.
  if (auto found = GetUserFavoriteByID(ctx, tx, dashboardID, customDashboardUUID, checkUUID, userID); !found) {
    return std::unexpected(found.error());
  }
  // The legacy ID alone decides the branch; UUIDs passed with it play no part in the update.
  if (dashboardID) {
    auto account = detail::RequestAccountNew(ctx);
    if (!account) return std::unexpected(account.error());
    sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kDeleteLegacySQL),
                   .Params = {std::int64_t{*dashboardID}, std::int64_t{userID}, std::int64_t{*account}}, .Count = 3};
    auto count = detail::ChangedRows(ctx, q.Exec(ctx), "invalid legacy dashboard user favorite delete query",
                                     "unable to get legacy dashboard user favorite delete count");
    // A count of zero after a successful lookup means that the row has gone since. An error in
    // count skips the test and is passed on by the return.
    if (count && *count == 0) {
      return std::unexpected(errors::New(errors::ErrNotFound, "specified dashboard does not exist"));
    }
    return count;
  }
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kDeleteSQL),
                 .Params = {uuidParam(customDashboardUUID), uuidParam(checkUUID), std::int64_t{userID}}, .Count = 3};
  auto count = detail::ChangedRows(ctx, q.Exec(ctx), "invalid custom dashboard user favorite delete query",
                                   "unable to get custom dashboard user favorite delete count");
  // The message names the service dashboard whenever a check UUID was given, otherwise the custom
  // one.
  if (count && *count == 0) {
    return std::unexpected(errors::New(errors::ErrNotFound, std::string(missingTarget(checkUUID.has_value()))));
  }
  return count;
}

}  // namespace dravik::custom_dashboard::db
