/*
 * Checks signing and decoding of JWTs with HMAC and RSA keys, the reading of PEM keys, and the
 * base64url text that tokens are made of. The fixture creates one RSA key, writes it as PEM and
 * reads it back, so the signing tests also run on keys that went through the PEM readers. Tokens
 * come from EncodeJWT or are put together from chosen segments, and DecodeJWT gets the current
 * time as an argument, so the time claims are tested against a fixed second and not the clock.
 */
#include "request/jwt_codec.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "request/detail/base64url.h"

namespace dravik::request {
namespace {

constexpr std::int64_t kNow = 1714564800;

// Writes the part of the key named by selection in the PEM form named by structure. With a
// passphrase the result is encrypted, which only the test of refused encrypted keys needs.
std::string pemOf(EVP_PKEY* key, int selection, const char* structure, const char* passphrase = nullptr) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr), &OSSL_ENCODER_CTX_free);
  if (passphrase != nullptr) {
    OSSL_ENCODER_CTX_set_cipher(enc.get(), "AES-128-CBC", nullptr);
    OSSL_ENCODER_CTX_set_passphrase(enc.get(), reinterpret_cast<const unsigned char*>(passphrase), strlen(passphrase));
  }
  // A null pointer makes OpenSSL allocate the buffer, so the bytes are copied into the string and
  // the buffer is then released with OPENSSL_free.
  unsigned char* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(enc.get(), &data, &len), 1);
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

class JWTCodec : public testing::Test {
 protected:
  // Generating an RSA key is slow, so the suite shares one, and tests must treat it and its PEM
  // texts as read-only.
  static void SetUpTestSuite() {
    rsa_ = PKey(EVP_RSA_gen(2048), &EVP_PKEY_free);
    ASSERT_TRUE(rsa_);
    privatePEM_ = pemOf(rsa_.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
    publicPEM_ = pemOf(rsa_.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  }
  static void TearDownTestSuite() { rsa_.reset(); }

  static JWTKeys keys() {
    auto priv = ReadPrivateKeyPEM(privatePEM_);
    auto pub = ReadPublicKeyPEM(publicPEM_);
    EXPECT_TRUE(priv && pub);
    return JWTKeys{.HMACKey = "s3cret-hmac-key", .PrivateKey = priv ? *priv : nullptr, .PublicKey = pub ? *pub : nullptr};
  }

  // Valid from one second before kNow up to 60 seconds after it. Tests change a single claim at a
  // time, so a refusal can have only that cause.
  static json::Value claims() {
    json::Value c = json::Value::object();
    c["exp"] = kNow + 60;
    c["iat"] = kNow - 1;
    c["iss"] = "dravik";
    c["aid"] = 7;
    c["perm"] = 6;
    return c;
  }

  // Signs nothing: sig is encoded as given, so these tokens serve to show refusals.
  static std::string token(std::string_view headerJSON, std::string_view payloadJSON, std::string_view sig) {
    return detail::Base64URLEncode(headerJSON) + "." + detail::Base64URLEncode(payloadJSON) + "." +
           detail::Base64URLEncode(sig);
  }

  static inline PKey rsa_;
  static inline std::string privatePEM_;
  static inline std::string publicPEM_;
};

TEST_F(JWTCodec, EveryAlgorithmSignsAndValidates) {
  auto k = keys();
  for (const char* alg : {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512"}) {
    auto signed_ = EncodeJWT(alg, claims(), k);
    ASSERT_TRUE(signed_) << alg << signed_.error().Text();
    // The header is compared as written JSON, which pins its two members and their order.
    auto header = json::ReadAll(*detail::Base64URLDecode(signed_->substr(0, signed_->find('.'))));
    ASSERT_TRUE(header);
    EXPECT_EQ(json::Write(*header), fmt::format(R"({{"alg":"{}","typ":"JWT"}})", alg));

    auto decoded = DecodeJWT(*signed_, k, kNow);
    ASSERT_TRUE(decoded) << alg << ": " << decoded.error().text;
    EXPECT_EQ((*decoded)["iss"], "dravik");
    // Numbers come back as doubles: the integer 7 that was signed returns as 7.0, so a reader that
    // asks for an integer type would miss it.
    EXPECT_TRUE((*decoded)["aid"].is_number_float());
    EXPECT_EQ((*decoded)["aid"].get<double>(), 7.0);
  }
}

TEST_F(JWTCodec, RefusesExpiredEarlyAndTamperedTokens) {
  auto k = keys();
  auto good = *EncodeJWT("HS512", claims(), k);
  std::string sigPart = good.substr(good.rfind('.') + 1);
  std::string headerPart = good.substr(0, good.find('.'));

  json::Value early = claims();
  early["nbf"] = kNow + 10;
  json::Value future = claims();
  future["iat"] = kNow + 10;
  json::Value textExpiry = claims();
  textExpiry["exp"] = "never";
  json::Value otherAccount = claims();
  otherAccount["aid"] = 8;
  // Keeps the header and signature of the good token around another payload, so only the signature
  // check can notice the change.
  std::string swapped = headerPart + "." + detail::Base64URLEncode(json::Write(otherAccount)) + "." + sigPart;
  std::string flipped = good;
  // An HS512 signature is 64 bytes or 86 characters, and the last one carries only 2 bits of it.
  // Changing that one could leave stray bits and fail as bad text, so the character before it,
  // with 6 full bits, is changed.
  flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == 'A' ? 'B' : 'A';

  // The reason is matched as a part of the failure text, so a single word such as "segments" is
  // enough.
  struct Case {
    std::string name;
    std::string token;
    std::int64_t now;
    const char* why;
  } cases[] = {
      {"expired", good, kNow + 61, "token is expired"},
      {"not yet valid", *EncodeJWT("HS512", early, k), kNow, "token is not valid yet"},
      {"issued in the future", *EncodeJWT("HS512", future, k), kNow, "token used before issued"},
      {"expiry not a number", *EncodeJWT("HS512", textExpiry, k), kNow, "exp"},
      {"payload swapped", swapped, kNow, "signature is invalid"},
      {"signature flipped", flipped, kNow, "signature"},
      {"signature cut", good.substr(0, good.size() - 4), kNow, "signature"},
      {"two segments", good.substr(0, good.rfind('.')), kNow, "segments"},
      {"four segments", good + ".x", kNow, "segments"},
      {"padded", good + "=", kNow, "base64url"},
  };
  for (const auto& c : cases) {
    auto r = DecodeJWT(c.token, k, c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text.find(c.why), std::string::npos) << c.name << ": " << r.error().text;
  }
  // The expiry second itself still counts.
  EXPECT_TRUE(DecodeJWT(good, k, kNow + 60));
}

TEST_F(JWTCodec, AcceptsOnlyKnownAlgorithmsOfAConfiguredFamily) {
  auto k = keys();
  std::string payload = json::Write(claims());
  // An unsigned token, a method outside the supported six and a header that names none are all
  // refused with the same text.
  EXPECT_EQ(DecodeJWT(token(R"({"alg":"none","typ":"JWT"})", payload, ""), k, kNow).error().text,
            "invalid token signing method");
  EXPECT_EQ(DecodeJWT(token(R"({"alg":"ES256","typ":"JWT"})", payload, "x"), k, kNow).error().text,
            "invalid token signing method");
  EXPECT_EQ(DecodeJWT(token(R"({"typ":"JWT"})", payload, "x"), k, kNow).error().text, "invalid token signing method");

  // Without an HMAC key no HMAC token is accepted, whatever key signed it.
  JWTKeys rsaOnly = k;
  rsaOnly.HMACKey.clear();
  auto hs = *EncodeJWT("HS256", claims(), k);
  EXPECT_EQ(DecodeJWT(hs, rsaOnly, kNow).error().text, "no HMAC key is configured");
  // The public key's PEM text serves as an HMAC secret here. The first key set has no HMAC key and
  // the second has a different one, so neither may fall back to the public key for an HS256 token.
  JWTKeys publicAsSecret{.HMACKey = publicPEM_, .PrivateKey = nullptr, .PublicKey = nullptr};
  auto confused = *EncodeJWT("HS256", claims(), publicAsSecret);
  EXPECT_FALSE(DecodeJWT(confused, rsaOnly, kNow));
  EXPECT_FALSE(DecodeJWT(confused, k, kNow));

  // Without a public key no RSA token is accepted.
  JWTKeys hmacOnly{.HMACKey = k.HMACKey, .PrivateKey = nullptr, .PublicKey = nullptr};
  auto rs = *EncodeJWT("RS512", claims(), k);
  EXPECT_EQ(DecodeJWT(rs, hmacOnly, kNow).error().text, "no RSA public key is configured");

  // The lookup is asked for the token's family only.
  std::vector<JWTFamily> asked;
  // The lookup is called once the token's header has named its family. Comparing the whole list
  // also shows that each decode asks exactly once.
  JWTKeyLookup lookup = [&](JWTFamily family) -> std::expected<JWTKeys, JWTFailure> {
    asked.push_back(family);
    return k;
  };
  EXPECT_TRUE(DecodeJWT(rs, lookup, kNow));
  EXPECT_TRUE(DecodeJWT(hs, lookup, kNow));
  EXPECT_EQ(asked, (std::vector<JWTFamily>{JWTFamily::RSA, JWTFamily::HMAC}));
}

TEST_F(JWTCodec, SigningNeedsAKeyThatFitsTheMethod) {
  JWTKeys none;
  auto empty = EncodeJWT("HS512", claims(), none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().CodeName, "Server");
  EXPECT_FALSE(EncodeJWT("RS512", claims(), none));
  EXPECT_FALSE(EncodeJWT("none", claims(), keys()));

  // An EVP_PKEY can hold any kind of key, so the type system doesn't keep an EC key out of the RSA
  // slot; signing itself has to refuse it.
  PKey ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  ASSERT_TRUE(ec);
  JWTKeys wrongKind{.HMACKey = "", .PrivateKey = ec, .PublicKey = ec};
  EXPECT_FALSE(EncodeJWT("RS512", claims(), wrongKind));
}

TEST_F(JWTCodec, ReadsPEMKeysWithoutPrompting) {
  // For RSA, "type-specific" is the older PKCS#1 form, which both readers must accept beside the
  // forms the fixture uses.
  EXPECT_TRUE(ReadPublicKeyPEM(pemOf(rsa_.get(), EVP_PKEY_PUBLIC_KEY, "type-specific")));
  EXPECT_TRUE(ReadPrivateKeyPEM(pemOf(rsa_.get(), EVP_PKEY_KEYPAIR, "type-specific")));
  // OpenSSL's default is to ask for a passphrase on the terminal, which would leave a server
  // waiting. An encrypted key must come back as an error instead.
  auto encrypted = ReadPrivateKeyPEM(pemOf(rsa_.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo", "pass"));
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().Msg, "invalid private key");
  EXPECT_FALSE(ReadPublicKeyPEM(""));
  EXPECT_FALSE(ReadPublicKeyPEM("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n"));
  EXPECT_FALSE(ReadPrivateKeyPEM(publicPEM_));
}

TEST(Base64URL, RoundTripsAndRefusesNonCanonicalText) {
  // Lengths from 0 to 4 cover each remainder of a division by 3, where the encoded text ends
  // differently.
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    std::string text = detail::Base64URLEncode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(detail::Base64URLDecode(text), std::string(bytes));
  }
  // The bits 11111011 11111111 split into 62, 63 and 60, which are "-", "_" and "8". The first two
  // are where this alphabet differs from plain base64.
  EXPECT_EQ(detail::Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(detail::Base64URLDecode("Zg=="));
  // The byte "f" encodes as "Zg". The letter h differs from g only in its lowest bit, which
  // belongs to no byte, so accepting it would give one value two spellings.
  EXPECT_FALSE(detail::Base64URLDecode("Zh"));  // stray bits in the last character
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(detail::Base64URLDecode("Z"));
  EXPECT_FALSE(detail::Base64URLDecode("a+b/"));
}

}  // namespace
}  // namespace dravik::request
