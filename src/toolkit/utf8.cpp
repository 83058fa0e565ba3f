/*
 * Converts between UTF-8 bytes and code points and builds two text filters on that. ToValidUTF8
 * and ToLowerUTF8 both loop over DecodeChar and remove the bytes it consumed from the front of the
 * text. Since a non-empty text gives up at least one byte per call, both loops end. They recognise
 * a bad byte by the replacement character coming with size 1.
 */
#include "toolkit/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace dravik::toolkit {

DecodedChar DecodeChar(std::string_view text) {
  if (text.empty()) return {kReplacementChar, 0};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};

  std::size_t need = 0;
  char32_t value = 0;
  // The second byte's range rules out overlong forms, surrogates and values beyond U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes cannot lead, 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and
    // up lie beyond U+10FFFF.
    return {kReplacementChar, 1};
  }
  // Checked before the loop so that byte(i) stays inside the text.
  if (text.size() < need + 1) return {kReplacementChar, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char b = byte(i);
    unsigned char low = i == 1 ? lo : 0x80;
    unsigned char high = i == 1 ? hi : 0xBF;
    if (b < low || b > high) return {kReplacementChar, 1};
    // Each step adds six bits: 0xC3 0x84 gives 0x03 << 6 | 0x04 = 0xC4, "Ä".
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1};
}

void AppendChar(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedChar c = DecodeChar(text);
    // A U+FFFD really present in the text has size 3, so it is copied as it stands.
    if (c.value == kReplacementChar && c.size == 1) {
      AppendChar(out, kReplacementChar);
    } else {
      out.append(text.substr(0, c.size));
    }
    text.remove_prefix(c.size);
  }
  return out;
}

// The locale is created once, on the first call, and kept for later ones. If that fails,
// characters outside ASCII keep their case while ASCII is still lowered. The byte length may
// change: "İ" takes two bytes, "i" one.
std::string ToLowerUTF8(std::string_view text) {
  // The character tables of the UTF-8 locale every C library here carries; the process's own
  // locale stays untouched.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedChar c = DecodeChar(text);
    if (c.value == kReplacementChar && c.size == 1) {
      out.push_back(text.front());
    } else if (c.value < 0x80) {
      out.push_back(c.value >= 'A' && c.value <= 'Z' ? static_cast<char>(c.value + ('a' - 'A'))
                                                     : static_cast<char>(c.value));
    } else {
      const auto lower = utf8 ? towlower_l(static_cast<wint_t>(c.value), utf8) : static_cast<wint_t>(c.value);
      AppendChar(out, static_cast<char32_t>(lower));
    }
    text.remove_prefix(c.size);
  }
  return out;
}

}  // namespace dravik::toolkit
