// Service operations on each user's default and favorite dashboards, and the rule of whose a
// caller may touch: its own, or, with the admin bit, those of a user with a role in the account.
#include <nlohmann/json.hpp>

#include "custom_dashboard/detail/service_steps.h"
#include "custom_dashboard/service.h"
#include "logger/log.h"
#include "request/accessors.h"

namespace dravik::custom_dashboard {
namespace {


// Reads, saves and deletes a user's default dashboard and favorites, once it is settled that the
// caller may act for that user. Each operation tests its read or write permission, finds the
// caller from the context, passes checkUser and only then touches the stored preferences. Saves
// first turn the current-user placeholder into the caller's own path and convert the record, since
// the check needs the numeric user id that conversion yields. Outcomes after the permission test
// go through detail::LogProcessed.
errors::Result<std::int32_t> callerUser(const request::Context& ctx) {
  auto user = request::ContextUserID(ctx);
  if (!user) return std::unexpected(errors::New(errors::ErrForbidden, "unable to get user id from context"));
  return *user;
}

// A context without an account becomes a forbidden error, which the operations can hand on
// unchanged.
errors::Result<std::int32_t> callerAccount(const request::Context& ctx) {
  auto account = request::ContextAccountID(ctx);
  if (!account) return std::unexpected(errors::New(errors::ErrForbidden, "unable to get account id from context"));
  return *account;
}

// The returned view points either into user or into storage, so both must outlive it. Text other
// than the placeholder comes back untouched. With no known caller the placeholder also stays, and
// the save operations then return the caller's error before they convert the record.
std::string_view currentReplaced(std::string_view user, const errors::Result<std::int32_t>& caller,
                                 std::string& storage) {
  if (user != kCurrentUser || !caller) return user;
  // For caller 42 the placeholder becomes "/user/42".
  storage = fmt::format("/user/{}", *caller);
  return storage;
}

// An unset value is logged as JSON null, while an empty string stays a string, so the two can be
// told apart in the log.
json::Value nullableText(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

// Decides whether caller may act on target's preferences, from the cheapest test to the dearest:
// same user, admin permission, then a role lookup in the store. The read or write permission is
// not tested here, so the operation must have done that already. The messages give each operation
// its own wording for the two refusals.
errors::Status Service::checkUser(const request::Context& ctx, std::int32_t target, std::int32_t caller,
                                  std::optional<std::int32_t> account, const UserRule& messages,
                                  const logger::Data& data) {
  // A user acting on its own preferences, say target 7 and caller 7, needs neither the admin
  // permission nor an account here.
  if (target == caller) return {};
  // The permission error is replaced by the operation's own message, so the caller learns which
  // action on other users was refused.
  if (!request::ContextHasPermissions(ctx, request::PermAdmin)) {
    return std::unexpected(errors::New(errors::ErrForbidden, std::string(messages.notAdmin)));
  }
  // The account is looked up only now, when the role test needs it. Operations that pass nullopt
  // therefore work for a user's own data even if the context holds no account.
  if (!account) {
    auto own = callerAccount(ctx);
    if (!own) return std::unexpected(own.error());
    account = *own;
  }
  // A failed lookup and a negative answer are kept apart: the first is logged and returned as the
  // store's error, the second is a plain refusal. Neither lets the operation go on.
  auto role = db_->UserHasAccountRole(ctx, nullptr, target, *account);
  if (!role) {
    log_->Write(ctx, logger::LvlError, role.error(), &data, "unable to check if user has account role");
    return std::unexpected(role.error());
  }
  if (!*role) return std::unexpected(errors::New(errors::ErrForbidden, std::string(messages.noRole)));
  return {};
}

errors::Result<UserDefault> Service::GetUserDefault(const request::Context& ctx, std::int32_t userID) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetUserDefault"}, {"user_id", userID}};
  auto result = [&]() -> errors::Result<UserDefault> {
    auto caller = callerUser(ctx);
    if (!caller) return std::unexpected(caller.error());
    // Read before checkUser, so a context without an account is refused here even when users ask
    // for their own default.
    auto account = callerAccount(ctx);
    if (!account) return std::unexpected(account.error());
    const UserRule rule{"unable to get user defaults for other users",
                        "unable to get user defaults for users that do not have a role in this account"};
    if (auto st = checkUser(ctx, userID, *caller, *account, rule, data); !st) return std::unexpected(st.error());
    auto stored = db_->GetUserDefault(ctx, nullptr, userID);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get user default");
      return std::unexpected(stored.error());
    }
    return userDefaultFromDB(*stored);
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<UserDefault> Service::SaveUserDefault(const request::Context& ctx, const UserDefault& userDefault) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  // Resolved outside the lambda because the log data below should show the real user in place of
  // the placeholder. A failure is held back until the lambda, so that it too reaches LogProcessed.
  auto caller = callerUser(ctx);
  UserDefault record = userDefault;
  std::string storage;
  // The view may point into storage, so it is copied into a string that record owns. The request
  // itself is const and stays as it came.
  record.User = std::string(currentReplaced(userDefault.User, caller, storage));
  const logger::Data data{{"procedure", "SaveUserDefault"}, {"req", record.ToJSON()}};
  auto result = [&]() -> errors::Result<UserDefault> {
    if (!caller) return std::unexpected(caller.error());
    auto account = callerAccount(ctx);
    if (!account) return std::unexpected(account.error());
    auto converted = userDefaultToDB(record, *account);
    if (!converted) {
      log_->Write(ctx, logger::LvlWarn, converted.error(), &data, "invalid dashboard user default value");
      return std::unexpected(converted.error());
    }
    const UserRule rule{"unable to set user defaults for other users",
                        "unable to set user defaults for users that do not have a role in this account"};
    // This must follow the conversion, which supplies the numeric UserID, and precede the write,
    // so a refused caller changes nothing.
    if (auto st = checkUser(ctx, converted->UserID, *caller, *account, rule, data); !st) {
      return std::unexpected(st.error());
    }
    auto saved = db_->SaveUserDefault(ctx, nullptr, *converted);
    if (!saved) {
      log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save user default");
      return std::unexpected(saved.error());
    }
    // Built from what the store returned, not from the request, so the answer shows the record as
    // the store gave it back.
    return userDefaultFromDB(*saved);
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<std::int64_t> Service::DeleteUserDefault(const request::Context& ctx, std::int32_t userID) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "DeleteUserDefault"}, {"user_id", userID}};
  auto result = [&]() -> errors::Result<std::int64_t> {
    auto caller = callerUser(ctx);
    if (!caller) return std::unexpected(caller.error());
    auto account = callerAccount(ctx);
    if (!account) return std::unexpected(account.error());
    const UserRule rule{"unable to delete user defaults for other users",
                        "unable to delete user defaults for users that do not have a role in this account"};
    // The check comes before the delete, so an admin can remove another user's default only if
    // that user has a role in the caller's account.
    if (auto st = checkUser(ctx, userID, *caller, *account, rule, data); !st) return std::unexpected(st.error());
    auto count = db_->DeleteUserDefault(ctx, nullptr, userID);
    if (!count) {
      log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete dashboard user default");
      return std::unexpected(count.error());
    }
    return *count;
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<std::vector<UserFavorite>> Service::GetUserFavorites(const request::Context& ctx,
                                                                    std::int32_t userID) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetUserFavorites"}, {"user_id", userID}};
  auto result = [&]() -> errors::Result<std::vector<UserFavorite>> {
    auto caller = callerUser(ctx);
    if (!caller) return std::unexpected(caller.error());
    const UserRule rule{"unable to get user favorites for other users",
                        "unable to get user favorites for users that do not have a role in this account"};
    // With nullopt, checkUser fetches the account only for another user's favorites; reading one's
    // own needs just a user id in the context.
    if (auto st = checkUser(ctx, userID, *caller, std::nullopt, rule, data); !st) return std::unexpected(st.error());
    auto stored = db_->GetUserFavorites(ctx, nullptr, userID);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get user favorites");
      return std::unexpected(stored.error());
    }
    // A user without favorites gets an empty vector and not an error.
    std::vector<UserFavorite> out;
    out.reserve(stored->size());
    for (const auto& f : *stored) out.push_back(userFavoriteFromDB(f));
    return out;
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

errors::Result<UserFavorite> Service::SaveUserFavorite(const request::Context& ctx, const UserFavorite& favorite) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  auto caller = callerUser(ctx);
  UserFavorite record = favorite;
  std::string storage;
  // The same replacement as for defaults, done before the log data is built so that the entry
  // names the caller's path.
  record.User = std::string(currentReplaced(favorite.User, caller, storage));
  const logger::Data data{{"procedure", "SaveUserFavorite"}, {"req", record.ToJSON()}};
  auto result = [&]() -> errors::Result<UserFavorite> {
    if (!caller) return std::unexpected(caller.error());
    // The conversion does not use the account; it is there for the role test in checkUser. Reading
    // it up front means that saving one's own favorite also needs an account in the context.
    auto account = callerAccount(ctx);
    if (!account) return std::unexpected(account.error());
    auto converted = userFavoriteToDB(record);
    if (!converted) {
      log_->Write(ctx, logger::LvlWarn, converted.error(), &data, "invalid user favorite value");
      return std::unexpected(converted.error());
    }
    const UserRule rule{"unable to set user favorites for other users",
                        "unable to set user favorites for users that do not have a role in this account"};
    if (auto st = checkUser(ctx, converted->UserID, *caller, *account, rule, data); !st) {
      return std::unexpected(st.error());
    }
    auto saved = db_->SaveUserFavorite(ctx, nullptr, *converted);
    if (!saved) {
      log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save user favorite");
      return std::unexpected(saved.error());
    }
    return userFavoriteFromDB(*saved);
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

// The three optional ids go to the store just as they came, unset ones included, and together with
// userID they tell it what to delete.
errors::Result<std::int64_t> Service::DeleteUserFavorite(const request::Context& ctx, std::int32_t userID,
                                                         std::optional<std::int32_t> dashboardID,
                                                         const std::optional<std::string>& customDashboardUUID,
                                                         const std::optional<std::string>& checkUUID) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  // Unset ids are logged as null instead of being left out. With dashboardID 5 alone, the entry
  // holds 5 and two nulls, which shows exactly what the delete was asked for.
  const logger::Data data{{"procedure", "DeleteUserFavorite"},
                          {"user_id", userID},
                          {"dashboard_id", dashboardID ? json::Value(*dashboardID) : json::Value()},
                          {"custom_dashboard_uuid", nullableText(customDashboardUUID)},
                          {"service_dashboard_check_uuid", nullableText(checkUUID)}};
  auto result = [&]() -> errors::Result<std::int64_t> {
    auto caller = callerUser(ctx);
    if (!caller) return std::unexpected(caller.error());
    const UserRule rule{"unable to delete user favorites for other users",
                        "unable to delete user favorites for users that do not have a role in this account"};
    if (auto st = checkUser(ctx, userID, *caller, std::nullopt, rule, data); !st) return std::unexpected(st.error());
    auto count = db_->DeleteUserFavorite(ctx, nullptr, dashboardID, customDashboardUUID, checkUUID, userID);
    if (!count) {
      log_->Write(ctx, logger::LvlError, count.error(), &data, "unable to delete user favorite");
      return std::unexpected(count.error());
    }
    // The store's count is passed on as it is, so a delete that matched nothing is reported as
    // zero and not as a failure.
    return *count;
  }();
  detail::LogProcessed(*log_, ctx, result, data);
  return result;
}

}  // namespace dravik::custom_dashboard
