#include "request/jwt.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "config/keys_auth.h"
#include "config/rsa_keys.h"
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

// A token is a pure function of its claims, its issue second and the signing settings: every
// request of one API token within one second gets the same bytes. Signing them again for each
// request was a twentieth of an authenticated request's processor time, so each thread keeps the
// last few tokens it signed with everything they were made from. Only a token made from exactly
// the same inputs is handed out again, so no caller ever receives a token made for another.
class SignedTokens {
 public:
  struct Inputs {
    TokenClaims claims;
    std::string method;
    std::string key;  // the HMAC key or the private key's PEM text
  };

  const std::string* Find(const Inputs& in) const {
    for (const auto& entry : entries_)
      if (same(entry.inputs, in)) return &entry.token;
    return nullptr;
  }

  void Remember(Inputs in, std::string token) {
    entries_[next_] = {std::move(in), std::move(token)};
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  static bool same(const Inputs& a, const Inputs& b) {
    const TokenClaims& x = a.claims;
    const TokenClaims& y = b.claims;
    return x.AccountID == y.AccountID && x.UserID == y.UserID && x.TokenID == y.TokenID && x.Perm == y.Perm &&
           x.IssuedAt == y.IssuedAt && x.ExpiresAt == y.ExpiresAt && x.NotBefore == y.NotBefore &&
           x.Issuer == y.Issuer && x.Audience == y.Audience && x.ID == y.ID && x.Subject == y.Subject &&
           a.method == b.method && a.key == b.key && !a.key.empty();
  }

  struct Entry {
    Inputs inputs;
    std::string token;
  };
  std::array<Entry, 4> entries_{};
  std::size_t next_ = 0;
};

thread_local SignedTokens signedTokens;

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

  SignedTokens::Inputs inputs{.claims = *claims, .method = config::TokenSigningMethod(), .key = {}};
  JWTKeys keys;
  if (inputs.method == kHS512) {
    inputs.key = config::TokenHMACKey();
    // No key is built in: an unconfigured HMAC key signs nothing.
    if (inputs.key.empty()) return std::unexpected(errors::New(errors::ErrServer, "failed to sign token"));
    if (const std::string* known = signedTokens.Find(inputs)) return *known;
    keys.HMACKey = inputs.key;
  } else if (inputs.method == kRS512) {
    inputs.key = config::GetString(config::keys::TokenPrivateKey);
    if (const std::string* known = signedTokens.Find(inputs)) return *known;
    keys.PrivateKey = config::ParseRSAPrivateKeyPEM(inputs.key);
    if (!keys.PrivateKey) return std::unexpected(errors::New(errors::ErrServer, "failed to sign token"));
  } else {
    return std::unexpected(errors::New(errors::ErrServer, "failed to sign token"));
  }

  auto token = EncodeJWT(inputs.method, claims->ToJSON(), keys);
  if (!token) return std::unexpected(errors::Wrap(token.error(), errors::ErrServer, "failed to sign token"));
  signedTokens.Remember(std::move(inputs), *token);
  return std::move(*token);
}

namespace {

// Checks the token's form, algorithm and signature, each algorithm family with its own key only,
// whatever method this server signs with. hmacKey receives the HMAC key when that family's key
// was asked for.
std::expected<json::Value, JWTFailure> verifySignature(std::string_view token, std::optional<std::string>* hmacKey) {
  JWTKeyLookup keyFor = [hmacKey](JWTFamily family) -> std::expected<JWTKeys, JWTFailure> {
    JWTKeys keys;
    if (family == JWTFamily::HMAC) {
      keys.HMACKey = config::TokenHMACKey();
      *hmacKey = keys.HMACKey;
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
  return VerifyJWTSignature(token, keyFor);
}

// The token texts of one request whose signature passed, with their claims as signed. A request
// carries one or two tokens; a few more are kept, the oldest let go first. Only passes are kept:
// a refused token is checked again on its next read.
class TokenChecks {
 public:
  std::optional<json::Value> Find(std::string_view token) const {
    std::lock_guard lock(mu_);
    for (const auto& entry : entries_)
      if (entry.token == token) return entry.claims;
    return std::nullopt;
  }

  void Remember(std::string_view token, const json::Value& claims) {
    std::lock_guard lock(mu_);
    if (entries_.size() == kEntries) entries_.erase(entries_.begin());
    entries_.push_back({std::string(token), claims});
  }

 private:
  static constexpr std::size_t kEntries = 4;
  struct Entry {
    std::string token;
    json::Value claims;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

const Key<std::shared_ptr<TokenChecks>> kTokenChecks{"token_checks"};

// A signature check is a pure function of the token text and the key: the requests of one API
// token within a second carry the same token text, so each thread keeps the last few HMAC tokens
// whose signature passed, with the key that passed them. A token is only taken from here while the
// configured key is still that key; its time claims are checked on every read all the same.
class VerifiedTokens {
 public:
  std::optional<json::Value> Find(std::string_view token, const std::string& hmacKey) const {
    if (hmacKey.empty()) return std::nullopt;
    // The kept texts are other callers' valid tokens, and the text looked up is the caller's: a
    // comparison that stops at the first differing byte would tell a forger how much was right.
    for (const auto& entry : entries_)
      if (sameText(entry.token, token) && entry.hmacKey == hmacKey) return entry.claims;
    return std::nullopt;
  }

  void Remember(std::string_view token, std::string hmacKey, const json::Value& claims) {
    if (hmacKey.empty()) return;
    entries_[next_] = {std::string(token), std::move(hmacKey), claims};
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  static bool sameText(std::string_view kept, std::string_view given) {
    return kept.size() == given.size() && CRYPTO_memcmp(kept.data(), given.data(), given.size()) == 0;
  }

  struct Entry {
    std::string token;
    std::string hmacKey;
    json::Value claims;
  };
  std::array<Entry, 4> entries_{};
  std::size_t next_ = 0;
};

thread_local VerifiedTokens verifiedTokens;

errors::Error parseFailure(JWTFailure failure) {
  return errors::WrapForeign({std::move(failure.text), {}}, errors::ErrInvalidValue, "failed to parse token");
}

}  // namespace

Context WithTokenChecks(const Context& ctx) { return ctx.WithValue(kTokenChecks, std::make_shared<TokenChecks>()); }

errors::Result<json::Value> ValidateToken(const Context& ctx, std::string_view token) {
  const std::shared_ptr<TokenChecks>* checks = ctx.Value(kTokenChecks);
  std::optional<json::Value> signedClaims;
  if (checks && *checks) signedClaims = (*checks)->Find(token);
  if (!signedClaims) {
    // Only a token that passed with the HMAC key can have been kept, so the lookup needs that key.
    signedClaims = verifiedTokens.Find(token, config::TokenHMACKey());
    if (!signedClaims) {
      std::optional<std::string> hmacKey;
      auto verified = verifySignature(token, &hmacKey);
      if (!verified) return std::unexpected(parseFailure(std::move(verified.error())));
      if (hmacKey) verifiedTokens.Remember(token, std::move(*hmacKey), *verified);
      signedClaims = std::move(*verified);
    }
    if (checks && *checks) (*checks)->Remember(token, *signedClaims);
  }
  auto claims = CheckJWTTimes(std::move(*signedClaims), nowSeconds());
  if (!claims) return std::unexpected(parseFailure(std::move(claims.error())));
  if (!claims->is_object()) return std::unexpected(errors::New(errors::ErrForbidden, "unable to validate token"));
  return std::move(*claims);
}

}  // namespace dravik::request
