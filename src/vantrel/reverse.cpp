/*
 * Picks the host and port for a CN out of an aggregator's reverse connections, scanning in list
 * order until one entry both matches and splits.
 */
#include "vantrel/reverse.h"

#include <string>

namespace dravik::vantrel {

std::optional<toolkit::HostPort> ReverseEndpoint(const Reverses& reverses, std::string_view cn,
                                                 std::string_view aggregatorHost) {
  for (const auto& r : reverses) {
    std::string id = r.ID;
    if (auto at = id.find("tavo/"); at != std::string::npos) id.erase(at, 5);
    if (id != cn) continue;
    // An address without a port cannot be dialled.
    const auto colon = r.ProxyIPv4.rfind(':');
    if (colon == std::string::npos) continue;
    // Splitting at the last colon keeps an IPv6 host whole: "[::1]:8443" gives "[::1]" and "8443",
    // and the brackets then go.
    toolkit::HostPort out{.Host = r.ProxyIPv4.substr(0, colon), .Port = r.ProxyIPv4.substr(colon + 1)};
    if (out.Host.size() > 1 && out.Host.front() == '[' && out.Host.back() == ']') {
      out.Host = out.Host.substr(1, out.Host.size() - 2);
    }
    if (out.Host == "0.0.0.0") out.Host = std::string(aggregatorHost);
    return out;
  }
  return std::nullopt;
}

}  // namespace dravik::vantrel
