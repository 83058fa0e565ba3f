/*
 * Encodes bytes as padded base64 and decodes such text strictly, apart from line breaks. Encoding
 * packs three bytes into a 24-bit number and cuts it into four sextets. Both decoding calls share
 * decodeInto, which collects sextets until a group is full and writes its bytes into a string of
 * the caller, so DecodeBase64Partial can still hand them over after a fault.
 */
#include "tolvarkit/base64.h"

#include <array>
#include <cstdint>

namespace tolvarkit {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time; -1 marks a character outside it, which works because real
// values run from 0 to 63.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = makeDecodeTable();

std::unexpected<Error> illegalAt(std::size_t offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

Result<std::string> decodeInto(std::string_view text, std::string& out);

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for input shorter than three
  // bytes.
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                      static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One byte left gives two characters and "==", two give three and "=". "M" (77) becomes
    // "TQ==".
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  return decodeInto(text, out);
}

PartialDecode DecodeBase64Partial(std::string_view text) {
  PartialDecode result;
  auto decoded = decodeInto(text, result.Bytes);
  if (!decoded) result.Err = decoded.error();
  return result;
}

namespace {

// Decodes into out, which holds the bytes of every whole quantum before a fault.
Result<std::string> decodeInto(std::string_view text, std::string& out) {
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  int have = 0;
  auto flush = [&](int chars) {
    // chars sextets in the quantum give chars-1 bytes (2 -> 1, 3 -> 2, 4 -> 3).
    quantum <<= 6 * (4 - chars);
    out += static_cast<char>(quantum >> 16 & 0xFF);
    if (chars > 2) out += static_cast<char>(quantum >> 8 & 0xFF);
    if (chars > 3) out += static_cast<char>(quantum & 0xFF);
    quantum = 0;
    have = 0;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isLineBreak(c)) continue;
    if (c == '=') {
      // A single sextet holds less than one byte, so padding cannot start before the second
      // character of a group.
      if (have < 2) return illegalAt(i);
      int pads = 4 - have;
      std::size_t j = i;
      for (int p = 0; p < pads; ++p) {
        while (j < text.size() && isLineBreak(text[j])) ++j;
        if (j >= text.size()) return illegalAt(text.size());
        if (text[j] != '=') return illegalAt(j);
        ++j;
      }
      // Padding ends the data; only line breaks may follow it.
      for (; j < text.size(); ++j) {
        if (!isLineBreak(text[j])) return illegalAt(j);
      }
      flush(have);
      return out;
    }
    std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return illegalAt(i);
    quantum = quantum << 6 | static_cast<std::uint32_t>(v);
    if (++have == 4) flush(4);
  }
  // Text that stops inside a group is reported at its length: "TWE" fails at byte 3.
  if (have != 0) return illegalAt(text.size());
  return out;
}

}  // namespace

}  // namespace tolvarkit
