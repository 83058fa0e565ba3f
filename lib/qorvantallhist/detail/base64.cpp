/*
 * Encodes bytes to base64 in two steps and decodes base64 text in one. Base64EncodeGroups handles
 * the full three-byte groups and hands back the remainder, which Base64EncodeTail turns into the
 * padded last group, so a caller can carry the remainder over between pieces of a stream. The
 * decoder first drops line breaks while noting where each kept character came from, then works
 * group by group and stops at the first error.
 */
#include "qorvantallhist/detail/base64.h"

#include <array>
#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace qorvantallhist::detail {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Builds the reverse of kAlphabet at compile time. Characters outside it, '=' included, stay at
// -1, and indexing by unsigned byte keeps characters above 127 inside the table.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

Error illegalAt(std::size_t pos) { return Error{fmt::format("illegal base64 data at input byte {}", pos)}; }

}  // namespace

// The tail is a view into bytes, so it lasts only as long as the caller's buffer. Seven bytes give
// eight symbols and a tail of one byte.
std::string Base64EncodeGroups(std::string_view bytes, std::string_view& tail) {
  const std::size_t whole = bytes.size() / 3 * 3;
  std::string out;
  out.reserve(whole / 3 * 4);
  for (std::size_t i = 0; i < whole; i += 3) {
    // Each byte goes through an unsigned type first, or one above 127 could be sign-extended over
    // its neighbours. "ABC" becomes 0x414243, whose four 6-bit parts 16, 20, 9 and 3 spell "QUJD".
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint32_t(std::uint8_t(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  tail = bytes.substr(whole);
  return out;
}

// Expects at most two bytes, as Base64EncodeGroups leaves them, and reads no further. "A" gives
// "QQ==", "AB" gives "QUI=", and an empty tail adds nothing.
std::string Base64EncodeTail(std::string_view tail) {
  if (tail.empty()) return {};
  std::uint32_t v = std::uint32_t(std::uint8_t(tail[0])) << 16;
  if (tail.size() > 1) v |= std::uint32_t(std::uint8_t(tail[1])) << 8;
  std::string out;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += tail.size() > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Line breaks are tolerated anywhere, as in encoded text wrapped by a mail or a terminal.
  std::string clean;
  std::vector<std::size_t> origin;  // position of each kept character in text, for messages
  clean.reserve(text.size());
  origin.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean += text[i];
    origin.push_back(i);
  }
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  std::size_t i = 0;
  while (i < clean.size()) {
    std::uint32_t v = 0;
    int have = 0;
    // Collects up to four symbols. On '=' it stops without advancing, so i stays on the first
    // padding character for the checks below.
    for (; have < 4 && i < clean.size(); ++i) {
      const char c = clean[i];
      if (c == '=') break;
      const std::int8_t d = kDecode[static_cast<std::uint8_t>(c)];
      if (d < 0) return std::unexpected(illegalAt(origin[i]));
      v = (v << 6) | static_cast<std::uint32_t>(d);
      ++have;
    }
    if (have == 4) {
      out += static_cast<char>((v >> 16) & 0xff);
      out += static_cast<char>((v >> 8) & 0xff);
      out += static_cast<char>(v & 0xff);
      continue;
    }
    // A short group: it must be 2 or 3 symbols padded to 4, and nothing may follow.
    if (have < 2) return std::unexpected(illegalAt(origin[i < clean.size() ? i : clean.size() - 1]));
    const std::size_t padding = 4 - static_cast<std::size_t>(have);
    // The padding must reach exactly to the end, so "QQ=" and "QQ==QUJD" both fail. The index is
    // clamped because i is one past the last character when the text simply ran out.
    if (i + padding != clean.size()) {
      return std::unexpected(illegalAt(origin[std::min(i, clean.size() - 1)]));
    }
    for (std::size_t p = i; p < clean.size(); ++p) {
      if (clean[p] != '=') return std::unexpected(illegalAt(origin[p]));
    }
    // Two symbols carry 12 bits and three carry 18, so the spare low 4 or 2 bits are shifted out
    // whatever they hold. For "QQ==", v is 1040 and 1040 >> 4 is 65, the letter A.
    if (have == 2) {
      out += static_cast<char>((v >> 4) & 0xff);
    } else {
      out += static_cast<char>((v >> 10) & 0xff);
      out += static_cast<char>((v >> 2) & 0xff);
    }
    break;
  }
  return out;
}

}  // namespace qorvantallhist::detail
