// The byte sinks and sources the binary form is written to and read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qorvantallhist/error.h"

namespace qorvantallhist {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte or fails.
  virtual Status Write(std::span<const std::uint8_t> bytes) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills the whole span or fails: "EOF" when no byte was left, "unexpected EOF" when the input
  // ended part way.
  virtual Status ReadFull(std::span<std::uint8_t> bytes) = 0;
};

// Appends to a string that the caller owns.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Status Write(std::span<const std::uint8_t> bytes) override {
    out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

 private:
  std::string& out_;
};

// Reads from bytes that outlive the reader.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  Status ReadFull(std::span<std::uint8_t> out) override;
  std::size_t Remaining() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace qorvantallhist
