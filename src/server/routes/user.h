// The user routes' view of their service, and the factory that builds one for each request; tests
// put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"
#include "user/user.h"

namespace dravik::server {

class Server;

class UserService {
 public:
  virtual ~UserService() = default;
  virtual errors::Result<user::User> GetUserByID(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<user::Users> GetUsers(const request::Context& ctx, std::string_view rawQuery) = 0;
  virtual errors::Result<user::User> SaveUser(const request::Context& ctx, const user::User& u) = 0;
};
using UserServiceFactory = std::function<std::shared_ptr<UserService>(Server&)>;
extern UserServiceFactory getUserService;

}  // namespace dravik::server
