// URL references as links in stored records carry them: absolute ("https://h:8443/p?q#f") or
// relative ("/p", "p?q", "//h/p"). Parsing only splits and checks the text; nothing is decoded.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "toolkit/url_query.h"

namespace dravik::toolkit {

struct URLReference {
  std::string Scheme{};     // without ":"; empty for a relative reference
  std::string Authority{};  // userinfo, host and port, without the leading "//"
  std::string Host{};       // without brackets around an IPv6 literal
  std::string Port{};
  std::string Path{};
  std::string RawQuery{};
  std::string Fragment{};
};

// Refuses control bytes, a ":" at the start ("missing protocol scheme"), a colon in the first
// segment of a relative path, a malformed percent escape in the host, path or fragment, a host
// with characters no host name or IP literal holds, and a port that is not decimal digits.
std::expected<URLReference, URLQueryError> ParseURLReference(std::string_view text);

// The reference written back from its parts: "scheme:", then "//", the user information kept in
// Authority, the host (bracketed when it holds ':') and ":port" when there is a host, a port, or a
// scheme with a path starting at "/" ("http:///p" stays as it is); then the path, "?" and the
// query when there is one, "#" and the fragment when there is one. With a scheme and neither host
// nor such a path, "scheme:" is followed by the path directly.
std::string FormatURLReference(const URLReference& url);

}  // namespace dravik::toolkit
