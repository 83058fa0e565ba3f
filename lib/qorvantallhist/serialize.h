// Reading the binary and JSON forms of a histogram. Writing is done by the Histogram methods
// Serialize, SerializeB64, MarshalJSON and DecStrings.
//
// Binary form: a signed 16-bit big-endian number of bins, then per bin val (int8), exp (int8),
// L (uint8, count bytes minus one) and the count in L + 1 bytes, least significant first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "qorvantallhist/histogram.h"

namespace qorvantallhist {

// Count byte lengths, minus one.
inline constexpr std::uint8_t BVL1 = 0;
inline constexpr std::uint8_t BVL2 = 1;
inline constexpr std::uint8_t BVL3 = 2;
inline constexpr std::uint8_t BVL4 = 3;
inline constexpr std::uint8_t BVL5 = 4;
inline constexpr std::uint8_t BVL6 = 5;
inline constexpr std::uint8_t BVL7 = 6;
inline constexpr std::uint8_t BVL8 = 7;
// The byte of the count each length ends at.
inline constexpr std::uint64_t BVL1MASK = 0xffULL;
inline constexpr std::uint64_t BVL2MASK = BVL1MASK << 8;
inline constexpr std::uint64_t BVL3MASK = BVL2MASK << 8;
inline constexpr std::uint64_t BVL4MASK = BVL3MASK << 8;
inline constexpr std::uint64_t BVL5MASK = BVL4MASK << 8;
inline constexpr std::uint64_t BVL6MASK = BVL5MASK << 8;
inline constexpr std::uint64_t BVL7MASK = BVL6MASK << 8;
inline constexpr std::uint64_t BVL8MASK = BVL7MASK << 8;

// The most bins one binary form holds.
inline constexpr std::size_t kMaxSerializedBins = 32767;

struct Decoded {
  // Absent when not even the header could be read; otherwise the bins read so far.
  std::unique_ptr<Histogram> histogram;
  std::optional<Error> error;
};

// Reads one binary form. Every bin goes through the ordinary insertion, so bins may come in any
// order and a repeated bin adds up. Bytes after the last bin are left unread.
Decoded DeserializeWithOptions(Reader& reader, std::span<const Option> options = {});

// Adds the histogram held in a JSON string of base64 text to the receiver, which takes the
// decoded histogram's lock and lookup settings.
Status UnmarshalJSONWithOptions(Histogram& receiver, std::string_view bytes, std::span<const Option> options = {});

}  // namespace qorvantallhist
