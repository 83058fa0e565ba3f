// Choosing the local IPv4 address that published spans carry.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace dravik::tracer::detail {

// One address of a network interface, in the order the system reports them.
struct InterfaceAddress {
  enum class Family { Other, IPv4, IPv6 };
  Family family = Family::Other;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
};

// a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d.
std::uint32_t ip2int(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// The first address that is neither loopback nor without an IPv4 form (a 4-byte address or an
// IPv4-mapped IPv6 address); 0 when none qualifies.
std::uint32_t FirstIPv4(std::span<const InterfaceAddress> addresses);

// FirstIPv4 of the interface addresses as the system lists them now.
std::uint32_t ReadHostIPv4();

}  // namespace dravik::tracer::detail
