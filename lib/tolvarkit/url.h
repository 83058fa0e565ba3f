// URLs of database nodes and of the requests sent to them: parsing, the text form, the host part,
// reference resolution and path cleaning. Paths and queries stay in their escaped form throughout.
#pragma once

#include <string>
#include <string_view>

#include "tolvarkit/error.h"

namespace tolvarkit {

struct URL {
  std::string Scheme;    // lower case, without ":"
  std::string User;      // user information before "@", as written
  std::string Host;      // host, or host and port, exactly as written after "//"
  bool HasAuthority = false;
  std::string Path;      // escaped
  std::string RawQuery;  // without "?"
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string Fragment;
  bool HasFragment = false;

  std::string String() const;
  // The host without its port (and without the brackets of an IPv6 address).
  std::string Hostname() const;
  // The port as written, or empty.
  std::string Port() const;
  bool operator==(const URL&) const = default;
};

// Parses an absolute URL or a URL reference. Control characters, a first path segment holding a
// colon when there is no scheme, and a port that is not decimal fail.
Result<URL> ParseURL(std::string_view text);

// Resolves a reference against a base by the rules of RFC 3986, section 5.
URL ResolveReference(const URL& base, const URL& ref);

// The shortest path naming the same file as the given one by lexical processing: repeated slashes
// collapse, "." segments go, ".." removes the segment before it; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace tolvarkit
