/*
 * Builds and checks compact tokens of the form header.payload.signature, with OpenSSL doing the
 * cryptography. Signing and checking look the algorithm up in one table, and the family found
 * there selects the HMAC or the RSA path. A full check runs in two stages: the signature is
 * verified over the token's text as received, then the time claims are compared with the caller's
 * clock and the numbers become doubles. OpenSSL queues its errors per thread, so failure paths
 * clear that queue to keep an old error from being reported as the reason for a later one.
 */
#include "request/jwt_codec.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "request/detail/base64url.h"

namespace dravik::request {
namespace {

// The digest is held as a getter function, not as an EVP_MD pointer, because the digest objects
// are only obtained at run time while the table is constexpr.
struct Algorithm {
  std::string_view name;
  JWTFamily family;
  const EVP_MD* (*digest)();
};

// The closed list of usable algorithms. A token whose header names anything else, "none" included,
// is refused before any key is looked up.
constexpr std::array<Algorithm, 6> kAlgorithms{{
    {"HS256", JWTFamily::HMAC, EVP_sha256},
    {"HS384", JWTFamily::HMAC, EVP_sha384},
    {"HS512", JWTFamily::HMAC, EVP_sha512},
    {"RS256", JWTFamily::RSA, EVP_sha256},
    {"RS384", JWTFamily::RSA, EVP_sha384},
    {"RS512", JWTFamily::RSA, EVP_sha512},
}};

// Matches exactly, case included, so "hs256" finds nothing. The pointer refers into the static
// table and stays valid; null means an unknown name.
const Algorithm* findAlgorithm(std::string_view name) {
  for (const auto& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The reason OpenSSL gave for its last failure, clearing its queue.
std::string openSSLReason() {
  // Takes the oldest queued error; 0 means the queue is empty. The inner test is needed because a
  // code without a registered text gives null, from which a std::string must not be built.
  unsigned long code = ERR_get_error();
  std::string text = code != 0 ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown"
                               : "unknown";
  ERR_clear_error();
  return text;
}

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The BIO reads the caller's bytes in place, so the text behind pem must outlive it.
BIOPtr memoryBIO(std::string_view pem) {
  return BIOPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// Refuses to ask for a pass phrase: keys are read unattended.
int noPassphrase(char*, int, int, void*) { return -1; }

// Accepts null, so an absent key can be passed straight in. RSA-PSS keys have a different base id
// and are refused, as they cannot make PKCS#1 v1.5 signatures.
bool isRSA(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// Gives the raw MAC bytes, not yet base64url: 32 for HS256, 48 for HS384, 64 for HS512. The buffer
// fits the largest digest and len tells how much of it was filled.
std::optional<std::string> hmac(const Algorithm& alg, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (HMAC(alg.digest(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len) == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// The padding is left at OpenSSL's default for RSA keys, PKCS#1 v1.5, which the RS names require.
std::optional<std::string> rsaSign(const Algorithm& alg, EVP_PKEY* key, std::string_view data) {
  MDCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  // With a null output, EVP_DigestSign only reports the space needed, 256 bytes for a 2048-bit
  // key; the second call below does the signing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, alg.digest(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  sig.resize(len);
  return sig;
}

// EVP_DigestVerify gives 0 for a mismatch and can give a negative value for other errors, so the
// result is compared with 1 and not used as a truth value.
bool rsaVerify(const Algorithm& alg, EVP_PKEY* key, std::string_view data, std::string_view sig) {
  MDCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, alg.digest(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

// The object check matters because callers look members up by name: a segment holding [1] is valid
// JSON but has none. The what argument only names the segment in the failure text.
std::expected<json::Value, JWTFailure> readSegmentJSON(std::string_view segment, std::string_view what) {
  auto bytes = detail::Base64URLDecode(segment);
  if (!bytes) return std::unexpected(JWTFailure{fmt::format("token {} is not base64url", what)});
  auto value = json::ReadAll(*bytes);
  if (!value) return std::unexpected(JWTFailure{fmt::format("token {} is not JSON: {}", what, value.error().message)});
  if (!value->is_object()) return std::unexpected(JWTFailure{fmt::format("token {} is not a JSON object", what)});
  return std::move(*value);
}

// Numbers of the claims become floating values, as every reader of the claims expects them.
void numbersToFloat(json::Value& value) {
  // Covers integers at any depth, since arrays and objects are walked recursively. Integers beyond
  // 2^53 are rounded: 9007199254740993 becomes 9007199254740992.
  if (value.is_number()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& item : value) numbersToFloat(item);
  }
}

// A time claim as whole Unix seconds; none when it is absent, an error when it is not a number.
std::expected<std::optional<std::int64_t>, JWTFailure> timeClaim(const json::Value& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (!it->is_number()) return std::unexpected(JWTFailure{fmt::format("token claim {} is not a number", name)});
  double v = it->get<double>();
  // Converting a double outside the int64 range is undefined, so values near the limit of about
  // 9.22e18 are refused first. The cast then drops any fraction: 1700000000.9 becomes 1700000000.
  if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18)
    return std::unexpected(JWTFailure{fmt::format("token claim {} is out of range", name)});
  return static_cast<std::int64_t>(v);
}

// The limits are inclusive and have no leeway: with "exp" 1000 a token passes at 1000 and is
// expired at 1001, and with "nbf" 1000 it passes from 1000 on. The first failing claim decides the
// reported cause.
std::optional<JWTFailure> checkTimes(const json::Value& claims, std::int64_t now) {
  auto exp = timeClaim(claims, "exp");
  if (!exp) return exp.error();
  // The dereferenced value is the inner optional, so this tests presence, not a nonzero time:
  // "exp" of 0 is a real limit that any positive now has passed.
  if (*exp && now > **exp) return JWTFailure{"token is expired"};
  auto iat = timeClaim(claims, "iat");
  if (!iat) return iat.error();
  if (*iat && now < **iat) return JWTFailure{"token used before issued"};
  auto nbf = timeClaim(claims, "nbf");
  if (!nbf) return nbf.error();
  if (*nbf && now < **nbf) return JWTFailure{"token is not valid yet"};
  return std::nullopt;
}

}  // namespace

// Takes any key type that the PEM text holds; whether it is an RSA key is only tested when
// EncodeJWT signs with it.
errors::Result<PKey> ReadPrivateKeyPEM(std::string_view pem) {
  auto bio = memoryBIO(pem);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr) : nullptr;
  if (key == nullptr) {
    return std::unexpected(errors::WrapForeign({openSSLReason(), {}}, errors::ErrInvalidValue, "invalid private key"));
  }
  return PKey(key, &EVP_PKEY_free);
}

errors::Result<PKey> ReadPublicKeyPEM(std::string_view pem) {
  // The decoder takes both the "PUBLIC KEY" and the older "RSA PUBLIC KEY" forms.
  EVP_PKEY* key = nullptr;
  // The decoder stores its result through the address of key, so key is declared first and
  // outlives it.
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, nullptr, EVP_PKEY_PUBLIC_KEY, nullptr, nullptr),
      &OSSL_DECODER_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t left = pem.size();
  if (!decoder || pem.empty() || OSSL_DECODER_from_data(decoder.get(), &data, &left) != 1 || key == nullptr) {
    // A failure may come with or without a key already stored; EVP_PKEY_free ignores null, so one
    // call covers both.
    EVP_PKEY_free(key);
    return std::unexpected(errors::WrapForeign({openSSLReason(), {}}, errors::ErrInvalidValue, "invalid public key"));
  }
  return PKey(key, &EVP_PKEY_free);
}

std::optional<JWTFamily> JWTAlgorithmFamily(std::string_view alg) {
  const Algorithm* a = findAlgorithm(alg);
  if (a == nullptr) return std::nullopt;
  return a->family;
}

// The signature covers the encoded "header.payload" text exactly as it is returned, so both parts
// are serialised once and that same string is reused for the result.
errors::Result<std::string> EncodeJWT(std::string_view alg, const json::Value& payload, const JWTKeys& keys) {
  const Algorithm* a = findAlgorithm(alg);
  if (a == nullptr) return std::unexpected(errors::New(errors::ErrServer, fmt::format("unsupported signing method {}", alg)));
  json::Value header = json::Value::object();
  header["alg"] = std::string(a->name);
  header["typ"] = "JWT";
  json::WriteOptions plain;
  plain.escapeHTML = false;
  std::string signingInput = detail::Base64URLEncode(json::Write(header, plain)) + "." +
                             detail::Base64URLEncode(json::Write(payload, plain));
  std::optional<std::string> sig;
  if (a->family == JWTFamily::HMAC) {
    // HMAC would accept an empty key and yield a signature that anyone could compute, so empty
    // counts as no key.
    if (keys.HMACKey.empty()) return std::unexpected(errors::New(errors::ErrServer, "no HMAC key to sign with"));
    sig = hmac(*a, keys.HMACKey, signingInput);
  } else {
    if (!isRSA(keys.PrivateKey.get())) {
      return std::unexpected(errors::New(errors::ErrServer, "no RSA private key to sign with"));
    }
    sig = rsaSign(*a, keys.PrivateKey.get(), signingInput);
  }
  if (!sig) return std::unexpected(errors::New(errors::ErrServer, "signing failed"));
  return signingInput + "." + detail::Base64URLEncode(*sig);
}

// Form, header, algorithm and encodings are checked before keyFor is called, so a malformed token
// costs no key lookup. The claims are parsed before the signature is checked but handed out only
// after it passes.
std::expected<json::Value, JWTFailure> VerifyJWTSignature(std::string_view token, const JWTKeyLookup& keyFor) {
  auto firstDot = token.find('.');
  auto lastDot = token.rfind('.');
  // Requires exactly two dots. In "a.b.c" they are at 1 and 3, and the search from 2 finds 3;
  // "a.b" has equal first and last dots; in "a.b.c.d" the search finds 3 while the last is 5.
  if (firstDot == std::string_view::npos || firstDot == lastDot || token.find('.', firstDot + 1) != lastDot) {
    return std::unexpected(JWTFailure{"token contains an invalid number of segments"});
  }
  std::string_view signingInput = token.substr(0, lastDot);
  auto header = readSegmentJSON(token.substr(0, firstDot), "header");
  if (!header) return std::unexpected(header.error());
  auto algIt = header->find("alg");
  const Algorithm* alg = nullptr;
  if (algIt != header->end() && algIt->is_string()) alg = findAlgorithm(algIt->get_ref<const std::string&>());
  if (alg == nullptr) return std::unexpected(JWTFailure{"invalid token signing method"});

  auto claims = readSegmentJSON(token.substr(firstDot + 1, lastDot - firstDot - 1), "claims");
  if (!claims) return std::unexpected(claims.error());
  auto sig = detail::Base64URLDecode(token.substr(lastDot + 1));
  if (!sig) return std::unexpected(JWTFailure{"token signature is not base64url"});

  auto keys = keyFor(alg->family);
  if (!keys) return std::unexpected(keys.error());
  // Each branch reads only its own family's field, so the RSA public key is not used as an HMAC
  // secret when a header names an HS algorithm.
  if (alg->family == JWTFamily::HMAC) {
    if (keys->HMACKey.empty()) return std::unexpected(JWTFailure{"no HMAC key is configured"});
    auto expected = hmac(*alg, keys->HMACKey, signingInput);
    // The sizes must match first, as CRYPTO_memcmp reads the same count from both buffers. Its
    // running time does not depend on where the bytes differ.
    if (!expected || expected->size() != sig->size() ||
        CRYPTO_memcmp(expected->data(), sig->data(), sig->size()) != 0) {
      return std::unexpected(JWTFailure{"signature is invalid"});
    }
  } else {
    if (!isRSA(keys->PublicKey.get())) return std::unexpected(JWTFailure{"no RSA public key is configured"});
    if (!rsaVerify(*alg, keys->PublicKey.get(), signingInput, *sig)) {
      return std::unexpected(JWTFailure{"signature is invalid"});
    }
  }
  return std::move(*claims);
}

// Works on its own copy of the claims, so a caller can keep the claims as signed and check them
// again later with a new now.
std::expected<json::Value, JWTFailure> CheckJWTTimes(json::Value claims, std::int64_t now) {
  if (auto failure = checkTimes(claims, now)) return std::unexpected(std::move(*failure));
  numbersToFloat(claims);
  return claims;
}

std::expected<json::Value, JWTFailure> DecodeJWT(std::string_view token, const JWTKeyLookup& keyFor,
                                                 std::int64_t now) {
  auto claims = VerifyJWTSignature(token, keyFor);
  if (!claims) return std::unexpected(std::move(claims.error()));
  return CheckJWTTimes(std::move(*claims), now);
}

// Offers the same keys for either family; VerifyJWTSignature refuses the token if the field its
// family needs is empty.
std::expected<json::Value, JWTFailure> DecodeJWT(std::string_view token, const JWTKeys& keys, std::int64_t now) {
  return DecodeJWT(token, [&keys](JWTFamily) -> std::expected<JWTKeys, JWTFailure> { return keys; }, now);
}

}  // namespace dravik::request
