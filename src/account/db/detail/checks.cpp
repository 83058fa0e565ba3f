/*
 * Answers yes or no about a text: whether it reads as a URL, names a known time zone, or occurs in
 * an error and the errors below it. The URL check cuts the text up in a fixed order, fragment,
 * scheme, query, then authority and path, and passes the pieces to small character checks. Each
 * cut relies on the ones before it, so the order matters. Nothing is decoded or changed, and the
 * functions here keep no state between calls.
 */
#include "account/db/detail/checks.h"

#include <cstring>

#include "toolkit/time_zone.h"

namespace dravik::account::db::detail {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // passes and the loop moves on behind it.
    if (i + 2 >= text.size()) return false;
    if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// An empty port passes, so a host that ends in a bare colon is accepted.
bool validPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  // A bracketed host holds colons of its own, so the port is looked for only behind the bracket:
  // "[::1]:80" leaves ":80".
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && validPort(rest.substr(1));
  }
  // Only the last colon starts a port. In "a:b:80" the host left is "a:b", and its colon fails the
  // character loop below.
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!validPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above, as in UTF-8 names, pass unexamined.
    if (u >= 0x80) continue;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // strchr also matches the terminator for a zero byte; ParsesAsURL has refused control
    // characters before a host gets here.
    if (std::strchr("-._~!$&'()*+,;=%\"<>", c) == nullptr) return false;
  }
  return validEscapes(host);
}

// Searches depth first: the error's own message, its foreign text, the wrapped error, then the
// list. The depth limit ends the descent on a very long or circular chain, and an empty text
// matches at once.
bool walk(const errors::Error& err, std::string_view text, int depth) {
  if (depth > 64) return false;
  if (err.Msg.find(text) != std::string::npos) return true;
  if (err.foreign && err.foreign->text.find(text) != std::string::npos) return true;
  if (err.Err && walk(*err.Err, text, depth + 1)) return true;
  for (const auto& inner : err.Errors) {
    if (inner && walk(*inner, text, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool ParsesAsURL(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  std::string_view rest = text;
  // The fragment goes first, so a "?", ":" or "/" inside it cannot be taken for a delimiter.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return false;
    rest = rest.substr(0, hash);
  }
  // The scheme: letters first, then letters, digits, "+", "-" or "."; a leading ":" has none.
  bool hasScheme = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return false;
      hasScheme = true;
      rest = rest.substr(i + 1);
      break;
    }
    // A character no scheme may hold ends the search without one: "/a:b" stops at the slash and
    // stays a path.
    if (!isSchemeChar(c, i == 0)) break;
  }
  // The query is dropped without a check of its escapes, so "/a?b=%zz" passes.
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // Without a scheme, "1a:b" is refused for the colon in its first segment, while "x/1a:b" passes.
  if (!hasScheme && !rest.starts_with('/')) {
    std::size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return false;
  }
  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last "@" ends the user part, so an earlier one belongs to that part and not to the host.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validEscapes(authority.substr(0, at))) return false;
      host = authority.substr(at + 1);
    }
    return validHost(host) && validEscapes(path);
  }
  return validEscapes(rest);
}

bool KnownTimeZone(std::string_view name) {
  if (name == "UTC" || name == "Local") return true;
  if (name.empty()) return false;
  // The lookup searches the zone list read at start; it never opens a file named by the text.
  try {
    // A lookup that throws counts as an unknown name, so callers need no handler for it.
    return toolkit::LocateZone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

bool ErrorTextHas(const errors::Error& err, std::string_view text) { return walk(err, text, 0); }

}  // namespace dravik::account::db::detail
