// Paths of the time-series proxy: which operation a "/lumbra..." path names, the path a node is
// asked for, and the tests a path and a graphite query must pass before they are forwarded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace dravik::server::proxy {

inline constexpr std::string_view OpGraphite = "lumbra/graphite";
inline constexpr std::string_view OpFind = "lumbra/find";

// The operation of a routed path ("lumbra/find", "lumbra/raw", ...), or none.
std::optional<std::string> OperationOf(std::string_view path);

// The path the node is asked for: "/find/<account>" or "/graphite/<account>" joined to the rest of
// a find or graphite path, else the path without its leading "/lumbra".
std::string NodePath(std::string_view operation, std::string_view path, std::string_view accountText);

// Joins a base and a rest with exactly one "/" between them when both sides bring one.
std::string JoinPath(std::string_view base, std::string_view rest);

// Refuses ("InvalidValue") a path with a "." or ".." segment after its operation's prefix, and a
// find or graphite path whose escaped form holds an encoded slash: either could move the node's
// path out of the caller's own account.
errors::Status CheckPath(std::string_view operation, std::string_view path, std::string_view rawPath);

// Refuses ("InvalidValue") a graphite query whose "query" value holds "*" in the first three
// characters of its first segment, and a query text that does not decode.
errors::Status CheckGraphiteQuery(std::string_view rawQuery);

// The escaped form of a decoded path: "/" and the characters a path may hold stay, every other
// byte becomes "%XX".
std::string EscapePath(std::string_view path);

}  // namespace dravik::server::proxy
