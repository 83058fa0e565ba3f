// The operation table of the time-series proxy and the path and query tests of its handler.
#include "server/proxy/paths.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "toolkit/url_query.h"

namespace dravik::server::proxy {

namespace {

// Maps a proxied path to its operation and to the path a node is asked for, and refuses unfit
// paths and graphite queries. OperationOf scans a constant table of these routes; the handler runs
// the checks on the caller's path before the rewrite hook calls NodePath. CheckPath and NodePath
// both cut the path with restOf, so the part tested for dot segments is the part sent on. The
// functions keep no state.
struct Route {
  std::string_view prefix;
  std::string_view operation;
};

// The first matching prefix wins.
constexpr std::array<Route, 8> routes{{
    {"/lumbra/graphite/", OpGraphite},
    {"/lumbra/find/", OpFind},
    {"/lumbra/raw", "lumbra/raw"},
    {"/lumbra/rollup", "lumbra/rollup"},
    {"/lumbra/histogram", "lumbra/histogram"},
    {"/lumbra/read", "lumbra/read"},
    {"/lumbra/fetch", "lumbra/fetch"},
    {"/lumbra/extension/lua/public/", "lumbra/extension/lua/public"},
}};

constexpr std::string_view lumbraPrefix = "/lumbra";
constexpr std::string_view graphitePrefix = "/lumbra/graphite/";
constexpr std::string_view findPrefix = "/lumbra/find/";

// For these operations NodePath puts the account into the path, so CheckPath applies the stricter
// slash rule to them.
bool accountScoped(std::string_view operation) { return operation == OpFind || operation == OpGraphite; }

// The part of the path that the caller chooses freely.
std::string_view restOf(std::string_view operation, std::string_view path) {
  // The find and graphite prefixes end in a slash and the general one does not: "/lumbra/find/a"
  // leaves "a", while "/lumbra/raw/a" leaves "/raw/a".
  std::string_view prefix = operation == OpGraphite ? graphitePrefix : operation == OpFind ? findPrefix : lumbraPrefix;
  // Only the length is tested, so the path must belong to the operation. A shorter path gives an
  // empty rest instead of an exception from substr.
  return path.size() >= prefix.size() ? path.substr(prefix.size()) : std::string_view();
}

bool hasDotSegment(std::string_view rest) {
  while (true) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // Whole segments are compared: "a/../b" is refused and "a..b" passes. The last segment is
    // tested before the loop ends.
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

bool hasEncodedSlash(std::string_view raw) {
  // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
  for (std::size_t i = 0; i + 2 < raw.size(); ++i)
    if (raw[i] == '%' && raw[i + 1] == '2' && (raw[i + 2] == 'f' || raw[i + 2] == 'F')) return true;
  return false;
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" is not in the set, so EscapePath turns "%2F" into "%252F"; its input must be a decoded
  // path.
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> OperationOf(std::string_view path) {
  for (const auto& route : routes)
    if (path.starts_with(route.prefix)) return std::string(route.operation);
  return std::nullopt;
}

std::string JoinPath(std::string_view base, std::string_view rest) {
  bool baseSlash = base.ends_with('/');
  bool restSlash = rest.starts_with('/');
  if (baseSlash && restSlash) return std::string(base) + std::string(rest.substr(1));
  // An empty rest also lands here: "/find/42" and "" give "/find/42/", and with "x" the result is
  // "/find/42/x".
  if (!baseSlash && !restSlash) return std::string(base) + "/" + std::string(rest);
  return std::string(base) + std::string(rest);
}

std::string NodePath(std::string_view operation, std::string_view path, std::string_view accountText) {
  if (operation == OpGraphite) return JoinPath("/graphite/" + std::string(accountText), restOf(operation, path));
  if (operation == OpFind) return JoinPath("/find/" + std::string(accountText), restOf(operation, path));
  return std::string(restOf(operation, path));
}

errors::Status CheckPath(std::string_view operation, std::string_view path, std::string_view rawPath) {
  // Runs on the decoded path, where a "%2e%2e" sent by the caller already reads "..".
  if (hasDotSegment(restOf(operation, path)))
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid proxy path: dot segments are not allowed"));
  // Needs the escaped form, because after decoding "%2F" looks like any other slash.
  if (accountScoped(operation) && hasEncodedSlash(rawPath))
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid proxy path: encoded slashes are not allowed"));
  return {};
}

errors::Status CheckGraphiteQuery(std::string_view rawQuery) {
  auto values = toolkit::ParseQuery(rawQuery);
  if (!values)
    return std::unexpected(errors::New(errors::ErrInvalidValue,
                                       fmt::format("Unable to proxy graphite query: {}", values.error().message)));
  auto found = values->find("query");
  if (found == values->end()) return {};
  // A repeated "query" parameter has each of its values tested, and one bad value refuses the
  // request.
  for (const auto& query : found->second) {
    // Without a dot, find returns npos and the whole text is the first segment. "ab*.x" is
    // refused; "abc*.x" and "a.*" pass, as their star lies after the third character or in a later
    // segment.
    std::string_view first = std::string_view(query).substr(0, query.find('.'));
    if (first.substr(0, 3).find('*') != std::string_view::npos)
      return std::unexpected(errors::New(
          errors::ErrInvalidValue,
          "Unable to proxy graphite query: query must not contain * in the first 3 characters of the first segment"));
  }
  return {};
}

std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Bytes are taken as unsigned, so those from 0x80 up give valid indexes into the digit table.
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: a space, 0x20, becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace dravik::server::proxy
