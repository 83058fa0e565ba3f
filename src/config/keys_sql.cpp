/*
 * Supplies built-in defaults for the database and cache settings, maps legacy configuration
 * entries onto the same keys, and reads the settings back as typed values. The mapping steps take
 * the merged legacy table, rebuild a connection URL from its DSN, user and password entries, and
 * hand the result to SetDefault, so values travel through the settings store and not through state
 * held here. A stored URL may carry a parameter that libpq rejects, so it goes through
 * LibpqConnectionURL before connecting and through RedactedConnectionURL before it is logged.
 */
#include "config/keys_sql.h"

#include <libpq-fe.h>

#include "config/detail/defaults.h"
#include "config/detail/legacy_mappings.h"
#include "config/store.h"

namespace dravik::config {
namespace {

// Gives URLs built from a legacy DSN the same options as the built-in connection default in
// SQLDefaults.
constexpr std::string_view kURLQuery = "?sslmode=disable&binary_parameters=yes&connect_timeout=1";

// Empty parts are kept, so n separators give n + 1 parts: "host=" split at '=' gives "host" and
// "", and an empty text gives one empty part. The callers' checks on the number of parts depend on
// this.
std::vector<std::string> splitAll(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// User names and passwords may hold any character; in the URL's user part every character but
// the unreserved ones is percent-encoded, and libpq decodes it again.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // A plain char may be negative for bytes above 0x7F, which would break the index into kHex.
    // '@' is 0x40 and becomes "%40"; a multi-byte UTF-8 character is encoded byte by byte.
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

// Turns the first item of a legacy DSN list ("dbi:Pg:dbname=d;host=h;port=p") into the
// connection URL default of `target`.
void convertLegacyDSN(const configMap& legacy, std::string_view dsnKey, std::string_view userKey,
                      std::string_view passKey, std::string_view target) {
  using namespace detail;
  const LegacyList* dsn = LegacyNonEmptyList(legacy, dsnKey);
  if (dsn == nullptr) return;
  const std::string* user = LegacyNonEmptyText(legacy, userKey);
  const std::string* pass = LegacyNonEmptyText(legacy, passKey);

  auto parts = splitAll(dsn->front(), ':');
  if (parts.size() != 3) return;
  std::string scheme = parts[1] == "Pg" ? "postgres" : "";

  auto items = splitAll(parts[2], ';');
  if (items.size() == 3) {
    std::string host, port, name;
    for (const auto& item : items) {
      // Items are matched by name, so their order in the DSN does not matter.
      auto pieces = splitAll(item, '=');
      if (pieces.size() != 2) continue;
      if (pieces[0] == "host") host = pieces[1];
      else if (pieces[0] == "port") port = pieces[1];
      else if (pieces[0] == "dbname") name = pieces[1];
    }
    std::string url = scheme + "://";
    if (user != nullptr) {
      // Encoding keeps a ':', '@' or '/' in the name from being read as a URL delimiter, which
      // findPassword relies on too. A password is used only together with a user name.
      url += percentEncode(*user);
      if (pass != nullptr) url += ":" + percentEncode(*pass);
      url += "@";
    }
    url += host + ":" + port + "/" + name + std::string(kURLQuery);
    SetDefault(target, url);
  }
  // This stands outside the item check, so a Pg DSN sets the database type even when no URL was
  // built from it.
  if (scheme == "postgres") SetDefault(keys::DBType, "postgres");
}

// Offsets of the password in a URL's user part, or none.
bool findPassword(std::string_view url, std::size_t& start, std::size_t& end) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::size_t authority = scheme + 3;
  std::size_t authorityEnd = url.find_first_of("/?", authority);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  // Searching backwards takes the last '@' before the path or query, so an unencoded '@' inside
  // the password stays part of it.
  std::size_t at = url.rfind('@', authorityEnd);
  if (at == std::string_view::npos || at < authority) return false;
  std::size_t colon = url.find(':', authority);
  // With a user but no password, the first colon found is the one before the port, which lies
  // after the '@'.
  if (colon == std::string_view::npos || colon > at) return false;
  start = colon + 1;
  end = at;
  return true;
}

std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands. For "p%40x" the digits give 4
    // * 16 + 0 = 64, which is '@', and the loop's own step then moves on to 'x'.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop would not end.
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

namespace detail {

std::span<const KeyDefault> SQLDefaults() {
  // Static storage keeps the returned span valid after the function returns.
  static constexpr KeyDefault kDefaults[] = {
      {keys::DBConn,
       "postgres://zuvavodid@localhost:5432/qorvanta?sslmode=disable&binary_parameters=yes&connect_timeout=1"},
      {keys::DBAdminConn, ""},
      {keys::DBMaxConns, "20"},
      {keys::DBType, "postgres"},
      {keys::DBMonitor, "30s"},
      {keys::CacheType, "memcache"},
      {keys::CacheServers, ""},
      {keys::CacheTimeout, "1s"},
      {keys::CacheAuthTokens, "true"},
      {keys::CacheAuthTokenExpiration, "300"},
      {keys::CacheFillExpiration, "30"},
  };
  return kDefaults;
}

errors::Status dbLoadQorvConfig(const configMap& legacy) {
  convertLegacyDSN(legacy, "DB::dsn", "DB::user", "DB::pass", keys::DBConn);
  return {};
}

errors::Status dbAdminLoadQorvConfig(const configMap& legacy) {
  convertLegacyDSN(legacy, "DB::master::dsn", "DB::admin::user", "DB::admin::pass", keys::DBAdminConn);
  return {};
}

errors::Status cacheLoadQorvConfig(const configMap& legacy) {
  // The cache type is set only along with a server list. Servers "a:1" and "b:2" are stored under
  // one key as "a:1 b:2".
  if (LegacyNonEmptyList(legacy, "Memcached::Servers") != nullptr) {
    SetDefault(keys::CacheType, "memcache");
    JoinLegacyList(legacy, "Memcached::Servers", keys::CacheServers);
  }
  CopyLegacyText(legacy, "Auth::Token::Expiration", keys::CacheAuthTokenExpiration);
  return {};
}

}  // namespace detail

std::string DBConn() { return GetString(keys::DBConn); }
std::string DBAdminConn() { return GetString(keys::DBAdminConn); }
std::int64_t DBMaxConns() { return GetInt64(keys::DBMaxConns); }
std::string DBType() { return GetString(keys::DBType); }
std::chrono::nanoseconds DBMonitor() { return GetDuration(keys::DBMonitor); }

std::vector<std::string> CacheServers() { return GetStringSlice(keys::CacheServers); }
std::chrono::nanoseconds CacheTimeout() { return GetDuration(keys::CacheTimeout); }
bool CacheAuthTokens() { return GetBool(keys::CacheAuthTokens); }
std::int32_t CacheAuthTokenExpiration() { return GetInt32(keys::CacheAuthTokenExpiration); }
std::int32_t CacheFillExpiration() { return GetInt32(keys::CacheFillExpiration); }

std::string RedactedConnectionURL(std::string_view url) {
  std::string out(url);
  std::size_t start = 0, end = 0;
  // An empty password, as in "u:@h", counts as found and also becomes "xxxxx".
  if (findPassword(url, start, end)) out.replace(start, end - start, "xxxxx");
  return out;
}

errors::Result<std::string> LibpqConnectionURL(std::string_view url) {
  std::string text(url);
  // Drop the parameters that libpq does not know but the settings may carry.
  if (std::size_t q = text.find('?'); q != std::string::npos) {
    std::string kept;
    // "sslmode=disable&binary_parameters=yes&connect_timeout=1" is kept as
    // "sslmode=disable&connect_timeout=1". A parameter without '=' is compared by its whole text,
    // since substr then runs to the end.
    for (const auto& param : splitAll(std::string_view(text).substr(q + 1), '&')) {
      std::string_view name = std::string_view(param).substr(0, param.find('='));
      if (name == "binary_parameters" || param.empty()) continue;
      kept += kept.empty() ? "" : "&";
      kept += param;
    }
    // This cuts off the '?' as well; it comes back only when some parameter was kept.
    text.resize(q);
    if (!kept.empty()) text += "?" + kept;
  }

  char* message = nullptr;
  // Parsing opens no connection. On failure libpq returns null and may allocate a message, which
  // stays null when memory ran out.
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
  if (options == nullptr) {
    // The text is copied before PQfreemem releases libpq's buffer.
    std::string reason = message != nullptr ? message : "out of memory";
    PQfreemem(message);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    // libpq's message may quote the part of the URL that it could not read; the password never
    // leaves this function.
    std::size_t start = 0, end = 0;
    if (findPassword(text, start, end) && end > start) {
      std::string_view raw = std::string_view(text).substr(start, end - start);
      // The message may quote the password as written in the URL or after decoding, so both forms
      // are replaced.
      replaceAll(reason, raw, "xxxxx");
      replaceAll(reason, percentDecode(raw), "xxxxx");
    }
    return std::unexpected(errors::New(errors::ErrConfiguration,
                                       "invalid database connection URL " + RedactedConnectionURL(text) + ": " + reason));
  }
  // The parsed options serve only as proof that the URL is readable; the caller gets the filtered
  // text.
  PQconninfoFree(options);
  return text;
}

}  // namespace dravik::config
