// The account routes' view of their service, and the factory that builds one for each request;
// tests put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "account/account.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::data {
// A declaration is enough while the type is only named in a return type; code that calls
// GetSampleRate or implements it needs the full definition.
struct DF4Result;
}

namespace dravik::server {

class Server;

class AccountService {
 public:
  virtual ~AccountService() = default;
  virtual errors::Result<account::Account> CreateAccount(const request::Context& ctx, const account::Account& v) = 0;
  virtual errors::Status DeleteAccount(const request::Context& ctx, std::int32_t accountID) = 0;
  virtual errors::Result<account::Account> GetAccountByID(const request::Context& ctx, std::int32_t accountID) = 0;
  // An empty optional is a success without a result, distinct from an error. The query string
  // arrives as the client sent it, not yet split into parameters.
  virtual errors::Result<std::optional<data::DF4Result>> GetSampleRate(const request::Context& ctx,
                                                                          std::string_view rawQuery) = 0;
  virtual errors::Result<bool> IsAccountHost(const request::Context& ctx, std::int32_t accountID,
                                             std::string_view host) = 0;
  virtual errors::Result<account::Account> SaveAccount(const request::Context& ctx, const account::Account& v) = 0;
};
using AccountServiceFactory = std::function<std::shared_ptr<AccountService>(Server&)>;
// May return null when no service can be built. It is a plain global read while requests are
// served, so replace it only when none are running.
extern AccountServiceFactory getAccountService;

}  // namespace dravik::server
