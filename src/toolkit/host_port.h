// Host-and-port texts as the agent addresses use them: "host:port", "[v6]:port", bare IP
// literals, and the host and port of a URL read leniently.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/text_error.h"

namespace dravik::toolkit {

struct HostPort {
  std::string Host{};
  std::string Port{};
};

// "h:1" -> h, 1; "[::1]:1" -> ::1, 1; "[::1]" has no port and fails, as does a bare IPv6 literal
// ("missing port in address", "too many colons in address").
std::expected<HostPort, TextError> SplitHostPort(std::string_view address);

// "h" and "1" -> "h:1"; a host holding ':' goes in brackets: "[::1]:1".
std::string JoinHostPort(std::string_view host, std::string_view port);

// A host holding ':' in brackets, any other as it is.
std::string BracketHost(std::string_view host);

// Whether the text is an IPv4 address in dotted decimal or an IPv6 address in text form.
bool IsIPAddress(std::string_view text);

// The host and port of "scheme://[userinfo@]host[:port][/path...]"; a text without "://" is read
// as starting with the host. Brackets around an IPv6 host are removed; the port is empty when the
// text names none. Never fails: whatever cannot be read stays empty.
struct URLHostPort {
  std::string Scheme{};
  std::string Host{};
  std::string Port{};
};
URLHostPort ParseURLHost(std::string_view url);

}  // namespace dravik::toolkit
