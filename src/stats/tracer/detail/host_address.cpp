#include "stats/tracer/detail/host_address.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "stats/tracer/tracer.h"

namespace dravik::tracer::detail {

std::uint32_t ip2int(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
}

namespace {

bool isIPv6Loopback(const std::array<std::uint8_t, 16>& b) {
  return std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
}

bool isIPv4Mapped(const std::array<std::uint8_t, 16>& b) {
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
         b[11] == 0xff;
}

}  // namespace

std::uint32_t FirstIPv4(std::span<const InterfaceAddress> addresses) {
  for (const auto& address : addresses) {
    const auto& b = address.bytes;
    if (address.family == InterfaceAddress::Family::IPv4) {
      if (b[0] == 127) continue;
      return ip2int(b[0], b[1], b[2], b[3]);
    }
    if (address.family == InterfaceAddress::Family::IPv6) {
      if (isIPv6Loopback(b)) continue;
      if (!isIPv4Mapped(b)) continue;
      if (b[12] == 127) continue;
      return ip2int(b[12], b[13], b[14], b[15]);
    }
  }
  return 0;
}

}  // namespace dravik::tracer::detail

namespace dravik::tracer {

std::uint32_t HostIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  std::vector<detail::InterfaceAddress> addresses;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    detail::InterfaceAddress address;
    if (it->ifa_addr->sa_family == AF_INET) {
      address.family = detail::InterfaceAddress::Family::IPv4;
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      address.family = detail::InterfaceAddress::Family::IPv6;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return detail::FirstIPv4(addresses);
}

}  // namespace dravik::tracer
