// A byte stream the codec reads and writes: a TCP link in the client, a memory buffer when a frame
// is assembled before it is sent, or a scripted stream in tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "brisqkit/error.h"

namespace brisqkit {

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; the end of the stream is the error "EOF".
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // Gives the number of bytes written; fewer than asked without an error is a short write.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  // Ends the link in both directions and wakes a reader or writer blocked on it; idempotent.
  virtual void Close() = 0;
};

// Collects writes in memory so that a whole frame or command leaves in one write; it never reads.
class FrameBuffer final : public Conn {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail("EOF"); }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    bytes_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  void Close() override {}

  std::span<const std::uint8_t> Bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }
  const std::string& Text() const { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }
  void Clear() { bytes_.clear(); }
  // Drops what was written after the given size, such as a frame that failed half-way.
  void Truncate(std::size_t size) { bytes_.resize(std::min(size, bytes_.size())); }

 private:
  std::string bytes_;
};

}  // namespace brisqkit
