/*
 * Drives token creation and validation end to end against the process-wide configuration. A test
 * writes its settings with Apply, obtains a token from CreateToken or EncodeJWT, then decodes its
 * segments directly or passes it to ValidateToken. Settings stay in force until the next Apply, so
 * each change of key or method has to be applied before the call that should see it. Refused
 * tokens go through one helper that looks at both the outer error and the cause it wraps.
 */
#include "request/jwt.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <chrono>
#include <thread>
#include <utility>
#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "request/detail/base64url.h"
#include "request/jwt_codec.h"
#include "token_settings.h"

namespace dravik::request {
namespace {

using testing_support::Apply;
using testing_support::TempDir;
using testing_support::TestRSAKeys;
using testing_support::TokenSettings;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Decodes one dot-separated part of a token without looking at the signature; index 0 is the
// header and 1 the payload. For "h.p.s" and index 1, start moves to 2 and end is 3, so "p" is
// decoded. The index has to exist in the token: a failed find returns npos, and npos + 1 wraps to
// 0, which starts over at the first segment.
json::Value segment(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  std::size_t end = token.find('.', start);
  auto bytes = detail::Base64URLDecode(token.substr(start, end == std::string::npos ? std::string::npos : end - start));
  EXPECT_TRUE(bytes);
  // EXPECT records a failure but does not return, so a failed decode goes on with empty text and
  // the caller gets a null value instead of a dereferenced empty result.
  auto value = json::ReadAll(bytes ? *bytes : "");
  EXPECT_TRUE(value);
  return value ? *value : json::Value();
}

// The HMAC key keeps its default here, so tokens of both the HMAC and the RSA family can be
// checked under these settings.
TokenSettings rsaSettings() {
  TokenSettings s;
  s.method = "RS512";
  s.privateKeyPEM = TestRSAKeys().privatePEM;
  s.publicKeyPEM = TestRSAKeys().publicPEM;
  return s;
}

// The clock is read twice, so exp minus iat is 60, or 59 when a second ticks over between the two
// reads. Tests should not compare that difference exactly.
json::Value freshClaims() {
  json::Value c = json::Value::object();
  c["exp"] = now() + 60;
  c["iat"] = now();
  c["aid"] = 3;
  c["perm"] = 7;
  return c;
}

// ASSERT needs a void function and returns from this helper only, so the calling test carries on
// after a failure. The cause is matched as a substring, which leaves room for other text around
// it.
void expectParseFailure(const errors::Result<json::Value>& r, std::string_view cause) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().CodeName, "InvalidValue");
  EXPECT_EQ(r.error().Status, 400);
  EXPECT_EQ(r.error().Msg, "failed to parse token");
  ASSERT_NE(r.error().Unwrap(), nullptr);
  EXPECT_NE(r.error().Unwrap()->Msg.find(cause), std::string::npos) << r.error().Unwrap()->Msg;
}

TEST(CreateToken, DefaultSettingsIssueAnHS512TokenOfTwoHours) {
  Apply({});
  // CreateToken fills in this object as well as returning the token; the times it wrote are
  // compared with the payload below.
  TokenClaims claims;
  auto token = CreateToken(Context(), &claims);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(json::Write(segment(*token, 0)), R"({"alg":"HS512","typ":"JWT"})");
  json::Value payload = segment(*token, 1);
  EXPECT_EQ(payload["iss"], "dravik");
  // The default lifetime of "2h" is 7200 seconds. The difference is exact because both numbers
  // come from the same token.
  EXPECT_EQ(payload["exp"].get<std::int64_t>() - payload["iat"].get<std::int64_t>(), 7200);
  // A zero account ID is left out of the payload, while a zero perm is still written.
  EXPECT_FALSE(payload.contains("aid"));
  EXPECT_EQ(payload["perm"], 0);
  // Comparing the whole text also fixes the key order and proves that no other claim slipped in.
  // Doubled braces are how fmt writes a literal brace.
  EXPECT_EQ(json::Write(payload), fmt::format(R"({{"exp":{},"iat":{},"iss":"dravik","perm":0}})", claims.ExpiresAt,
                                              claims.IssuedAt));

  auto validated = ValidateToken(Context(), *token);
  ASSERT_TRUE(validated) << validated.error().Text();
  // Validated claims carry their numbers as floating point, although the token text holds
  // integers. That is why other tests read them with get<double>().
  EXPECT_TRUE((*validated)["exp"].is_number_float());
}

TEST(CreateToken, WritesTheCallersClaimsInOrderAndFallsBackOnEmptySettings) {
  TokenSettings s;
  // Neither value is usable as it stands: a zero lifetime falls back to 7200 seconds and an empty
  // issuer to "authentication_service", as the checks below show.
  s.expiresIn = "0s";
  s.issuer = "";
  Apply(s);
  // Designated initializers have to follow the declaration order of the members in C++. That order
  // is not the order of the payload, where exp comes before jti and iat after it.
  TokenClaims claims{.Audience = "web", .ID = "j1", .NotBefore = 1, .Subject = "me", .AccountID = 5, .UserID = 6,
                     .TokenID = 8, .Perm = PermRead | PermWrite};
  auto token = CreateToken(Context(), &claims);
  ASSERT_TRUE(token);
  EXPECT_EQ(claims.Issuer, "authentication_service");
  EXPECT_EQ(claims.ExpiresAt - claims.IssuedAt, 7200);
  EXPECT_EQ(json::Write(segment(*token, 1)),
            fmt::format(R"({{"aud":"web","exp":{},"jti":"j1","iat":{},"iss":"authentication_service","nbf":1,)"
                        R"("sub":"me","aid":5,"uid":6,"tid":8,"perm":6}})",
                        claims.ExpiresAt, claims.IssuedAt));
}

// Tokens made within one second from the same inputs are the same bytes, and a thread hands them
// out again; any difference in the claims or the signing settings must give a token of its own.
TEST(CreateToken, ATokenIsOnlyReusedForTheSameClaimsAndSigningSettings) {
  TokenSettings keyA;
  keyA.hmacKey = "key-a";
  TokenSettings keyB;
  keyB.hmacKey = "key-b";
  TokenSettings issuerB = keyB;
  issuerB.issuer = "other";
  struct Case {
    TokenSettings settings;
    TokenClaims claims;
  };
  // The second row repeats the first, so it may be handed the same token. The next rows each
  // change one claim, and the later ones change the key, the issuer or the method. The last row
  // returns to the first, so a token left from an earlier row must not come back with the wrong
  // contents or key.
  const Case cases[] = {
      {keyA, {.AccountID = 5, .UserID = 6, .TokenID = 7, .Perm = PermRead}},
      {keyA, {.AccountID = 5, .UserID = 6, .TokenID = 7, .Perm = PermRead}},
      {keyA, {.AccountID = 9, .UserID = 6, .TokenID = 7, .Perm = PermRead}},
      {keyA, {.AccountID = 5, .UserID = 8, .TokenID = 7, .Perm = PermRead}},
      {keyA, {.AccountID = 5, .UserID = 6, .TokenID = 3, .Perm = PermRead}},
      {keyA, {.AccountID = 5, .UserID = 6, .TokenID = 7, .Perm = PermRead | PermWrite}},
      {keyB, {.AccountID = 5, .UserID = 6, .TokenID = 7, .Perm = PermRead}},
      {issuerB, {.AccountID = 5, .UserID = 6, .TokenID = 7, .Perm = PermRead}},
      {rsaSettings(), {.AccountID = 5, .UserID = 6, .TokenID = 7, .Perm = PermRead}},
      {keyA, {.AccountID = 5, .UserID = 6, .TokenID = 7, .Perm = PermRead}},
  };
  for (const auto& c : cases) {
    Apply(c.settings);
    // A fresh copy is needed because CreateToken writes the times and issuer into the claims it is
    // given, and the table is const.
    TokenClaims claims = c.claims;
    auto token = CreateToken(Context(), &claims);
    ASSERT_TRUE(token) << token.error().Text();
    // Validated under the settings of this moment: a token signed with an earlier key fails.
    auto validated = ValidateToken(Context(), *token);
    ASSERT_TRUE(validated) << c.settings.hmacKey << " " << c.settings.method << ": " << validated.error().Text();
    EXPECT_EQ(json::Write(segment(*token, 0)), fmt::format(R"({{"alg":"{}","typ":"JWT"}})", c.settings.method));
    // The times come from this call's claims object, so a reused token is correct only if its exp
    // and iat agree with what the caller was told.
    EXPECT_EQ(json::Write(segment(*token, 1)),
              fmt::format(R"({{"exp":{},"iat":{},"iss":"{}","aid":{},"uid":{},"tid":{},"perm":{}}})",
                          claims.ExpiresAt, claims.IssuedAt, c.settings.issuer, c.claims.AccountID, c.claims.UserID,
                          c.claims.TokenID, c.claims.Perm));
  }
}

TEST(CreateToken, RefusesAbsentClaimsUnusableMethodsAndMissingKeys) {
  Apply({});
  // A null pointer is reported as the caller's mistake, InvalidParameter, whereas the signing
  // failures below are reported as Server.
  auto absent = CreateToken(Context(), nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().CodeName, "InvalidParameter");
  EXPECT_EQ(absent.error().Msg, "invalid token claims");

  TokenSettings emptyKey;
  emptyKey.hmacKey = "";
  TokenSettings otherMethod;
  // HS256 is refused for issuing tokens even though ValidateToken accepts tokens that use it, as
  // the algorithm test below shows.
  otherMethod.method = "HS256";
  TokenSettings noMethod;
  noMethod.method = "";
  // RSA chosen with no private key: the method stays RSA and nothing is signed with HMAC.
  TokenSettings rsaWithoutKey = rsaSettings();
  rsaWithoutKey.privateKeyPEM = "";
  rsaWithoutKey.hmacKey = "";
  TokenSettings rsaWithBadKey = rsaSettings();
  // A well-formed PEM of the wrong kind: the public half cannot stand in for the private key, so
  // signing fails as it does with no key.
  rsaWithBadKey.privateKeyPEM = TestRSAKeys().publicPEM;
  for (const auto& s : {emptyKey, otherMethod, noMethod, rsaWithoutKey, rsaWithBadKey}) {
    Apply(s);
    TokenClaims claims;
    auto r = CreateToken(Context(), &claims);
    ASSERT_FALSE(r) << s.method;
    EXPECT_EQ(r.error().CodeName, "Server");
    EXPECT_EQ(r.error().Msg, "failed to sign token");
    // A failed call must leave the configured method as it was, so it cannot quietly switch to
    // another algorithm for the next token.
    EXPECT_EQ(config::TokenSigningMethod(), s.method);
  }
}

TEST(Tokens, EverySupportedAlgorithmIsValidatedWithItsFamilysKey) {
  TokenSettings s = rsaSettings();
  Apply(s);
  // One key set serves both families: EncodeJWT signs with the HMAC key for the HS names and with
  // the private key for the RS names.
  JWTKeys keys{.HMACKey = s.hmacKey, .PrivateKey = config::TokenPrivateKey(), .PublicKey = config::TokenPublicKey()};
  // The configured method stays RS512 throughout the loop, yet the HS tokens pass too. Validation
  // therefore follows the alg in the token's header and not the method used for issuing.
  for (const char* alg : {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512"}) {
    auto token = EncodeJWT(alg, freshClaims(), keys);
    ASSERT_TRUE(token) << alg;
    auto claims = ValidateToken(Context(), *token);
    ASSERT_TRUE(claims) << alg << ": " << claims.error().Text();
    EXPECT_EQ((*claims)["aid"].get<double>(), 3.0);
  }
  // The system's own RSA tokens round-trip.
  TokenClaims claims{.AccountID = 9};
  auto token = CreateToken(Context(), &claims);
  ASSERT_TRUE(token);
  EXPECT_EQ(segment(*token, 0)["alg"], "RS512");
  auto validated = ValidateToken(Context(), *token);
  ASSERT_TRUE(validated);
  EXPECT_EQ((*validated)["aid"].get<double>(), 9.0);
}

TEST(ValidateToken, RefusesExpiredTamperedAndUnconfiguredTokens) {
  TokenSettings s = rsaSettings();
  Apply(s);
  JWTKeys keys{.HMACKey = s.hmacKey, .PrivateKey = config::TokenPrivateKey(), .PublicKey = config::TokenPublicKey()};

  json::Value expired = freshClaims();
  // Only the expiry is wrong; the token is properly signed, so the refusal has to come from the
  // time check.
  expired["exp"] = now() - 10;
  expectParseFailure(ValidateToken(Context(), *EncodeJWT("HS512", expired, keys)), "expired");

  std::string good = *EncodeJWT("HS512", freshClaims(), keys);
  json::Value raised = freshClaims();
  raised["perm"] = 255;
  // Puts a payload with perm 255 between the header and signature of a token signed for perm 7.
  // The rfind result points at the last dot, so that dot is carried over with the signature.
  std::string tampered = good.substr(0, good.find('.')) + "." + detail::Base64URLEncode(json::Write(raised)) +
                         good.substr(good.rfind('.'));
  expectParseFailure(ValidateToken(Context(), tampered), "signature is invalid");

  // The trailing dot gives the token an empty third segment. It therefore has the right number of
  // parts, and the refusal is about the method and not the shape.
  std::string none = detail::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                     detail::Base64URLEncode(json::Write(freshClaims())) + ".";
  expectParseFailure(ValidateToken(Context(), none), "invalid token signing method");
  expectParseFailure(ValidateToken(Context(), "not a token"), "segments");

  // A key pair's public half used as an HMAC secret signs nothing this server accepts.
  JWTKeys confusion{.HMACKey = s.publicKeyPEM, .PrivateKey = nullptr, .PublicKey = nullptr};
  expectParseFailure(ValidateToken(Context(), *EncodeJWT("HS256", freshClaims(), confusion)), "signature is invalid");

  // Without an HMAC key, HMAC tokens are refused, even one made with the empty key itself.
  std::string rsaToken = *EncodeJWT("RS512", freshClaims(), keys);
  s.hmacKey = "";
  Apply(s);
  expectParseFailure(ValidateToken(Context(), good), "no HMAC key");
  std::string input = detail::Base64URLEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                      detail::Base64URLEncode(json::Write(freshClaims()));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // Computes the MAC directly with a zero-length key. The signature would match if validation ran
  // HMAC with the empty setting, so only an explicit check for a missing key refuses it.
  HMAC(EVP_sha512(), "", 0, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen);
  // The buffer has room for the largest digest, so the length has to come from macLen, which is 64
  // bytes for SHA-512.
  std::string emptyKeyed = input + "." + detail::Base64URLEncode(std::string_view(reinterpret_cast<char*>(mac), macLen));
  expectParseFailure(ValidateToken(Context(), emptyKeyed), "no HMAC key");
  ASSERT_TRUE(ValidateToken(Context(), rsaToken));

  // Without a public key, RSA tokens are refused.
  s = TokenSettings{};
  Apply(s);
  expectParseFailure(ValidateToken(Context(), rsaToken), "no RSA public key");
}

// A thread keeps the tokens whose signature passed; one that passed must still be refused once
// the key it was signed with is no longer the configured key, and expire all the same.
TEST(ValidateToken, ATokenThatPassedIsCheckedAgainstTheKeyOfTheMoment) {
  TokenSettings s;
  Apply(s);
  JWTKeys keys{.HMACKey = s.hmacKey, .PrivateKey = nullptr, .PublicKey = nullptr};
  std::string token = *EncodeJWT("HS512", freshClaims(), keys);
  // The configured key goes from the signing key to another, to none and back again. The last step
  // shows that earlier refusals do not stick to the token.
  for (const auto& [key, passes] : {std::pair{s.hmacKey, true}, {"another-key", false}, {"", false},
                                    {s.hmacKey, true}}) {
    TokenSettings current = s;
    current.hmacKey = key;
    Apply(current);
    // The second read repeats the check after the first has had its chance to store something, so
    // a remembered result must agree with a fresh one.
    for (int read = 0; read < 2; ++read) {
      auto validated = ValidateToken(Context(), token);
      EXPECT_EQ(bool(validated), passes) << key;
    }
  }
  // A token that passed while fresh is refused once its expiry is behind it.
  json::Value soon = freshClaims();
  soon["exp"] = now() + 1;
  std::string expiring = *EncodeJWT("HS512", soon, keys);
  ASSERT_TRUE(ValidateToken(Context(), expiring));
  // Times are whole seconds, so the wait has to cover the rounding. A token made at 100.9 expires
  // at 101 and is checked at 103.0; one made at 100.0 is checked at 102.1, which still counts as
  // 102 and lies past 101.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  expectParseFailure(ValidateToken(Context(), expiring), "expired");
}

TEST(ReadKeyFiles, KeyFilesFillEmptyKeySettings) {
  TempDir dir;
  TokenSettings s;
  s.method = "RS512";
  // The two PEM settings are empty by default, so clearing this one leaves all three keys to be
  // supplied by the files below.
  s.hmacKey = "";
  s.privateKeyFile = dir.Write("private.pem", TestRSAKeys().privatePEM);
  s.publicKeyFile = dir.Write("public.pem", TestRSAKeys().publicPEM);
  s.hmacKeyFile = dir.Write("hmac.key", "file-secret\n");
  Apply(s);

  TokenClaims claims{.UserID = 4};
  auto token = CreateToken(Context(), &claims);
  ASSERT_TRUE(token) << token.error().Text();
  // The file's text lands in the setting byte for byte. The trailing newline is part of the key,
  // so trimming it would change every signature made from that file.
  EXPECT_EQ(config::TokenHMACKey(), "file-secret\n");

  // The public key is read from its file when a token meets an empty setting.
  s.publicKeyPEM = "";
  s.privateKeyFile = "";
  s.hmacKeyFile = "";
  // Writes the public key setting back to empty, in case the call above filled it. Only the public
  // key file is still named, so validation has to load the key by itself.
  Apply(s);
  ASSERT_FALSE(config::TokenPublicKey());
  auto validated = ValidateToken(Context(), *token);
  ASSERT_TRUE(validated) << validated.error().Text();
  EXPECT_EQ((*validated)["uid"].get<double>(), 4.0);
  EXPECT_EQ(config::TokenSigningMethod(), "RS512");
}

TEST(ReadKeyFiles, UnreadableFilesFailSigningAndValidation) {
  TempDir dir;
  TokenSettings s;
  // The HMAC key keeps its default text, yet signing still fails: a named file that cannot be read
  // is an error even when the key is already set.
  s.hmacKeyFile = dir.Missing("hmac.key");
  Apply(s);
  TokenClaims claims;
  auto r = CreateToken(Context(), &claims);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().CodeName, "Server");
  EXPECT_EQ(r.error().Msg, "unable to read key files");
  ASSERT_NE(r.error().Unwrap(), nullptr);
  EXPECT_EQ(r.error().Unwrap()->Msg, "failed to read hmac key file");

  // Pointers to members let one loop body set a different file field in each round. Called
  // directly, ReadKeyFiles returns the specific message as the outer error, whereas CreateToken
  // wraps it under its own.
  for (auto [file, message] : {std::pair{&TokenSettings::privateKeyFile, "failed to read private key file"},
                               std::pair{&TokenSettings::publicKeyFile, "failed to read public key file"}}) {
    TokenSettings t;
    t.*file = dir.Missing("key.pem");
    Apply(t);
    auto st = ReadKeyFiles();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().CodeName, "Server");
    EXPECT_EQ(st.error().Msg, message);
  }

  // An RSA token meeting an empty public key and an unreadable key file.
  TokenSettings signer = rsaSettings();
  Apply(signer);
  // RS256 needs only the private key to sign, so the other two can stay empty.
  JWTKeys keys{.HMACKey = "", .PrivateKey = config::TokenPrivateKey(), .PublicKey = nullptr};
  std::string rsaToken = *EncodeJWT("RS256", freshClaims(), keys);
  TokenSettings validator;
  validator.publicKeyFile = dir.Missing("public.pem");
  Apply(validator);
  expectParseFailure(ValidateToken(Context(), rsaToken), "unable to read key file");
}

}  // namespace
}  // namespace dravik::request
