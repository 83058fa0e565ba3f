// API tokens with their application names, super logins and signed names.
#include <vector>

#include "auth/db/uuid_text.h"
#include "auth/service.h"
#include "auth/sign/sign.h"
#include "config/keys_auth.h"
#include "logger/logger.h"
#include "request/accessors.h"
#include "toolkit/split.h"

namespace dravik::auth {

namespace {

constexpr std::string_view kNoApplication = "no application";
constexpr std::string_view kSignedPrefix = "qorvanta:";

}  // namespace

// The joined fields are the HMAC key and the salt is the message; swapping them would change the
// signatures. The signature is bound to one token, account, user and name, so it cannot be moved
// to another of them.
errors::Result<std::string> SignApplicationName(std::int32_t tokenID, std::string_view token, std::int32_t accountID,
                                                std::int32_t userID, std::string_view name, std::string_view salt) {
  std::string key = fmt::format("{}:{}:{}:{}:{}:{}", tokenID, token, accountID, userID, kSignedNameWord, name);
  auto mac = sign::HMACSHA256(key, salt);
  if (!mac) return std::unexpected(errors::Wrap(mac.error(), errors::ErrServer, "unable to write HMAC encoding"));
  return sign::HexLower(*mac);
}

errors::Result<db::AuthData> Service::checkToken(const request::Context& ctx, std::string_view appName,
                                                 std::string_view token) {
  // This comes before the super logins, so their tokens must be UUIDs as well.
  if (token.empty() || !db::ParseUUID(token))
    return std::unexpected(errors::New(errors::ErrUnauthorized, "invalid authentication token"));
  std::string name = appName.empty() ? std::string(kNoApplication) : std::string(appName);

  if (auto logins = config::WebSuperLogins(); logins && !logins->empty()) {
    // A super login is answered from the configuration without a database read. A known name with
    // another token is no failure here and goes on to the ordinary lookup.
    auto it = logins->find(name);
    if (it != logins->end() && sign::ConstantTimeEqual(it->second, token)) {
      std::int32_t account = 1;
      if (auto accounts = config::WebSuperAccounts()) {
        if (auto a = accounts->find(name); a != accounts->end()) account = a->second;
      }
      // Account 1 doubles as "not chosen": a login configured for account 7 stays there, while one
      // configured for 1 or not at all takes the account named in the request, if there is one.
      if (account == 1)
        if (auto named = request::ContextAccountID(ctx)) account = *named;
      return db::AuthData{account, 1, 1, request::PermSuper, {}};
    }
  }

  auto record = db_->GetAuthToken(ctx, token);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->Apps.contains(name)) return record->AuthData();

  if (name.starts_with(kSignedPrefix)) {
    auto parts = toolkit::SplitAll(name, ':');
    // The name "qorvanta:report:ab12" gives three parts, with "report" as the signed name and
    // "ab12" as its signature. With more or fewer colons it is handled as an ordinary name.
    if (parts.size() == 3) {
      if (!record->Salt) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid token salt value"));
      auto signature = SignApplicationName(record->AuthTokenID, token, record->AccountID, record->UserID, parts[1],
                                           *record->Salt);
      if (!signature) return std::unexpected(std::move(signature.error()));
      // A matching signed name is accepted without being added to the token's applications.
      if (sign::ConstantTimeEqual(*signature, parts[2])) return record->AuthData();
    }
  }

  // The name is recorded so that later lookups find it in Apps. AddApplication returns nothing, so
  // a failed write does not change the answer.
  db_->AddApplication(ctx, record->AuthTokenID, record->AuthToken, db::Application{name});
  return record->AuthData();
}

}  // namespace dravik::auth
