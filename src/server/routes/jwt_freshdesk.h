// The help-desk sign-on routes' view of their service, one per process, and the factory that
// gives it; tests put another function in the factory's place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

class Server;
struct FreshdeskUser;

class JWTFreshdeskService {
 public:
  virtual ~JWTFreshdeskService() = default;
  virtual std::string JWTAuthURL() = 0;
  virtual std::string JWTLoginURL() = 0;
  virtual errors::Result<std::string> JWTRedirectURL(const request::Context& ctx, std::string_view state,
                                                     std::string_view nonce, const FreshdeskUser& user) = 0;
  virtual bool Ready() = 0;
};
using JWTFreshdeskServiceFactory = std::function<std::shared_ptr<JWTFreshdeskService>(Server&)>;
extern JWTFreshdeskServiceFactory getJWTFreshdeskService;

}  // namespace dravik::server
