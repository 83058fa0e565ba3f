// Reading and writing the fields and frames of the brisq protocol on one connection. Integers are
// big-endian except the hops of a message frame, which use the host's byte order. Errors of the
// connection are passed up unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "brisqkit/conn.h"
#include "brisqkit/error.h"
#include "brisqkit/protocol.h"

namespace brisqkit {

// Reads exactly buffer.size() bytes, repeating partial reads.
Status brisq_read_complete(Conn& conn, std::span<std::uint8_t> buffer);

Result<std::uint8_t> brisq_read_uint8(Conn& conn);
Result<std::uint16_t> brisq_read_uint16(Conn& conn);
Result<std::uint32_t> brisq_read_uint32(Conn& conn);

// A short write fails with "bad write (size)".
Status brisq_write_uint8(Conn& conn, std::uint8_t value);
Status brisq_write_uint16(Conn& conn, std::uint16_t value);
Status brisq_write_uint32(Conn& conn, std::uint32_t value);

// Length-prefixed fields (8-, 16- and 32-bit length). Data longer than its prefix can count is
// refused before anything is written; a short body write fails with "bad write (data)".
Status brisq_write_byte_cmd(Conn& conn, std::string_view data);
Status brisq_write_short_cmd(Conn& conn, std::string_view data);
Status brisq_write_long_cmd(Conn& conn, std::string_view data);

// A byte field into a routing key; a length above 127 fails with "requested buffer overrun".
Status brisq_read_rk(Conn& conn, brisq_rk& rk);

// One server-to-client frame (with sender and hops). A payload above MaxPayloadLen is refused
// without reading it; the link is then out of step and must be dropped.
Result<Message> brisq_read_msg(Conn& conn);

// One client-to-server frame; in peer mode with sender and hops.
Status brisq_write_msg(Conn& conn, const Message& message, bool peermode);

}  // namespace brisqkit
