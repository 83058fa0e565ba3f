/*
 * Reads names and passwords out of a connection string by plain text search, without libpq's
 * parser, so it also works on strings that parser refuses. DSNUser and DSNDatabase return display
 * names with fixed fallbacks. RedactSecrets first gathers the passwords it finds and then masks
 * them in a message, as ParseConnSettings needs for libpq's complaints.
 */
#include "sqldb/detail/dsn_names.h"

#include <vector>

namespace dravik::sqldb::detail {

std::string DSNUser(std::string_view conninfo) {
  std::size_t slashes = conninfo.find("//");
  if (slashes == std::string_view::npos) return "zuvavodid";
  std::size_t at = conninfo.find('@', slashes + 2);
  if (at == std::string_view::npos) return "zuvavodid";
  std::string_view user = conninfo.substr(slashes + 2, at - slashes - 2);
  // Without a colon find gives npos and the whole part is kept; "//ann:pw@host" gives "ann".
  return std::string(user.substr(0, user.find(':')));
}

std::string DSNDatabase(std::string_view conninfo) {
  std::size_t query = conninfo.find('?');
  // Cutting at the "?" first keeps a slash inside a parameter value from being taken for the
  // path's.
  std::string_view path = conninfo.substr(0, query);
  std::size_t slashes = conninfo.find("//");
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] != '/') continue;
    // Reaching the "//" from the right means no path follows the host, so the fallback applies.
    if (slashes != std::string_view::npos && (i == slashes || i == slashes + 1)) break;
    std::size_t end = query == std::string_view::npos ? conninfo.size() : query;
    return std::string(conninfo.substr(i + 1, end - i - 1));
  }
  return "qorvanta";
}

}  // namespace dravik::sqldb::detail

namespace dravik::sqldb::detail {
namespace {

// A "%" without two hex digits after it is copied as it stands: "p%40s" becomes "p@s", while "50%"
// is unchanged.
std::string percentDecoded(std::string_view text) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what) {
  // An empty search text matches at every position and the loop would not end.
  if (what.empty()) return;
  // The search resumes behind the five inserted characters; otherwise a password of "x" would
  // match its own mask forever.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 5)) {
    text.replace(at, what.size(), "xxxxx");
  }
}

}  // namespace

std::string RedactSecrets(std::string text, std::string_view conninfo) {
  std::vector<std::string> secrets;
  if (std::size_t slashes = conninfo.find("://"); slashes != std::string_view::npos) {
    std::size_t authority = slashes + 3;
    std::size_t end = conninfo.find_first_of("/?", authority);
    std::string_view hosts = conninfo.substr(authority, end == std::string_view::npos ? end : end - authority);
    // The last "@" ends the user part, so a password that holds an unescaped "@" is still taken
    // whole.
    if (std::size_t at = hosts.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = hosts.substr(0, at);
      if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        secrets.emplace_back(userinfo.substr(colon + 1));
      }
    }
  }
  // "password=..." as a URL parameter or as a key=value pair.
  for (std::size_t at = conninfo.find("password"); at != std::string_view::npos;
       at = conninfo.find("password", at + 8)) {
    // Eight is the length of "password"; blanks are allowed on both sides of the "=", and a word
    // without one is passed over.
    std::size_t value = at + 8;
    while (value < conninfo.size() && conninfo[value] == ' ') ++value;
    if (value >= conninfo.size() || conninfo[value] != '=') continue;
    ++value;
    while (value < conninfo.size() && conninfo[value] == ' ') ++value;
    bool quoted = value < conninfo.size() && conninfo[value] == '\'';
    if (quoted) ++value;
    // A quoted value runs to the next quote and may hold blanks; an unquoted one ends at "&" or
    // white space.
    std::size_t end = conninfo.find_first_of(quoted ? "'" : "& \t\n", value);
    secrets.emplace_back(conninfo.substr(value, end == std::string_view::npos ? end : end - value));
  }
  for (const auto& secret : secrets) {
    replaceAll(text, secret);
    // A message may quote the password in its decoded form, so both spellings are masked.
    replaceAll(text, percentDecoded(secret));
  }
  return text;
}

}  // namespace dravik::sqldb::detail
