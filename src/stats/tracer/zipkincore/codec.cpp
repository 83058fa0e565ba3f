/*
 * Turns a span record into binary-protocol bytes and back, each call with a memory buffer and
 * protocol object of its own, so calls share no state. Thrift reports failures by throwing; both
 * functions catch that and return an ErrTrace error instead.
 */
#include "stats/tracer/zipkincore/codec.h"

#include <memory>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace dravik::zipkincore {

using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::transport::TMemoryBuffer;

errors::Result<std::string> Encode(const Span& span) {
  try {
    auto buffer = std::make_shared<TMemoryBuffer>();
    // No size limits on writing; strict reading off, strict writing on.
    TBinaryProtocolT<TMemoryBuffer> protocol(buffer, 0, 0, false, true);
    span.write(&protocol);
    return buffer->getBufferAsString();
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrap(e, errors::ErrTrace, "unable to write span record"));
  }
}

errors::Result<Span> Decode(std::string_view bytes) {
  try {
    // OBSERVE reads the caller's bytes in place without copying or owning them, so they must stay
    // alive until the read ends.
    auto buffer = std::make_shared<TMemoryBuffer>(
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())), static_cast<std::uint32_t>(bytes.size()),
        TMemoryBuffer::OBSERVE);
    TBinaryProtocolT<TMemoryBuffer> protocol(buffer, 0, 0, false, true);
    Span span;
    // Reading ends at the record's stop field; bytes after it are not looked at.
    span.read(&protocol);
    return span;
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrap(e, errors::ErrTrace, "unable to read span record"));
  }
}

}  // namespace dravik::zipkincore
