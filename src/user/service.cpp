/*
 * Carries out the user reads and saves of the API on top of the store. Each public method checks
 * the caller's permission bit before any other work, then runs the operation and writes one debug
 * entry with its outcome. Failures reported by the store are logged at error level as well. A save
 * resolves the "_cid" to an id, applies the e-mail rule, passes on only the fields that were
 * filled in, and then reads the user back through the public read.
 */
#include <charconv>

#include <nlohmann/json.hpp>

#include "config/keys_server_routes.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "sqldb/query_request.h"
#include "user/db/user_db.h"
#include "user/user.h"

namespace dravik::user {
namespace {

// A null failure means success. The pointer refers into the caller's result, so it is used only
// during the call.
void logProcessed(logger::Logger& log, const request::Context& ctx, const errors::Error* failure,
                  const logger::Data& data) {
  log.Write(ctx, logger::LvlDebug, failure ? logger::ErrorArg(*failure) : logger::ErrorArg(), &data,
            "request processed");
}

// The user id of a "_cid": the text after the first "/user/" as a decimal number.
errors::Result<std::int32_t> idOfCID(const std::string& cid) {
  // Id 0 stands for a new user in saveUser and in the store.
  if (cid.empty()) return 0;
  std::string text = cid;
  // Only the prefix itself is cut out, so "/user/42" and plain "42" both give 42, while
  // "a/user/42" becomes "a42" and is refused below.
  if (auto at = text.find(kUserPrefix); at != std::string::npos) text.erase(at, kUserPrefix.size());
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int32_t id = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, id);
  // The whole text must be used up: "42x" stops before the end, 2147483648 overflows the 32-bit
  // id, and "/user/" leaves no digits.
  if (digits.empty() || ec != std::errc() || at != end) return std::unexpected(errors::Validation("user", "_cid", cid));
  return id;
}

}  // namespace

// The null logger stands in for an absent one, so the methods use log_ without testing it.
Service::Service(std::shared_ptr<DB> db, std::shared_ptr<cache::MemcacheClient> cache,
                 std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), cache_(std::move(cache)), log_(log ? std::move(log) : logger::NullLog()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<cache::MemcacheClient> cache) {
  // Replaced before the store is built, so that store and service share the same logger.
  if (!log) log = logger::NullLog();
  // The cache pointer is copied here because it is still needed for the service, which takes it by
  // move afterwards.
  auto store = db::NewUserDB(std::move(sql), cache, log);
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(cache), std::move(log));
}

errors::Result<Users> Service::GetUsers(const request::Context& ctx, std::string_view rawQuery) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetUsers"}, {"query", std::string(rawQuery)}};
  // The lambda brings every early return to the single log call after it.
  auto result = [&]() -> errors::Result<Users> {
    auto req = sqldb::ParseQueryRequest(rawQuery);
    if (!req) return std::unexpected(req.error());
    auto stored = db_->GetUsers(ctx, nullptr, *req);
    if (!stored) {
      log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get users");
      return std::unexpected(stored.error());
    }
    Users out;
    out.More = stored->More;
    out.List.reserve(stored->Users.size());
    std::vector<std::int32_t> ids;
    ids.reserve(stored->Users.size());
    // Contact results are matched to users by position, so ids must keep the order of
    // stored->Users.
    for (const auto& u : stored->Users) ids.push_back(u.UserID);
    auto contactsOf = db_->GetUsersContactInfo(ctx, ids);
    for (std::size_t i = 0; i < stored->Users.size() && i < contactsOf.size(); ++i) {
      const auto& contacts = contactsOf[i];
      if (!contacts) {
        log_->Write(ctx, logger::LvlError, contacts.error(), &data, "unable to get user contact information");
        // One user's failed contact read fails the whole list; no partial page is returned.
        return std::unexpected(contacts.error());
      }
      out.List.push_back(User::FromStored(stored->Users[i], *contacts));
    }
    return out;
  }();
  logProcessed(*log_, ctx, result ? nullptr : &result.error(), data);
  return result;
}

errors::Result<User> Service::GetUserByID(const request::Context& ctx, std::int32_t id) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "GetUserByID"}, {"id", id}};
  auto result = getUserByID(ctx, id, data);
  logProcessed(*log_, ctx, result ? nullptr : &result.error(), data);
  return result;
}

// Does the work of GetUserByID without the permission check, which the caller must have made
// already.
errors::Result<User> Service::getUserByID(const request::Context& ctx, std::int32_t id, const logger::Data& data) {
  auto stored = db_->GetUserByID(ctx, nullptr, id);
  if (!stored) {
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to get user");
    return std::unexpected(stored.error());
  }
  // Skips the second read once the request has ended; this appears only in the debug entry, not as
  // an error entry.
  if (auto ended = errors::Context(ctx)) return std::unexpected(*ended);
  auto contacts = db_->GetUserContactInfo(ctx, nullptr, stored->UserID);
  if (!contacts) {
    log_->Write(ctx, logger::LvlError, contacts.error(), &data, "unable to get user contact info");
    return std::unexpected(contacts.error());
  }
  return User::FromStored(*stored, *contacts);
}

errors::Result<User> Service::SaveUser(const request::Context& ctx, const User& user) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  const logger::Data data{{"procedure", "SaveUser"}, {"user", user.ToJSON()}};
  auto result = saveUser(ctx, user, data);
  logProcessed(*log_, ctx, result ? nullptr : &result.error(), data);
  return result;
}

// The e-mail address signs the user in and receives its password resets, so a caller with the
// write bit may not move it elsewhere for another user; only the user or the super user may.
errors::Status Service::checkEmailChange(const request::Context& ctx, std::int32_t id, const std::string& email) {
  // Neither case moves an existing address: a new user has none yet, and an empty text keeps the
  // stored one.
  if (id == 0 || email.empty()) return {};
  auto caller = request::ContextUserID(ctx);
  if (!caller) return std::unexpected(caller.error());
  // Tested before the store is asked, so these callers cost no extra read.
  if (*caller == id || *caller == config::SuperUserID()) return {};
  auto stored = db_->GetUserByID(ctx, nullptr, id);
  if (!stored) return std::unexpected(stored.error());
  // Lets a client send the full record back with its address unchanged. The comparison is exact,
  // so a difference in letter case counts as a change.
  if (stored->Email.value_or("") == email) return {};
  return std::unexpected(
      errors::New(errors::ErrForbidden, "only the user itself may change the user's e-mail address"));
}

errors::Result<User> Service::saveUser(const request::Context& ctx, const User& user, const logger::Data& data) {
  auto id = idOfCID(user.CID);
  if (!id) return std::unexpected(id.error());
  // Must come before the store's save, which does not apply this rule itself.
  if (auto st = checkEmailChange(ctx, *id, user.Email); !st) {
    log_->Write(ctx, logger::LvlError, st.error(), &data, "unable to save user");
    return std::unexpected(st.error());
  }
  db::User stored;
  stored.UserID = *id;
  // An empty text leaves the optional unset, and the store then keeps the stored value; a name
  // therefore cannot be cleared this way. For a new user the store writes an empty string.
  if (!user.Firstname.empty()) stored.Firstname = user.Firstname;
  if (!user.Lastname.empty()) stored.Lastname = user.Lastname;
  if (!user.Email.empty()) stored.Email = user.Email;
  std::vector<db::UserContactInfo> contacts;
  contacts.reserve(user.ContactInfo.size());
  for (const auto& [method, info] : user.ContactInfo) {
    // For a new user this id is still 0; the store's statement takes the id for the contact rows
    // from the users row it has just written. An empty list leaves existing contact rows alone,
    // while a non-empty one replaces them.
    contacts.push_back(db::UserContactInfo{.UserID = *id, .ContactMethod = method, .ContactInfo = info});
  }
  auto saved = db_->SaveUser(ctx, nullptr, stored, contacts);
  if (!saved) {
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to save user");
    return std::unexpected(saved.error());
  }
  // Uses the id from the store, since a new user gets its id only on insert. The public method
  // also checks the read permission and writes its own debug entry.
  return GetUserByID(ctx, saved->UserID);
}

}  // namespace dravik::user
