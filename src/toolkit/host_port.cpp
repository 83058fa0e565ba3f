/*
 * Splits and joins host-and-port texts, with a strict and a lenient reader. SplitHostPort demands
 * a port and reports what is wrong, whereas ParseURLHost narrows the text step by step and returns
 * whatever it found. Both rely on brackets to tell the colons of an IPv6 host from the one before
 * the port, and JoinHostPort adds those brackets through BracketHost.
 */
#include "toolkit/host_port.h"

#include <arpa/inet.h>

namespace dravik::toolkit {

std::expected<HostPort, TextError> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(TextError("address " + std::string(address) + ": " + std::string(why)));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Must come before the comparison with colon: in "[::1]" the last colon lies inside the
    // brackets, and the error should name the missing port.
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail("unexpected text after ']' in address");
    host = address.substr(1, end - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string BracketHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return "[" + std::string(host) + "]";
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  return BracketHost(host) + ":" + std::string(port);
}

bool IsIPAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // inet_pton needs a zero-terminated string, which a view does not promise. The 16 bytes of buf
  // hold an address of either family.
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

URLHostPort ParseURLHost(std::string_view url) {
  URLHostPort out;
  std::size_t scheme = url.find("://");
  std::string_view rest = url;
  if (scheme != std::string_view::npos) {
    out.Scheme = std::string(url.substr(0, scheme));
    rest = url.substr(scheme + 3);
  }
  // Cut before looking for '@' and ':', since a path or query may hold both.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    std::size_t end = rest.find(']');
    if (end == std::string_view::npos) {
      out.Host = std::string(rest.substr(1));
      return out;
    }
    out.Host = std::string(rest.substr(1, end - 1));
    if (end + 1 < rest.size() && rest[end + 1] == ':') out.Port = std::string(rest.substr(end + 2));
    return out;
  }
  std::size_t colon = rest.rfind(':');
  // Only a lone colon introduces a port; with several, as in "::1", the whole text is the host.
  if (colon != std::string_view::npos && rest.find(':') == colon) {
    out.Host = std::string(rest.substr(0, colon));
    out.Port = std::string(rest.substr(colon + 1));
  } else {
    out.Host = std::string(rest);
  }
  return out;
}

}  // namespace dravik::toolkit
