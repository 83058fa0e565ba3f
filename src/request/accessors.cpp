/*
 * Reads typed values out of a request context and turns absent ones into errors. Identity and
 * permission lookups go through the JWT instead: contextToken finds it, ValidateToken yields its
 * claims, and numericClaim or int32Claim takes out one number. No claims are kept between calls,
 * so a caller that needs several pays for a validation each time. ContextCopyWithoutTimeout builds
 * a separate context from a fixed list of keys.
 */
#include "request/accessors.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "request/detail/text_values.h"
#include "request/jwt.h"

namespace dravik::request {
namespace {

// The default location is evaluated at the call, so the error points to the accessor that asked
// and not to this helper.
template <class T>
errors::Result<T> plainValue(const Context& ctx, const ContextKeyOf<T>& key, const char* missing,
                             std::source_location where = std::source_location::current()) {
  if (const T* v = ctx.Value(key)) return *v;
  return std::unexpected(errors::New(errors::ErrContext, missing, where));
}

// The context's JWT: a non-empty text under the JWT key.
std::optional<std::string_view> contextToken(const Context& ctx) {
  const std::string* token = ctx.Value(CtxKeyJWT);
  // An empty token counts as absent, which lets identity go on to the plain values, whereas
  // ContextJWT returns the empty text as a value.
  if (token == nullptr || token->empty()) return std::nullopt;
  // The view points into the string held by the context, so it must not be used after that context
  // is gone.
  return *token;
}

// A numeric claim truncated toward zero; none when absent, not a number or beyond 64 bits.
std::optional<std::int64_t> numericClaim(const json::Value& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return detail::TruncateToInt64(it->get<double>());
}

// The range check follows the truncation: 42.9 gives 42, while 3000000000 fits 64 bits but not 32
// and gives none instead of a wrapped id.
std::optional<std::int32_t> int32Claim(const json::Value& claims, const char* name) {
  auto n = numericClaim(claims, name);
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*n);
}

errors::Error forbidden(const char* message, std::source_location where) {
  return errors::New(errors::ErrForbidden, message, where);
}

// The claim to read, and the two failure texts: one for a valid token without a usable claim, one
// for a context without a usable plain value.
struct IdentityMessages {
  const char* claim;
  const char* fromToken;
  const char* fromContext;
};

// A token that is present closes the way to the plain value. With a plain id of 7 and a token that
// lacks the claim, the result is "Forbidden", not 7.
errors::Result<std::int32_t> identity(const Context& ctx, const ContextKeyOf<IDValue>& key,
                                      const IdentityMessages& messages, std::source_location where) {
  if (auto token = contextToken(ctx)) {
    auto claims = ValidateToken(ctx, *token);
    if (!claims) return std::unexpected(forbidden("invalid token credentials in context", where));
    if (auto id = int32Claim(*claims, messages.claim)) return *id;
    return std::unexpected(forbidden(messages.fromToken, where));
  }
  if (const IDValue* value = ctx.Value(key)) {
    // The plain value may be a number or decimal text. The text "15" gives 15, while "2147483648"
    // is one above the 32-bit maximum and falls through to the error below.
    if (const auto* id = std::get_if<std::int32_t>(value)) return *id;
    if (const auto* text = std::get_if<std::string>(value)) {
      auto n = detail::ParseDecimalInt64(*text);
      if (n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(*n);
      }
    }
  }
  return std::unexpected(forbidden(messages.fromContext, where));
}

}  // namespace

errors::Result<std::string> ContextJWT(const Context& ctx) {
  return plainValue(ctx, CtxKeyJWT, "unable to extract JWT from context");
}
errors::Result<std::string> ContextService(const Context& ctx) {
  return plainValue(ctx, CtxKeyService, "unable to extract service name from context");
}
errors::Result<std::string> ContextRemote(const Context& ctx) {
  return plainValue(ctx, CtxKeyRemote, "unable to extract remote address from context");
}
errors::Result<std::string> ContextTraceID(const Context& ctx) {
  return plainValue(ctx, CtxKeyTraceID, "unable to extract trace ID from context");
}
errors::Result<std::vector<URL>> ContextServers(const Context& ctx) {
  return plainValue(ctx, CtxKeyServers, "unable to retrieve server list from context");
}
errors::Result<URL> ContextTarget(const Context& ctx) {
  return plainValue(ctx, CtxKeyTarget, "unable to retrieve target host from context");
}
errors::Result<std::string> ContextOperation(const Context& ctx) {
  return plainValue(ctx, CtxKeyOperation, "unable to retrieve operation from context");
}
errors::Result<URL> ContextRequestURL(const Context& ctx) {
  return plainValue(ctx, CtxKeyRequestURL, "unable to retrieve request URL from context");
}
errors::Result<std::string> ContextRequestBody(const Context& ctx) {
  return plainValue(ctx, CtxKeyRequestBody, "unable to retrieve request body from context");
}
errors::Result<std::int32_t> ContextTolvarClusterID(const Context& ctx) {
  return plainValue(ctx, CtxKeyTolvarClusterID, "unable to retrieve tolvar cluster ID from context");
}
errors::Result<std::int64_t> ContextRetries(const Context& ctx) {
  return plainValue(ctx, CtxKeyRetries, "unable to retrieve retries from context");
}

errors::Result<std::int32_t> ContextAccountID(const Context& ctx) {
  // The location is taken here and passed down so that the error names this accessor rather than
  // identity.
  return identity(ctx, CtxKeyAccountID,
                  {"aid", "unable to retrieve account id from context token", "unable to retrieve account id from context"},
                  std::source_location::current());
}

errors::Result<std::int32_t> ContextUserID(const Context& ctx) {
  return identity(ctx, CtxKeyUserID,
                  {"uid", "unable to retrieve user id from context token", "unable to retrieve user id from context"},
                  std::source_location::current());
}

// Has no plain value to fall back on, so a context without a token always fails.
errors::Result<std::int32_t> ContextAuthTokenID(const Context& ctx) {
  auto token = contextToken(ctx);
  if (!token) return std::unexpected(errors::New(errors::ErrForbidden, "unable to retrieve authentication token from context"));
  auto claims = ValidateToken(ctx, *token);
  if (!claims) return std::unexpected(errors::New(errors::ErrForbidden, "invalid token credentials in context"));
  auto id = int32Claim(*claims, "tid");
  // An id of 0 counts as missing, which also refuses a claim of 0.5 because it truncates to 0. The
  // account and user ids have no such check.
  if (!id || *id == 0) {
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to retrieve authentication token id from context"));
  }
  return *id;
}

// Each failure gives 0, so the caller cannot tell a missing or invalid token from one that grants
// nothing.
Permissions ContextPermissions(const Context& ctx) {
  auto token = contextToken(ctx);
  if (!token) return 0;
  auto claims = ValidateToken(ctx, *token);
  if (!claims) return 0;
  auto perm = numericClaim(*claims, "perm");
  if (!perm) return 0;
  // Keeps the lowest eight bits: a claim of 260 is 256 + 4 and gives 4.
  return static_cast<Permissions>(static_cast<std::uint64_t>(*perm) & 0xFF);
}

errors::Status ContextHasPermissions(const Context& ctx, Permissions required) {
  // Reading is allowed to every caller, so only the other levels pay for reading the token's claims.
  switch (required) {
    case PermRead:
      return {};
    case PermWrite:
      if ((ContextPermissions(ctx) & PermWrite) == PermWrite) return {};
      return std::unexpected(errors::New(errors::ErrForbidden, "write permission is required to perform this request"));
    case PermAdmin:
    case PermSuper:
      // Comparing with the full required value refuses a caller who holds just some of its bits; a
      // test for non-zero would let that caller pass.
      if ((ContextPermissions(ctx) & required) == required) return {};
      return std::unexpected(errors::New(errors::ErrForbidden, "admin permission is required to perform this request"));
    default:
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid permissions check value"));
  }
}

namespace {

// An absent value adds nothing to the copy, so its accessor fails on the copy just as it does on
// the source.
template <class T>
Context copyValue(const Context& from, Context to, const ContextKeyOf<T>& key) {
  if (const T* v = from.Value(key)) return to.WithValue(key, *v);
  return to;
}

}  // namespace

Context ContextCopyWithoutTimeout(const Context& ctx) {
  // Starts from the background context because WithoutDeadline keeps the old one as parent, and
  // with it each value stored there. A new context key needs its own line below, or work running
  // on the copy will not see it.
  Context copy = Context::Background();
  copy = copyValue(ctx, copy, CtxKeyBuildTime);
  copy = copyValue(ctx, copy, CtxKeyCommitID);
  copy = copyValue(ctx, copy, CtxKeyJWT);
  copy = copyValue(ctx, copy, CtxKeyRequestURL);
  copy = copyValue(ctx, copy, CtxKeyRequestBody);
  copy = copyValue(ctx, copy, CtxKeyOperation);
  copy = copyValue(ctx, copy, CtxKeyService);
  copy = copyValue(ctx, copy, CtxKeyTraceEvent);
  copy = copyValue(ctx, copy, CtxKeyTraceID);
  copy = copyValue(ctx, copy, CtxKeySpanID);
  copy = copyValue(ctx, copy, CtxKeyServers);
  copy = copyValue(ctx, copy, CtxKeyTarget);
  copy = copyValue(ctx, copy, CtxKeyAccountID);
  copy = copyValue(ctx, copy, CtxKeyUserID);
  copy = copyValue(ctx, copy, CtxKeyTolvarClusterID);
  copy = copyValue(ctx, copy, CtxKeyRemote);
  copy = copyValue(ctx, copy, CtxKeyRetries);
  return copy;
}

}  // namespace dravik::request
