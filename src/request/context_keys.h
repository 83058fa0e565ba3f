// The named values that the HTTP frame puts into a request's context and every layer below reads:
// the caller's identity, the route's service label, tracing and proxy state. Each key carries its
// bit value and the type of the value stored under it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "request/context.h"

namespace dravik::request {

using ContextKey = std::int32_t;

// A context key with its bit value. Store and read through the Key<T> base:
//   ctx.WithValue(CtxKeyService, std::string("api"))
template <class T>
struct ContextKeyOf : Key<T> {
  ContextKey Bit = 0;
};

// An account or user id as the frame stores it: the 32-bit id once a caller is authenticated, or
// the decimal text of a query parameter or header before that. Store with an explicit type:
//   ctx.WithValue<IDValue>(CtxKeyAccountID, std::int32_t{5})
using IDValue = std::variant<std::int32_t, std::string>;

// URLs travel as their text; the proxy parses them where it needs their parts.
using URL = std::string;

inline constexpr ContextKeyOf<std::string> CtxKeyBuildTime{{"build_time"}, 1};
inline constexpr ContextKeyOf<std::string> CtxKeyCommitID{{"commit_id"}, 2};
inline constexpr ContextKeyOf<std::string> CtxKeyJWT{{"jwt"}, 4};
inline constexpr ContextKeyOf<URL> CtxKeyRequestURL{{"request_url"}, 8};
inline constexpr ContextKeyOf<std::string> CtxKeyRequestBody{{"request_body"}, 16};
inline constexpr ContextKeyOf<std::string> CtxKeyOperation{{"operation"}, 32};
inline constexpr ContextKeyOf<std::string> CtxKeyService{{"service"}, 64};
inline constexpr ContextKeyOf<std::string> CtxKeyTraceEvent{{"trace_event"}, 128};
inline constexpr ContextKeyOf<std::string> CtxKeyTraceID{{"trace_id"}, 256};
inline constexpr ContextKeyOf<std::string> CtxKeySpanID{{"span_id"}, 512};
inline constexpr ContextKeyOf<std::vector<URL>> CtxKeyServers{{"servers"}, 1024};
inline constexpr ContextKeyOf<URL> CtxKeyTarget{{"target"}, 2048};
inline constexpr ContextKeyOf<IDValue> CtxKeyAccountID{{"account_id"}, 4096};
inline constexpr ContextKeyOf<IDValue> CtxKeyUserID{{"user_id"}, 8192};
inline constexpr ContextKeyOf<std::int32_t> CtxKeyTolvarClusterID{{"tolvar_cluster_id"}, 16384};
inline constexpr ContextKeyOf<std::string> CtxKeyRemote{{"remote"}, 32768};
inline constexpr ContextKeyOf<std::int64_t> CtxKeyRetries{{"retries"}, 65536};

// The caller's rights, as carried in the "perm" claim of the request JWT.
using Permissions = std::uint8_t;

inline constexpr Permissions PermAdmin = 1;
inline constexpr Permissions PermWrite = 2;
inline constexpr Permissions PermRead = 4;
inline constexpr Permissions PermSuper = PermAdmin | PermWrite | PermRead;

}  // namespace dravik::request
