// Request tokens as the HTTP frame validates them, under an HMAC key and an RSA public key set as
// the server's settings. The first byte chooses how the rest is used: as a whole token, or as the
// header and claims of a token the target signs with HS256, HS384 or HS512, so that the claims'
// reading and time checks are reached. A token that validates must sign and verify again to the
// same claims.
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "check.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "request/detail/base64url.h"
#include "request/jwt.h"
#include "request/jwt_codec.h"

namespace {

using namespace dravik;

constexpr std::string_view kHMACKey = "fuzzing key of the request tokens";

// Any RSA public key: no token the fuzzer writes carries a valid signature of it, but the RSA
// tokens are then verified instead of refused for want of a key.
constexpr std::string_view kPublicKeyPEM = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA0uGw2IDhIybeen8TQvGq
ho2CUx7CyZBwAK5E7NrvxtCelxIK3wSxEdkuFa3jgc3MHh3O29qi8/fajQtdraab
kVPFeelEQbjq/dvjxaQWP++wmQ5xfN8r5DF+Ys0cUrlzg2vGsHqYzFjf/QMCzJqF
t1MhVoNERN2ntAPkvuk54MGP9fevWjPmmedxXBySABhwt5M0EkUM1gJGvOYM5ksq
JLlI8WRSjsqdOGQQr045Vdsh67cwmHfkwBRvry0oDTaL0ASddNaJk1POfW2ehu5y
kXNJmHWxy6KxRnFymKJrHSBhRTlaWaKOKHro0Y53rI47x9WjaCdjX1o8e7lLiCB4
+QIDAQAB
-----END PUBLIC KEY-----
)";

std::string hmac(const EVP_MD* md, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, kHMACKey.data(), static_cast<int>(kHMACKey.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::Set(config::keys::TokenHMACKey, kHMACKey);
  config::Set(config::keys::TokenPublicKey, kPublicKeyPEM);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::Text(data + 1, size - 1);
  std::string token(rest);
  if (data[0] % 4 != 3) {
    const EVP_MD* mds[] = {EVP_sha256(), EVP_sha384(), EVP_sha512()};
    token += "." + request::detail::Base64URLEncode(hmac(mds[data[0] % 4], rest));
  }
  auto claims = request::ValidateToken(request::Context::Background(), token);
  if (!claims) return 0;

  request::JWTKeys keys;
  keys.HMACKey = std::string(kHMACKey);
  auto again = request::EncodeJWT("HS512", *claims, keys);
  if (!again) fuzz::Mismatch("validated claims do not sign", json::Write(*claims), again.error().Text());
  auto verified = request::VerifyJWTSignature(
      *again, [&keys](request::JWTFamily) -> std::expected<request::JWTKeys, request::JWTFailure> { return keys; });
  if (!verified) fuzz::Mismatch("a token signed here does not verify", *again, verified.error().text);
  if (*verified != *claims) fuzz::Mismatch("claims", json::Write(*claims), json::Write(*verified));
  return 0;
}
