/*
 * Splits a URL reference into its parts and writes such parts back as text. Parsing first refuses
 * control bytes, then cuts pieces off a shrinking view: fragment, scheme, query, authority, and
 * what is left is the path. The order matters, since a delimiter counts only in the text that
 * earlier cuts have left. Errors come back as values, and a half-filled result is dropped with
 * them.
 */
#include "toolkit/url_reference.h"

#include "toolkit/hex_digit.h"

namespace dravik::toolkit {
namespace {

std::unexpected<URLQueryError> fail(std::string message) { return std::unexpected(URLQueryError{std::move(message)}); }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Every "%" starts two hexadecimal digits.
bool escapesValid(std::string_view text, std::string& bad) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // With "%" at index 0, "%4" has size 2 and fails the length test before a second digit would
    // be read, while "%41" passes.
    if (i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
      bad = std::string(text.substr(i, 3));
      return false;
    }
    i += 2;
  }
  return true;
}

// The scheme before the first ":", when the text before it can be one; empty otherwise.
std::string_view schemeOf(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isLetter(c)) continue;
    if (isDecimalDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" has none.
      if (i == 0) return {};
      continue;
    }
    if (c == ':') return text.substr(0, i);
    return {};
  }
  return {};
}

// "%" passes here because parseAuthority checks the escapes of the host afterwards; bytes above
// 0x7F are refused.
bool hostByteAllowed(char c) {
  if (isLetter(c) || isDecimalDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':':
      return true;
    default:
      return false;
  }
}

std::expected<void, URLQueryError> parseAuthority(std::string_view authority, URLReference& out) {
  out.Authority = std::string(authority);
  std::string_view hostPort = authority;
  // The last "@" ends the user information, so "a@b@h" gives the host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) hostPort = authority.substr(at + 1);
  std::string_view host = hostPort;
  std::string_view port;
  if (hostPort.starts_with('[')) {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    // "[::1]:80" has its "]" at index 4: the host is the three characters "::1", and ":80" is left
    // for the port.
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("invalid port \"" + std::string(after) + "\" after host");
      port = after.substr(1);
    }
  } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  // An empty port passes, so "h:" is accepted like "h".
  for (char c : port) {
    if (!isDecimalDigit(c)) return fail("invalid port \":" + std::string(port) + "\" after host");
  }
  if (!hostPort.starts_with('[')) {
    for (char c : host) {
      if (!hostByteAllowed(c)) return fail("invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  std::string bad;
  if (!escapesValid(host, bad)) return fail("invalid URL escape \"" + bad + "\"");
  out.Host = std::string(host);
  out.Port = std::string(port);
  return {};
}

}  // namespace

std::expected<URLReference, URLQueryError> ParseURLReference(std::string_view text) {
  // Read as unsigned, bytes from 0x80 up pass; as a signed char they would be negative and count
  // as below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  URLReference out;
  std::string bad;
  std::string_view rest = text;
  // The fragment goes first because it may hold "?", ":" and "/": "p#a?b" has the fragment "a?b"
  // and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (!escapesValid(fragment, bad)) return fail("invalid URL escape \"" + bad + "\"");
    out.Fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (rest.starts_with(':')) return fail("missing protocol scheme");
  std::string_view scheme = schemeOf(rest);
  if (!scheme.empty()) {
    out.Scheme = std::string(scheme);
    rest.remove_prefix(scheme.size() + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//") && !(out.Scheme.empty() && rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto st = parseAuthority(authority, out); !st) return std::unexpected(st.error());
    rest = path;
  } else if (out.Scheme.empty() && !rest.starts_with('/')) {
    // "1a:b" is refused here, since its colon would read as the end of a scheme, while "a/b:c"
    // passes.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  if (!escapesValid(rest, bad)) return fail("invalid URL escape \"" + bad + "\"");
  out.Path = std::string(rest);
  return out;
}

std::string FormatURLReference(const URLReference& url) {
  std::string out;
  if (!url.Scheme.empty()) out += url.Scheme + ":";
  // Only the user information is taken from Authority; host and port come from their own fields,
  // so a change to Host or Port shows in the output.
  const auto at = url.Authority.rfind('@');
  const bool hasUser = at != std::string::npos;
  if (!url.Host.empty() || !url.Port.empty() || hasUser || (!url.Scheme.empty() && url.Path.starts_with('/'))) {
    out += "//";
    if (hasUser) out += url.Authority.substr(0, at + 1);
    out += url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
    if (!url.Port.empty()) out += ":" + url.Port;
    // Without this slash, host "h" and path "p" would run together as "hp".
    if (!url.Path.empty() && !url.Path.starts_with('/')) out += '/';
  }
  out += url.Path;
  if (!url.RawQuery.empty()) out += "?" + url.RawQuery;
  if (!url.Fragment.empty()) out += "#" + url.Fragment;
  return out;
}

}  // namespace dravik::toolkit
