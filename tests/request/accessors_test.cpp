/*
 * Exercises the accessors that read a request's values, identity and permissions out of a Context.
 * Tests put a signed token under CtxKeyJWT, or plain values under the other keys, and check either
 * the value or the exact refusal that comes back. Tokens come from CreateToken with typed claims,
 * or from EncodeJWT when a claim must have an odd type or size. The signing key lives in shared
 * settings that Apply replaces, so the order of signing, applying another key and reading decides
 * which tokens are accepted.
 */
#include "request/accessors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "request/jwt.h"
#include "request/jwt_codec.h"
#include "token_settings.h"

namespace dravik::request {
namespace {

using testing_support::Apply;
using testing_support::TokenSettings;

class Accessors : public testing::Test {
 protected:
  // Puts the default key back before each test, so a test that stops early with another key
  // installed can't spoil the next one.
  void SetUp() override { Apply({}); }

  // Takes the claims by value because CreateToken wants a pointer to them. On failure the test is
  // marked failed but goes on with an empty string, which the accessors treat as no JWT at all.
  static std::string token(TokenClaims claims) {
    auto t = CreateToken(Context(), &claims);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  }
  // A token with exactly these claims, signed with the configured HMAC key.
  static std::string rawToken(json::Value claims) {
    // The key is read from a fresh TokenSettings, not from the settings last applied, so these
    // tokens validate only while the defaults are in force. HS512 needs no RSA keys, hence the
    // empty ones.
    auto t = EncodeJWT("HS512", claims, JWTKeys{.HMACKey = TokenSettings{}.hmacKey, .PrivateKey = {}, .PublicKey = {}});
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  }
  // Starts from an empty Context, so the result carries no other value and no record from
  // WithTokenChecks.
  static Context withJWT(const std::string& jwt) { return Context().WithValue(CtxKeyJWT, jwt); }

  // The ASSERT must come first, since a successful result has no error to read. It leaves only
  // this helper, so the calling test goes on to its next check.
  static void expectForbidden(const errors::Result<std::int32_t>& r, std::string_view message) {
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().CodeName, "Forbidden");
    EXPECT_EQ(r.error().Status, 403);
    EXPECT_EQ(r.error().Msg, message);
  }
};

// Reads each accessor from a context that holds its key and from an empty one. A missing plain
// value is a Context error with status 500, unlike the identity accessors below, which answer
// Forbidden with 403.
TEST_F(Accessors, PlainValuesOrAContextError) {
  Context empty;
  Context full = Context()
                     .WithValue(CtxKeyJWT, std::string())
                     .WithValue(CtxKeyService, std::string("api"))
                     .WithValue(CtxKeyRemote, std::string("10.0.0.1"))
                     .WithValue(CtxKeyTraceID, std::string("t-1"))
                     .WithValue(CtxKeyServers, std::vector<URL>{"http://a:8112", "http://b:8112"})
                     .WithValue(CtxKeyTarget, URL("http://a:8112"))
                     .WithValue(CtxKeyOperation, std::string("fetch"))
                     .WithValue(CtxKeyRequestURL, URL("http://a:8112/x"))
                     .WithValue(CtxKeyRequestBody, std::string("{}"))
                     .WithValue(CtxKeyTolvarClusterID, std::int32_t{12})
                     .WithValue(CtxKeyRetries, std::int64_t{3});
  // An empty text counts as present.
  EXPECT_EQ(ContextJWT(full).value(), "");
  EXPECT_EQ(ContextService(full).value(), "api");
  EXPECT_EQ(ContextRemote(full).value(), "10.0.0.1");
  EXPECT_EQ(ContextTraceID(full).value(), "t-1");
  EXPECT_EQ(ContextServers(full).value().size(), 2u);
  EXPECT_EQ(ContextTarget(full).value(), "http://a:8112");
  EXPECT_EQ(ContextOperation(full).value(), "fetch");
  EXPECT_EQ(ContextRequestURL(full).value(), "http://a:8112/x");
  EXPECT_EQ(ContextRequestBody(full).value(), "{}");
  EXPECT_EQ(ContextTolvarClusterID(full).value(), 12);
  EXPECT_EQ(ContextRetries(full).value(), 3);

  // Each Result is a temporary that ends with its initializer, so the error is kept here by value.
  struct Missing {
    std::optional<errors::Error> err;
    const char* message;
  } missing[] = {
      {ContextJWT(empty).error(), "unable to extract JWT from context"},
      {ContextService(empty).error(), "unable to extract service name from context"},
      {ContextRemote(empty).error(), "unable to extract remote address from context"},
      {ContextTraceID(empty).error(), "unable to extract trace ID from context"},
      {ContextServers(empty).error(), "unable to retrieve server list from context"},
      {ContextTarget(empty).error(), "unable to retrieve target host from context"},
      {ContextOperation(empty).error(), "unable to retrieve operation from context"},
      {ContextRequestURL(empty).error(), "unable to retrieve request URL from context"},
      {ContextRequestBody(empty).error(), "unable to retrieve request body from context"},
      {ContextTolvarClusterID(empty).error(), "unable to retrieve tolvar cluster ID from context"},
      {ContextRetries(empty).error(), "unable to retrieve retries from context"},
  };
  for (const auto& m : missing) {
    EXPECT_EQ(m.err->CodeName, "Context");
    EXPECT_EQ(m.err->Status, 500);
    EXPECT_EQ(m.err->Msg, m.message);
  }
}

// A non-empty JWT decides alone. The stored id 5 stands beside it to show that a token without a
// usable account claim, or one that doesn't decode, is refused instead of falling back to that id.
TEST_F(Accessors, AccountIDComesFromTheTokenWhenThereIsOne) {
  // IDValue is named explicitly because a stored id may be an integer or a text.
  Context fromToken = withJWT(token({.AccountID = 42})).WithValue<IDValue>(CtxKeyAccountID, std::int32_t{5});
  EXPECT_EQ(ContextAccountID(fromToken).value(), 42);

  // AccountID keeps its default here, which reads as no account. The refusal differs from that of
  // an invalid token, so the two cases stay distinguishable.
  Context tokenWithoutAid = withJWT(token({.UserID = 1})).WithValue<IDValue>(CtxKeyAccountID, std::int32_t{5});
  expectForbidden(ContextAccountID(tokenWithoutAid), "unable to retrieve account id from context token");

  Context badToken = withJWT("x.y.z").WithValue<IDValue>(CtxKeyAccountID, std::int32_t{5});
  expectForbidden(ContextAccountID(badToken), "invalid token credentials in context");

  // An empty JWT is no JWT.
  Context emptyToken = withJWT("").WithValue<IDValue>(CtxKeyAccountID, std::int32_t{5});
  EXPECT_EQ(ContextAccountID(emptyToken).value(), 5);

  // A claim that does not fit 32 bits names no account.
  expectForbidden(ContextAccountID(withJWT(rawToken({{"aid", 4294967297.0}}))),
                  "unable to retrieve account id from context token");
  // A fraction is cut, not rounded: 7.9 names account 7. The refused 4294967297 above is 2^32 + 1,
  // so merely dropping its high bits would have named account 1.
  EXPECT_EQ(ContextAccountID(withJWT(rawToken({{"aid", 7.9}}))).value(), 7);
}

// Within one request a token's signature is checked once; its time claims on every read.
TEST_F(Accessors, ARequestChecksATokensSignatureOnceAndItsTimesEveryRead) {
  // ValidateToken wraps the precise reason as the cause of its error, and this digs it out. An
  // accepted token or an error without a cause gives "no cause", which matches none of the
  // expected reasons.
  auto refusedFor = [](const errors::Result<json::Value>& r) {
    return r || r.error().Unwrap() == nullptr ? std::string("no cause") : r.error().Unwrap()->Msg;
  };
  // ValidateToken takes no time argument, so the claim must be built from the real clock. An hour
  // ahead leaves the token too early for the whole test.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string valid = token({.AccountID = 42});
  const std::string early = rawToken({{"aid", 43}, {"nbf", now + 3600}});
  // Signed under the default key now but first read after the key has changed, so the request has
  // no earlier check of it to rely on.
  const std::string later = token({.AccountID = 44});
  // Contexts derived from this one share its record: the check made through one WithValue copy
  // below still counts for the next copy.
  Context request = WithTokenChecks(Context());
  EXPECT_EQ(ContextAccountID(request.WithValue(CtxKeyJWT, valid)).value(), 42);
  // The times refuse this token, yet its good signature is recorded. That is why the same read
  // under another key still reports the time and not the signature.
  EXPECT_EQ(refusedFor(ValidateToken(request, early)), "token is not valid yet");

  // Under another key the request still holds both signatures as checked, and still checks the
  // times; a context without the record checks the signatures again.
  TokenSettings otherKey;
  otherKey.hmacKey = "another-key";
  Apply(otherKey);
  EXPECT_EQ(ContextAccountID(request.WithValue(CtxKeyJWT, valid)).value(), 42);
  EXPECT_EQ(refusedFor(ValidateToken(request, early)), "token is not valid yet");
  expectForbidden(ContextAccountID(withJWT(valid)), "invalid token credentials in context");
  EXPECT_EQ(refusedFor(ValidateToken(Context(), early)), "signature is invalid");

  // A refusal is never remembered: with the right key back, the same text passes.
  expectForbidden(ContextAccountID(request.WithValue(CtxKeyJWT, later)), "invalid token credentials in context");
  Apply({});
  EXPECT_EQ(ContextAccountID(request.WithValue(CtxKeyJWT, later)).value(), 44);
}

TEST_F(Accessors, AccountIDWithoutATokenReadsIntegersAndDecimalTexts) {
  // An empty want means the text is refused. The whole text must be a decimal that fits 32 bits:
  // "12a" has a tail, and 4294967296 is 2^32, while 2147483647 is the largest value that passes.
  struct Case {
    IDValue value;
    std::optional<std::int32_t> want;
  } cases[] = {
      {std::int32_t{7}, 7},          {std::string("12"), 12},          {std::string("-3"), -3},
      {std::string("12a"), {}},      {std::string("4294967296"), {}}, {std::string(""), {}},
      {std::string("2147483647"), 2147483647},
  };
  for (const auto& c : cases) {
    auto r = ContextAccountID(Context().WithValue(CtxKeyAccountID, c.value));
    if (c.want) {
      EXPECT_EQ(r.value(), *c.want);
    } else {
      expectForbidden(r, "unable to retrieve account id from context");
    }
  }
  // No id at all gives the same refusal as an unreadable one, so the message doesn't tell them
  // apart.
  expectForbidden(ContextAccountID(Context()), "unable to retrieve account id from context");
}

// User ids follow the same path as account ids, token first and stored value otherwise. For the
// token id, a context without a JWT and a token without a usable id have separate messages.
TEST_F(Accessors, UserIDAndAuthTokenID) {
  EXPECT_EQ(ContextUserID(withJWT(token({.UserID = 8}))).value(), 8);
  expectForbidden(ContextUserID(withJWT(token({.AccountID = 1}))), "unable to retrieve user id from context token");
  EXPECT_EQ(ContextUserID(Context().WithValue<IDValue>(CtxKeyUserID, std::string("9"))).value(), 9);
  expectForbidden(ContextUserID(Context()), "unable to retrieve user id from context");
  expectForbidden(ContextUserID(withJWT("bad")), "invalid token credentials in context");

  EXPECT_EQ(ContextAuthTokenID(withJWT(token({.TokenID = 77}))).value(), 77);
  expectForbidden(ContextAuthTokenID(Context()), "unable to retrieve authentication token from context");
  expectForbidden(ContextAuthTokenID(withJWT("bad")), "invalid token credentials in context");
  // An id of 0 counts as none, and a claim must be a number: the text "5" is refused here,
  // although a stored user or account id may be a text.
  expectForbidden(ContextAuthTokenID(withJWT(rawToken({{"tid", 0}}))),
                  "unable to retrieve authentication token id from context");
  expectForbidden(ContextAuthTokenID(withJWT(rawToken({{"tid", "5"}}))),
                  "unable to retrieve authentication token id from context");
}

TEST_F(Accessors, PermissionCheckTable) {
  // No value means no JWT, which is a different path from a valid token that holds 0.
  auto withPerm = [&](std::optional<int> perm) {
    if (!perm) return Context();
    return withJWT(token({.Perm = static_cast<Permissions>(*perm)}));
  };
  // Read is allowed even with nothing held. Held 4 is refused write and 6 is allowed it, 1 is
  // enough for admin, and super needs 7. A super refusal carries the admin text, so the message
  // doesn't tell which of the two was required.
  struct Case {
    std::optional<int> held;  // none: no JWT
    Permissions required;
    const char* refusal;  // none: allowed
  } cases[] = {
      {std::nullopt, PermRead, nullptr},
      {std::nullopt, PermWrite, "write permission is required to perform this request"},
      {0, PermRead, nullptr},
      {4, PermWrite, "write permission is required to perform this request"},
      {6, PermWrite, nullptr},
      {6, PermAdmin, "admin permission is required to perform this request"},
      {6, PermSuper, "admin permission is required to perform this request"},
      {1, PermAdmin, nullptr},
      {1, PermSuper, "admin permission is required to perform this request"},
      {7, PermRead, nullptr},
      {7, PermWrite, nullptr},
      {7, PermAdmin, nullptr},
      {7, PermSuper, nullptr},
  };
  for (const auto& c : cases) {
    auto st = ContextHasPermissions(withPerm(c.held), c.required);
    std::string label = fmt::format("held {} required {}", c.held ? *c.held : -1, c.required);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st) << label;
    } else {
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().CodeName, "Forbidden") << label;
      EXPECT_EQ(st.error().Msg, c.refusal) << label;
    }
  }
  // Held 7 passes each check in the table above, so these refusals come from the required value
  // itself. Zero and combinations such as 3 or 6 are a caller's mistake, reported as InvalidValue
  // with 400 and not as Forbidden.
  for (Permissions other : {0, 3, 5, 6, 8, 255}) {
    auto st = ContextHasPermissions(withPerm(7), other);
    ASSERT_FALSE(st) << int(other);
    EXPECT_EQ(st.error().CodeName, "InvalidValue");
    EXPECT_EQ(st.error().Status, 400);
    EXPECT_EQ(st.error().Msg, "invalid permissions check value");
  }
}

TEST_F(Accessors, PermissionsNeedAValidToken) {
  // ContextPermissions returns a bare value and no Result, so a token that fails validation looks
  // the same as one that holds 0.
  std::string adminToken = token({.Perm = PermSuper});
  EXPECT_EQ(ContextPermissions(withJWT(adminToken)), PermSuper);
  // The same token under another key is no valid token.
  TokenSettings other;
  other.hmacKey = "another-key";
  Apply(other);
  EXPECT_EQ(ContextPermissions(withJWT(adminToken)), 0);
  EXPECT_FALSE(ContextHasPermissions(withJWT(adminToken), PermWrite));
  // Read passes with 0 held, so success here says nothing about whether the token validates.
  EXPECT_TRUE(ContextHasPermissions(withJWT(adminToken), PermRead));
  // The defaults must be back before rawToken is used, since it signs with the default key.
  Apply({});
  // Only the low 8 bits of the claim count; a claim that is no number counts as none.
  EXPECT_EQ(ContextPermissions(withJWT(rawToken({{"perm", 262.9}}))), 6);
  // The 262.9 above is cut to 262, which is 256 + 6, and the low 8 bits leave 6. The text "7"
  // would pass each check in the table if it were parsed, but it reads as 0.
  EXPECT_EQ(ContextPermissions(withJWT(rawToken({{"perm", "7"}}))), 0);
}

TEST_F(Accessors, CopyWithoutTimeoutKeepsTheValuesAndOutlivesTheRequest) {
  // A key that has no request accessor, used to show that the copy carries the request's own
  // values and not whatever else was stored.
  static const Key<int> kOther{"other"};
  std::string jwt = token({.AccountID = 31});
  // The request is ended twice over, by a timeout of zero and by cancel, so a copy still tied to
  // either would be done as well.
  auto [request, cancel] = withJWT(jwt)
                               .WithValue<IDValue>(CtxKeyAccountID, std::string("31"))
                               .WithValue(CtxKeyTraceID, std::string("trace-1"))
                               .WithValue(CtxKeyRetries, std::int64_t{2})
                               .WithValue(kOther, 1)
                               .WithTimeout(std::chrono::milliseconds(0));
  cancel();
  ASSERT_TRUE(request.Done());

  Context copy = ContextCopyWithoutTimeout(request);
  EXPECT_FALSE(copy.Done());
  EXPECT_FALSE(copy.Deadline());
  EXPECT_EQ(ContextJWT(copy).value(), jwt);
  // The JWT is copied too, so this 31 is read from the token and not from the stored text.
  EXPECT_EQ(ContextAccountID(copy).value(), 31);
  EXPECT_EQ(ContextTraceID(copy).value(), "trace-1");
  EXPECT_EQ(ContextRetries(copy).value(), 2);
  // A value the request never had stays absent in the copy and isn't filled with an empty text.
  EXPECT_FALSE(ContextService(copy));
  EXPECT_EQ(copy.Value(kOther), nullptr);
}

}  // namespace
}  // namespace dravik::request
