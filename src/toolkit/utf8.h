// UTF-8 decoding one character at a time. Bytes that do not form a valid character read as the
// replacement character U+FFFD, one byte at a time, so any input decodes and decoding never stalls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravik::toolkit {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedChar {
  char32_t value = kReplacementChar;
  std::size_t size = 0;  // bytes consumed: 0 only at the end of the input
};

// The character at the front of text. Overlong forms, surrogates, values beyond U+10FFFF and
// truncated sequences give U+FFFD with size 1.
DecodedChar DecodeChar(std::string_view text);

// Appends the UTF-8 form of the character; an invalid value is written as U+FFFD.
void AppendChar(std::string& out, char32_t value);

// The text with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// The text with every character in its simple Unicode lower case (one character for one, as the
// C library's UTF-8 character tables map it: "Ä" gives "ä", "İ" gives "i"); bytes that form no
// character are kept as they are.
std::string ToLowerUTF8(std::string_view text);

}  // namespace dravik::toolkit
