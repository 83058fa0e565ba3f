// The values and constants of the brisq queue protocol: routing keys, message ids, messages and the
// bind and unbind requests that travel on the command and data links.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisqkit {

using peeringMode = std::uint32_t;
using protoCommand = std::uint16_t;

inline constexpr peeringMode brisq_PROTO_CMD_MODE = 0xCC50CAFE;
inline constexpr peeringMode brisq_PROTO_DATA_MODE = 0xCC50FACE;
inline constexpr peeringMode brisq_PROTO_PEER_MODE = 0xCC50FEED;
inline constexpr peeringMode brisq_PROTO_OLD_PEER_MODE = 0xCC50FADE;

inline constexpr protoCommand brisq_PROTO_AUTH_CMD = 0xAAAA;
inline constexpr protoCommand brisq_PROTO_AUTH_PLAIN = 0x0000;
inline constexpr protoCommand brisq_PROTO_AUTH_RESP = 0xAA00;
inline constexpr protoCommand brisq_PROTO_ERROR = 0xEEEE;
inline constexpr protoCommand brisq_PROTO_HBREQ = 0x4848;
inline constexpr protoCommand brisq_PROTO_HB = 0xBEA7;
inline constexpr protoCommand brisq_PROTO_BINDREQ = 0xB170;
inline constexpr protoCommand brisq_PROTO_BIND = 0xB171;
inline constexpr protoCommand brisq_PROTO_UNBINDREQ = 0x071B;
inline constexpr protoCommand brisq_PROTO_UNBIND = 0x171B;
inline constexpr protoCommand brisq_PROTO_STATUSREQ = 0xC7A7;
inline constexpr protoCommand brisq_PROTO_STATUS = 0x57A7;

inline constexpr std::uint16_t BRISQ_BIND_PEER = 0x0001;
inline constexpr std::uint16_t BRISQ_BIND_PERM = 0x0110;
inline constexpr std::uint16_t BRISQ_BIND_TRANS = 0x0100;
inline constexpr std::uint32_t BRISQ_BIND_ILLEGAL = 0xFFFFFFFF;

inline constexpr std::size_t BRISQ_MAX_RK_LEN = 127;
inline constexpr std::size_t brisq_MAX_HOPS = 32;

// The frame allows payloads up to 4 GiB; a peer claiming more than this is refused and its link
// dropped instead of allocating what it asks for.
inline constexpr std::uint32_t MaxPayloadLen = 64u << 20;

// A routing key (exchange, route or sender): at most 127 bytes.
struct brisq_rk {
  std::array<std::uint8_t, BRISQ_MAX_RK_LEN> Name{};
  std::uint8_t Len = 0;

  // Keeps the first 127 bytes of a longer text.
  static brisq_rk From(std::string_view text);
  std::string ToString() const;
  std::string_view View() const { return {reinterpret_cast<const char*>(Name.data()), Len}; }
  bool operator==(const brisq_rk& other) const { return View() == other.View(); }
};

// A message id: 16 opaque bytes. The numeric views use the host's byte order.
struct brisq_msgid {
  std::array<std::uint8_t, 16> d{};

  void SetUint32(std::uint32_t a, std::uint32_t b);
  void SetUint64(std::uint64_t a);
  std::array<std::uint32_t, 4> GetUint32() const;
  std::array<std::uint64_t, 2> GetUint64() const;
  bool operator==(const brisq_msgid&) const = default;
};

struct Message {
  std::vector<std::uint32_t> Hops;  // servers passed, filled from incoming frames
  brisq_rk Route;
  brisq_rk Sender;                  // filled from incoming frames
  brisq_rk Exchange;
  brisq_msgid Sender_msgid;
  std::uint64_t Arrival_time = 0;   // never on the wire
  std::string Payload;              // bytes
};

// A message for the exchange and route (each cut to 127 bytes) that takes the payload over; bytes
// 0 to 7 of its id are random and bytes 8 to 15 zero.
Message NewMessage(std::string_view exchange, std::string_view route, std::string payload = {});

struct BindReq {
  brisq_rk Exchange;
  std::uint16_t Flags = 0;
  std::string Program;          // the server's selection program, such as "prefix:"
  std::uint32_t OutRouteId = 0;  // filled from the answer
};

struct UnbindReq {
  brisq_rk Exchange;
  std::uint32_t RouteId = 0;
  std::uint32_t OutSuccess = 0;  // filled from the answer
};

// The library's process-wide pseudo-random source (message ids, generated queue names); safe to
// call from any thread.
std::uint64_t RandomUint64();

}  // namespace brisqkit
