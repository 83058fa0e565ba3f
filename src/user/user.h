// The user resource of the public API: the API record of a user, and the service that checks the
// caller's permission bits, converts between the API record and the stored record, and logs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/sqldb.h"
#include "user/db/contact_info.h"
#include "user/db/user_record.h"
#include "user/db/store.h"

namespace dravik::user {

// The user as the API shows it. Every key is always written; "contact_info" is an object even
// without contact rows, and its keys come sorted.
struct User {
  std::string CID{};                                // "_cid", "/user/<id>"
  std::map<std::string, std::string> ContactInfo{};  // "contact_info", method to contact
  std::string Email{};                              // "email"
  std::string Firstname{};                          // "firstname"
  std::string Lastname{};                           // "lastname"

  json::Value ToJSON() const;
  // Keys the record does not name are ignored, and null leaves a field empty. A field of the
  // wrong type fails with the decoder's message (not an error record).
  static std::expected<User, std::string> FromJSON(const json::Value& value);
  // The API record of a stored user and its contact rows; a later row with the same method
  // replaces an earlier one.
  static User FromStored(const db::User& stored, const std::vector<db::UserContactInfo>& contacts);
};

struct Users {
  std::vector<User> List{};
  bool More = false;
};

inline constexpr std::string_view kUserPrefix = "/user/";

class Service {
 public:
  // Use NewService.
  Service(std::shared_ptr<DB> db, std::shared_ptr<cache::MemcacheClient> cache, std::shared_ptr<logger::Logger> log);

  // One user the caller may see.
  errors::Result<User> GetUserByID(const request::Context& ctx, std::int32_t id);
  // The users the caller may see for the raw URL query of a list request, and whether more follow.
  errors::Result<Users> GetUsers(const request::Context& ctx, std::string_view rawQuery);
  // Saves the names, e-mail and contact methods of the user named by "_cid" (a new user when it
  // is empty) and gives the user as read back. Empty texts keep the stored values. Only the user
  // itself or the super user may change a user's e-mail address.
  errors::Result<User> SaveUser(const request::Context& ctx, const User& user);

 private:
  errors::Result<User> getUserByID(const request::Context& ctx, std::int32_t id, const logger::Data& data);
  errors::Result<User> saveUser(const request::Context& ctx, const User& user, const logger::Data& data);
  errors::Status checkEmailChange(const request::Context& ctx, std::int32_t id, const std::string& email);

  std::shared_ptr<DB> db_;
  std::shared_ptr<cache::MemcacheClient> cache_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle; an absent logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<cache::MemcacheClient> cache);

}  // namespace dravik::user
