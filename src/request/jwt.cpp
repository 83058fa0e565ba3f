#include "request/jwt.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "config/store.h"
#include "request/jwt_codec.h"

namespace dravik::request {
namespace {

constexpr std::string_view kHS512 = "HS512";
constexpr std::string_view kRS512 = "RS512";

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Loads one key file into its setting; nothing when no file is named.
errors::Status loadKeyFile(const std::string& path, std::string_view settingKey, const char* failure) {
  if (path.empty()) return {};
  auto content = config::ReadKeyFile(path);
  if (!content) {
    // The cause is an outside failure (the file system's); the code is ours.
    const errors::Error& cause = content.error();
    const errors::Foreign* foreign = cause.UnwrapForeign();
    if (foreign == nullptr && cause.Unwrap() != nullptr) foreign = cause.Unwrap()->UnwrapForeign();
    errors::Foreign reason = foreign != nullptr ? *foreign : errors::Foreign{cause.Msg, {}};
    return std::unexpected(errors::WrapForeign(std::move(reason), errors::ErrServer, failure));
  }
  config::Set(settingKey, *content);
  return {};
}

}  // namespace

json::Value TokenClaims::ToJSON() const {
  json::Value out = json::Value::object();
  if (!Audience.empty()) out["aud"] = Audience;
  if (ExpiresAt != 0) out["exp"] = ExpiresAt;
  if (!ID.empty()) out["jti"] = ID;
  if (IssuedAt != 0) out["iat"] = IssuedAt;
  if (!Issuer.empty()) out["iss"] = Issuer;
  if (NotBefore != 0) out["nbf"] = NotBefore;
  if (!Subject.empty()) out["sub"] = Subject;
  if (AccountID != 0) out["aid"] = AccountID;
  if (UserID != 0) out["uid"] = UserID;
  if (TokenID != 0) out["tid"] = TokenID;
  out["perm"] = Perm;
  return out;
}

errors::Status ReadKeyFiles() {
  // The signing method is left as configured: a deployment that chose RSA keeps it even when
  // its keys are missing, and signing then fails instead of quietly falling back to HMAC.
  if (auto st = loadKeyFile(config::TokenHMACKeyFile(), config::keys::TokenHMACKey, "failed to read hmac key file"); !st) {
    return st;
  }
  if (auto st = loadKeyFile(config::TokenPrivateKeyFile(), config::keys::TokenPrivateKey, "failed to read private key file");
      !st) {
    return st;
  }
  return loadKeyFile(config::TokenPublicKeyFile(), config::keys::TokenPublicKey, "failed to read public key file");
}

errors::Result<std::string> CreateToken(const Context& /*ctx*/, TokenClaims* claims) {
  if (claims == nullptr) return std::unexpected(errors::New(errors::ErrInvalidParameter, "invalid token claims"));

  auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(config::TokenExpiresIn());
  if (lifetime.count() == 0) lifetime = std::chrono::hours(2);
  std::string issuer = config::TokenIssuer();
  if (issuer.empty()) issuer = "authentication_service";

  std::int64_t now = nowSeconds();
  claims->ExpiresAt = now + lifetime.count();
  claims->IssuedAt = now;
  claims->Issuer = std::move(issuer);

  if (auto st = ReadKeyFiles(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrServer, "unable to read key files"));
  }

  std::string method = config::TokenSigningMethod();
  JWTKeys keys;
  if (method == kHS512) {
    keys.HMACKey = config::TokenHMACKey();
    // No key is built in: an unconfigured HMAC key signs nothing.
    if (keys.HMACKey.empty()) return std::unexpected(errors::New(errors::ErrServer, "failed to sign token"));
  } else if (method == kRS512) {
    keys.PrivateKey = config::TokenPrivateKey();
    if (!keys.PrivateKey) return std::unexpected(errors::New(errors::ErrServer, "failed to sign token"));
  } else {
    return std::unexpected(errors::New(errors::ErrServer, "failed to sign token"));
  }

  auto token = EncodeJWT(method, claims->ToJSON(), keys);
  if (!token) return std::unexpected(errors::Wrap(token.error(), errors::ErrServer, "failed to sign token"));
  return std::move(*token);
}

errors::Result<json::Value> ValidateToken(const Context& /*ctx*/, std::string_view token) {
  // Each family is checked with its own key only, whatever method this server signs with.
  JWTKeyLookup keyFor = [](JWTFamily family) -> std::expected<JWTKeys, JWTFailure> {
    JWTKeys keys;
    if (family == JWTFamily::HMAC) {
      keys.HMACKey = config::TokenHMACKey();
      return keys;
    }
    keys.PublicKey = config::TokenPublicKey();
    if (!keys.PublicKey) {
      if (auto st = ReadKeyFiles(); !st) {
        return std::unexpected(
            JWTFailure{errors::Wrap(st.error(), errors::ErrServer, "unable to read key file").Text()});
      }
      keys.PublicKey = config::TokenPublicKey();
    }
    return keys;
  };
  auto claims = DecodeJWT(token, keyFor, nowSeconds());
  if (!claims) {
    return std::unexpected(
        errors::WrapForeign({std::move(claims.error().text), {}}, errors::ErrInvalidValue, "failed to parse token"));
  }
  if (!claims->is_object()) return std::unexpected(errors::New(errors::ErrForbidden, "unable to validate token"));
  return std::move(*claims);
}

}  // namespace dravik::request
