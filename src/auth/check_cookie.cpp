// Session cookies: the LDAP, SAML and OAuth2 forms go to their checks, every other value is the
// signed user cookie "<user id>:<signature>".
#include "auth/ldap/ldap.h"
#include "auth/saml/saml.h"
#include "auth/service.h"
#include "auth/sign/sign.h"
#include "config/keys_auth.h"
#include "request/jwt.h"
#include "toolkit/parse_number.h"

namespace dravik::auth {

// The MAC covers the user id and the stored password hash, for user 42 the text "42:<hash>", so a
// changed password hash ends the cookies signed with the old one. checkCookie rebuilds the
// signature through this function, so changing the text or the encoding invalidates cookies
// already handed out.
errors::Result<std::string> SignUserCookie(std::int32_t userID, std::string_view passwordHash, std::string_view key) {
  auto mac = sign::HMACSHA256(key, std::to_string(userID) + ":" + std::string(passwordHash));
  if (!mac) return std::unexpected(errors::Wrap(mac.error(), errors::ErrServer, "unable to create authentication hash"));
  return sign::Base64Std(*mac, false);
}

errors::Result<db::AuthData> Service::checkCookie(const request::Context& ctx, std::string_view cookie,
                                                  std::int32_t accountID) {
  std::string key = config::TokenHMACKey();
  // The key may not be loaded yet, so an empty one leads to one read of the key files and a second
  // look. A read that succeeds can still leave it empty, which is refused further down.
  if (key.empty()) {
    if (auto st = request::ReadKeyFiles(); !st)
      return std::unexpected(errors::Wrap(st.error(), errors::ErrServer, "unable to read encryption key files"));
    key = config::TokenHMACKey();
  }

  // Only the first colon splits the value: "42:abc=" gives user id 42 and signature "abc=".
  std::size_t colon = cookie.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(errors::New(errors::ErrInvalidValue,
                                       "the provided cookie is not valid for authentication:" + std::string(cookie)));
  std::string_view first = cookie.substr(0, colon);
  auto userID = toolkit::ParseDecimalInt32(first);
  if (!userID)
    return std::unexpected(errors::WrapForeign({"invalid syntax", {}}, errors::ErrInvalidValue,
                                               "the cookie does not contain a valid user id:" + std::string(first)));

  // The signature is made over the stored password hash, so the user has to be loaded before the
  // cookie can be judged.
  auto data = db_->GetAuthDataFromUserID(ctx, *userID, accountID);
  if (!data) return std::unexpected(std::move(data.error()));

  // An unset key signs nothing, so no cookie can match it.
  if (key.empty()) return std::unexpected(errors::New(errors::ErrForbidden, "invalid authentication cookie"));
  auto expected = SignUserCookie(*userID, data->Password, key);
  if (!expected) return std::unexpected(std::move(expected.error()));
  // The comparison takes the same time wherever the texts differ, so timing tells nothing about
  // the expected signature.
  if (!sign::ConstantTimeEqual(cookie.substr(colon + 1), *expected))
    return std::unexpected(errors::New(errors::ErrForbidden, "invalid authentication cookie"));
  return data;
}

errors::Result<Authentication> Service::AuthCookie(const request::Context& ctx, std::string_view cookie,
                                                   std::int32_t accountID) {
  errors::Result<db::AuthData> data = std::unexpected(errors::New(errors::ErrServer, "no cookie check"));
  // A user cookie starts with a decimal id, so it cannot be mistaken for one of these prefixes.
  if (cookie.starts_with("ldap")) {
    data = ldap::CheckLDAPCookie(ctx, cache_.get(), db_.get(), cookie, accountID);
  } else if (cookie.starts_with("saml")) {
    data = saml::CheckSAMLCookie(ctx, cache_.get(), db_.get(), cookie, accountID);
  } else if (cookie.starts_with("oauth")) {
    if (!oauth2_)
      return std::unexpected(errors::New(errors::ErrNotImplemented, "OAuth2 providers are not initialized"));
    data = oauth2_->CheckCookie(ctx, cookie, accountID);
  } else {
    data = checkCookie(ctx, cookie, accountID);
  }
  if (!data) return std::unexpected(std::move(data.error()));
  return makeAuthentication(ctx, *data);
}

}  // namespace dravik::auth
