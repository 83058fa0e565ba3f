// Signing and checking compact JSON Web Tokens with explicit keys: HMAC (HS256, HS384, HS512) and
// RSA with PKCS#1 v1.5 signatures (RS256, RS384, RS512). The request JWT chooses its keys from the
// settings and calls these.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <openssl/types.h>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::request {

// An OpenSSL key that frees itself.
using PKey = std::shared_ptr<EVP_PKEY>;

// Reads a PEM private key (PKCS#8 or PKCS#1); encrypted keys are refused, never prompted for.
errors::Result<PKey> ReadPrivateKeyPEM(std::string_view pem);
// Reads a PEM public key (SubjectPublicKeyInfo or PKCS#1).
errors::Result<PKey> ReadPublicKeyPEM(std::string_view pem);

enum class JWTFamily { HMAC, RSA };

// The family of a JWS algorithm name, or none for any other name ("none" included).
std::optional<JWTFamily> JWTAlgorithmFamily(std::string_view alg);

// Keys of one family. An empty HMAC key or an absent RSA key means that family has no key: nothing
// is signed or accepted with it.
struct JWTKeys {
  std::string HMACKey{};
  PKey PrivateKey{};  // signs RSA tokens
  PKey PublicKey{};   // checks RSA tokens
};

// Signs the payload (a JSON object) with the named algorithm. The header is {"alg":...,"typ":"JWT"}.
// Fails with "Server" for an unknown algorithm, a missing key or a key of the wrong kind.
errors::Result<std::string> EncodeJWT(std::string_view alg, const json::Value& payload, const JWTKeys& keys);

// Why a token was refused; the text names the cause ("signature is invalid", "token is expired").
struct JWTFailure {
  std::string text;
};

// Gives the keys for a token's algorithm family, or the reason there are none.
using JWTKeyLookup = std::function<std::expected<JWTKeys, JWTFailure>(JWTFamily)>;

// Checks the token's form, its algorithm family, the signature with the family's key, and the
// time claims "exp", "iat" and "nbf" (each when present, against now in Unix seconds). Gives the
// claims object with every number as a floating value.
std::expected<json::Value, JWTFailure> DecodeJWT(std::string_view token, const JWTKeyLookup& keyFor,
                                                 std::int64_t now);

// The two halves of DecodeJWT. The first checks the form, the algorithm family and the signature
// and gives the claims as signed; the second checks their time claims against now and turns their
// numbers into floating values. A caller that reads one token many times verifies it once.
std::expected<json::Value, JWTFailure> VerifyJWTSignature(std::string_view token, const JWTKeyLookup& keyFor);
std::expected<json::Value, JWTFailure> CheckJWTTimes(json::Value claims, std::int64_t now);
std::expected<json::Value, JWTFailure> DecodeJWT(std::string_view token, const JWTKeys& keys, std::int64_t now);

}  // namespace dravik::request
