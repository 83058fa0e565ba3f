/*
 * Turns brisq values into bytes on a Conn and back. Reads are built on brisq_read_complete and
 * writes on writeAll; integers, length-prefixed fields and whole messages are layered on these
 * two. Nothing is remembered between calls, so fields must be read in the order they were written.
 * A failure midway leaves a partial frame behind: a writer into a FrameBuffer can truncate it, but
 * a link is out of step from there on.
 */
#include "brisqkit/codec.h"

#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace brisqkit {
namespace {

// Turns a short count into an error with the caller's text, so callers need to check only one
// result; the connection's own errors pass through unchanged.
Status writeAll(Conn& conn, std::span<const std::uint8_t> data, const char* shortText) {
  auto written = conn.Write(data);
  if (!written) return std::unexpected(written.error());
  if (*written != data.size()) return Fail(shortText);
  return {};
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <std::size_t N>
Status writeBigEndian(Conn& conn, std::uint64_t value) {
  std::array<std::uint8_t, N> bytes{};
  // The lowest byte goes last: with N = 2 and 0x1234, i = 0 puts 0x34 into bytes[1] and i = 1 puts
  // 0x12 into bytes[0].
  for (std::size_t i = 0; i < N; ++i) bytes[N - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return writeAll(conn, bytes, "bad write (size)");
}

template <class T>
Result<T> readBigEndian(Conn& conn) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  if (auto st = brisq_read_complete(conn, bytes); !st) return std::unexpected(st.error());
  std::uint64_t value = 0;
  // The bytes 0x12 0x34 give 0x12, then 0x1234. The 64-bit accumulator has room for the widest
  // type read here, four bytes, so the cast below loses nothing.
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return static_cast<T>(value);
}

Status writeField(Conn& conn, std::string_view data, std::uint64_t maxLen,
                  Status (*writeLen)(Conn&, std::uint64_t)) {
  // Must come before the length is written, because the callbacks narrow it by a cast: 256 bytes
  // in a byte field would otherwise announce a length of 0.
  if (data.size() > maxLen) return Fail(fmt::format("field too long ({} bytes)", data.size()));
  if (auto st = writeLen(conn, data.size()); !st) return st;
  // An empty field is its length prefix alone.
  if (data.empty()) return {};
  return writeAll(conn, bytesOf(data), "bad write (data)");
}

}  // namespace

Status brisq_read_complete(Conn& conn, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  // Progress depends on Read giving at least one byte or an error. An empty buffer skips the loop,
  // so a zero-length key or payload never touches the connection.
  while (got < buffer.size()) {
    auto n = conn.Read(buffer.subspan(got));
    if (!n) return std::unexpected(n.error());
    got += *n;
  }
  return {};
}

Result<std::uint8_t> brisq_read_uint8(Conn& conn) { return readBigEndian<std::uint8_t>(conn); }
Result<std::uint16_t> brisq_read_uint16(Conn& conn) { return readBigEndian<std::uint16_t>(conn); }
Result<std::uint32_t> brisq_read_uint32(Conn& conn) { return readBigEndian<std::uint32_t>(conn); }

Status brisq_write_uint8(Conn& conn, std::uint8_t value) { return writeBigEndian<1>(conn, value); }
Status brisq_write_uint16(Conn& conn, std::uint16_t value) { return writeBigEndian<2>(conn, value); }
Status brisq_write_uint32(Conn& conn, std::uint32_t value) { return writeBigEndian<4>(conn, value); }

Status brisq_write_byte_cmd(Conn& conn, std::string_view data) {
  return writeField(conn, data, std::numeric_limits<std::uint8_t>::max(), [](Conn& c, std::uint64_t n) {
    return brisq_write_uint8(c, static_cast<std::uint8_t>(n));
  });
}
Status brisq_write_short_cmd(Conn& conn, std::string_view data) {
  return writeField(conn, data, std::numeric_limits<std::uint16_t>::max(), [](Conn& c, std::uint64_t n) {
    return brisq_write_uint16(c, static_cast<std::uint16_t>(n));
  });
}
Status brisq_write_long_cmd(Conn& conn, std::string_view data) {
  return writeField(conn, data, std::numeric_limits<std::uint32_t>::max(), [](Conn& c, std::uint64_t n) {
    return brisq_write_uint32(c, static_cast<std::uint32_t>(n));
  });
}

Status brisq_read_rk(Conn& conn, brisq_rk& rk) {
  auto len = brisq_read_uint8(conn);
  if (!len) return std::unexpected(len.error());
  // The length byte can say up to 255 while Name holds 127, so this check has to precede first(),
  // which must not go past the array.
  if (*len > BRISQ_MAX_RK_LEN) return Fail("requested buffer overrun");
  if (auto st = brisq_read_complete(conn, std::span(rk.Name).first(*len)); !st) return st;
  // Set only once the bytes have arrived; after a failed read the key keeps its former length,
  // though Name may be partly overwritten.
  rk.Len = *len;
  return {};
}

Result<Message> brisq_read_msg(Conn& conn) {
  Message m;
  if (auto st = brisq_read_rk(conn, m.Exchange); !st) return std::unexpected(st.error());
  if (auto st = brisq_read_rk(conn, m.Route); !st) return std::unexpected(st.error());
  if (auto st = brisq_read_complete(conn, m.Sender_msgid.d); !st) return std::unexpected(st.error());
  if (auto st = brisq_read_rk(conn, m.Sender); !st) return std::unexpected(st.error());
  auto hops = brisq_read_uint8(conn);
  if (!hops) return std::unexpected(hops.error());
  if (*hops > 0) {
    // Four bytes per hop, so the one-byte count limits this to 1020 bytes.
    std::vector<std::uint8_t> raw(std::size_t{*hops} * 4);
    if (auto st = brisq_read_complete(conn, raw); !st) return std::unexpected(st.error());
    m.Hops.resize(*hops);
    std::memcpy(m.Hops.data(), raw.data(), raw.size());  // the host's byte order
  }
  auto len = brisq_read_uint32(conn);
  if (!len) return std::unexpected(len.error());
  if (*len > MaxPayloadLen)
    return Fail(fmt::format("payload of {} bytes exceeds the limit of {} bytes", *len, MaxPayloadLen));
  m.Payload.resize(*len);
  // Taken after the resize, which may move the string's storage; the body is then read straight
  // into the payload without another copy.
  auto body = std::span(reinterpret_cast<std::uint8_t*>(m.Payload.data()), m.Payload.size());
  if (auto st = brisq_read_complete(conn, body); !st) return std::unexpected(st.error());
  return m;
}

Status brisq_write_msg(Conn& conn, const Message& message, bool peermode) {
  // Both limits are checked before the first write, so a message refused here leaves nothing on
  // the connection. The hop count matters only in peer mode, where 256 hops would be cast to a
  // count of 0.
  if (message.Payload.size() > std::numeric_limits<std::uint32_t>::max())
    return Fail(fmt::format("payload too long ({} bytes)", message.Payload.size()));
  if (peermode && message.Hops.size() > std::numeric_limits<std::uint8_t>::max())
    return Fail(fmt::format("too many hops ({})", message.Hops.size()));
  if (auto st = brisq_write_byte_cmd(conn, message.Exchange.View()); !st) return st;
  if (auto st = brisq_write_byte_cmd(conn, message.Route.View()); !st) return st;
  if (auto st = writeAll(conn, message.Sender_msgid.d, "bad write msgid"); !st) return st;
  if (peermode) {
    if (auto st = brisq_write_byte_cmd(conn, message.Sender.View()); !st) return st;
    if (auto st = brisq_write_uint8(conn, static_cast<std::uint8_t>(message.Hops.size())); !st) return st;
    if (!message.Hops.empty()) {
      std::vector<std::uint8_t> raw(message.Hops.size() * 4);
      std::memcpy(raw.data(), message.Hops.data(), raw.size());  // the host's byte order
      if (auto st = writeAll(conn, raw, "bad write msgid"); !st) return st;
    }
  }
  // The payload ends the frame. With exchange "a", route "b" and payload "hi", the frame is 2 + 2
  // + 16 + 4 + 2 = 26 bytes; peer mode with an empty sender and no hops adds two zero bytes before
  // the payload length.
  return brisq_write_long_cmd(conn, message.Payload);
}

}  // namespace brisqkit
