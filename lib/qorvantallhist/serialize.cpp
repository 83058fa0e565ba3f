/*
 * Turns a histogram into its binary form, base64 text or a JSON string, and reads the binary and
 * JSON forms back. Each writing layer wraps the one below: MarshalJSON quotes what SerializeB64
 * writes, and that encodes the bytes of Serialize, which calls writeBin for the bins that hold a
 * count. Reading runs the other way, from UnmarshalJSONWithOptions through a BytesReader into
 * DeserializeWithOptions and readBin. Errors come back as values, and a JSON read fills a separate
 * histogram before the receiver is touched.
 */
#include "qorvantallhist/serialize.h"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qorvantallhist/detail/base64.h"

namespace qorvantallhist {

namespace {

// This table and the next run from the highest byte down and must stay in step, since countLength
// uses one index for both.
constexpr std::array<std::uint64_t, 8> kMasksTopDown = {BVL8MASK, BVL7MASK, BVL6MASK, BVL5MASK,
                                                         BVL4MASK, BVL3MASK, BVL2MASK, BVL1MASK};
constexpr std::array<std::uint8_t, 8> kLengthsTopDown = {BVL8, BVL7, BVL6, BVL5, BVL4, BVL3, BVL2, BVL1};

// Finds the highest non-zero byte of the count. For 300 (0x012c) the first mask that hits is
// BVL2MASK, so the result is 1, meaning two bytes. Zero hits no mask and still takes one byte.
std::uint8_t countLength(std::uint64_t count) {
  for (std::size_t i = 0; i < kMasksTopDown.size(); ++i) {
    if ((count & kMasksTopDown[i]) != 0) return kLengthsTopDown[i];
  }
  return BVL1;
}

Status writeByte(Writer& w, std::uint8_t byte) {
  const std::uint8_t one[1] = {byte};
  return w.Write(one);
}

// A count of 300 goes out as length 1 and then the bytes 2c 01. A failure part way leaves the
// earlier bytes of the bin in the sink.
Status writeBin(Writer& w, const bin& b) {
  if (auto s = writeByte(w, static_cast<std::uint8_t>(b.val)); !s) return s;
  if (auto s = writeByte(w, static_cast<std::uint8_t>(b.exp)); !s) return s;
  const std::uint8_t length = countLength(b.count);
  if (auto s = writeByte(w, length); !s) return s;
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i <= length; ++i) bytes[i] = static_cast<std::uint8_t>(b.count >> (8 * i));
  return w.Write(std::span<const std::uint8_t>(bytes.data(), length + 1U));
}

Status readBin(Reader& r, bin& out) {
  std::array<std::uint8_t, 3> head{};
  // One byte per read, so input that ends between two head bytes gives "EOF" from BytesReader, not
  // "unexpected EOF".
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (auto s = r.ReadFull(std::span<std::uint8_t>(&head[i], 1)); !s) return std::unexpected(s.error().Prefixed("read"));
  }
  const std::uint8_t length = head[2];
  // Keeps length + 1 within the eight-byte buffer that the next read fills.
  if (length > BVL8) return std::unexpected(Error{"encoding error: bvl value is greater than max allowable"});
  std::array<std::uint8_t, 8> bytes{};
  if (auto s = r.ReadFull(std::span<std::uint8_t>(bytes.data(), length + 1U)); !s) {
    return std::unexpected(s.error().Prefixed("read"));
  }
  std::uint64_t count = 0;
  // The cast comes before the shift because a byte promoted to int could not be shifted by as much
  // as 56 bits.
  for (std::size_t i = 0; i <= length; ++i) count |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  out = bin{count, static_cast<std::int8_t>(head[0]), static_cast<std::int8_t>(head[1])};
  return {};
}

}  // namespace

Status BytesReader::ReadFull(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  const std::size_t left = Remaining();
  if (left == 0) return std::unexpected(Error{"EOF"});
  if (left < out.size()) {
    // Uses up the rest, so the next non-empty read reports "EOF"; the caller's span is left as it
    // was.
    pos_ = bytes_.size();
    return std::unexpected(Error{"unexpected EOF"});
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes_[pos_ + i]);
  pos_ += out.size();
  return {};
}

Status Histogram::Serialize(Writer& w) const {
  // This count must use the same test as the writing loop below, or the header would promise a
  // different number of bins than follow.
  std::size_t nonEmpty = 0;
  for (const bin& b : bvs) {
    if (b.count != 0) ++nonEmpty;
  }
  if (nonEmpty > kMaxSerializedBins) {
    // The header cannot say more; writing a wrong header would corrupt every reader's view.
    return std::unexpected(
        Error{fmt::format("histogram has {} bins, more than the binary form holds ({})", nonEmpty, kMaxSerializedBins)});
  }
  const std::uint8_t header[2] = {static_cast<std::uint8_t>(nonEmpty >> 8), static_cast<std::uint8_t>(nonEmpty)};
  if (auto s = w.Write(header); !s) return std::unexpected(s.error().Prefixed("write"));
  for (const bin& b : bvs) {
    if (b.count == 0) continue;
    if (auto s = writeBin(w, b); !s) return s;
  }
  return {};
}

Status Histogram::SerializeB64(Writer& w) const {
  // The binary form is completed in memory first, so when Serialize fails nothing has reached w.
  std::string binary;
  StringWriter sink(binary);
  if (auto s = Serialize(sink); !s) return s;
  std::string_view tail;
  const std::string groups = detail::Base64EncodeGroups(binary, tail);
  // Gives a view and no copy, so the text passed in must be a named string that lives through the
  // write.
  const auto asBytes = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  if (!groups.empty()) {
    if (auto s = w.Write(asBytes(groups)); !s) return std::unexpected(s.error().Prefixed("b64 encode write"));
  }
  const std::string end = detail::Base64EncodeTail(tail);
  if (!end.empty()) {
    if (auto s = w.Write(asBytes(end)); !s) return std::unexpected(s.error().Prefixed("b64 encoder close"));
  }
  return {};
}

Result<std::string> Histogram::MarshalJSON() const {
  std::string text = "\"";
  StringWriter sink(text);
  if (auto s = SerializeB64(sink); !s) return std::unexpected(s.error());
  // The base64 alphabet needs no JSON escaping.
  text += '"';
  return text;
}

Status Histogram::UnmarshalJSON(std::string_view bytes) { return UnmarshalJSONWithOptions(*this, bytes); }

std::vector<std::string> Histogram::DecStrings() const {
  auto lock = lockExclusive();
  std::vector<std::string> out;
  out.reserve(bvs.size());
  // Bins with a zero count are listed too, unlike in Serialize. A bin of value 12 and count 3
  // reads "H[1.2e+01]=3".
  for (const bin& b : bvs) {
    const double v = b.value();
    if (std::isnan(v)) {
      out.push_back(fmt::format("H[NaN]={}", b.count));
    } else {
      out.push_back(fmt::format("H[{:3.1e}]={}", v, b.count));
    }
  }
  return out;
}

Decoded DeserializeWithOptions(Reader& reader, std::span<const Option> options) {
  std::array<std::uint8_t, 2> header{};
  if (auto s = reader.ReadFull(header); !s) return Decoded{nullptr, s.error()};
  const auto n = static_cast<std::int16_t>(static_cast<std::uint16_t>((header[0] << 8) | header[1]));

  std::vector<Option> all(options.begin(), options.end());
  all.push_back(Size(static_cast<std::uint16_t>(n)));
  Decoded out{New(all), std::nullopt};
  for (std::int16_t i = 0; i < n; ++i) {
    bin b;
    if (auto s = readBin(reader, b); !s) {
      out.error = s.error();
      return out;
    }
    // Taken anew for each bin, so the lock is not held while the reader waits for input.
    auto lock = out.histogram->lockExclusive();
    out.histogram->insertBin(b, b.count);
  }
  return out;
}

Status UnmarshalJSONWithOptions(Histogram& receiver, std::string_view bytes, std::span<const Option> options) {
  std::string text;
  try {
    const auto doc = nlohmann::json::parse(bytes);
    if (!doc.is_string()) {
      return std::unexpected(
          Error{fmt::format("json unmarshal: cannot unmarshal {} into a histogram string", doc.type_name())});
    }
    text = doc.get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{std::string("json unmarshal: ") + e.what()});
  }
  auto binary = detail::Base64Decode(text);
  if (!binary) return std::unexpected(binary.error().Prefixed("b64 decode"));
  // The reader only views the decoded bytes, so binary has to stay alive until the bins are read.
  BytesReader reader(*binary);
  Decoded decoded = DeserializeWithOptions(reader, options);
  if (decoded.error) return std::unexpected(*decoded.error);

  const Histogram& source = *decoded.histogram;
  auto lock = receiver.lockExclusive();
  receiver.useLocks = source.useLocks;
  receiver.useLookup = source.useLookup;
  // Keeps the flag and the table in agreement before the merge: a new table when lookup is on,
  // none when it is off.
  if (receiver.useLookup) {
    receiver.lookup = std::make_unique<Histogram::LookupTable>();
  } else {
    receiver.lookup.reset();
  }
  receiver.mergeUnlocked(source);
  return {};
}

}  // namespace qorvantallhist
