/*
 * Checks decoding, repair, encoding and lower-casing of UTF-8 text. Decoding reports a character
 * and the bytes it used, with a replacement character for input that is not valid.
 */
#include "toolkit/utf8.h"

#include <gtest/gtest.h>

namespace dravik::toolkit {
namespace {

TEST(UTF8Test, DecodesValidAndReplacesInvalidBytes) {
  struct Case {
    std::string_view text;
    char32_t value;
    std::size_t size;
  };
  // A bad sequence uses up one byte however long it looks, so decoding can resume at the next
  // byte. Size 0 occurs for empty text alone, and a loop that advances by size must stop there.
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"a", 'a', 1},
      {"\xC2\xB5", 0xB5, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\x80", kReplacementChar, 1},        // lone continuation byte
      {"\xC0\xAF", kReplacementChar, 1},    // overlong "/"
      {"\xE0\x80\xAF", kReplacementChar, 1},
      {"\xED\xA0\x80", kReplacementChar, 1},  // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // beyond U+10FFFF
      {"\xE2\x82", kReplacementChar, 1},    // truncated
      {"\xFF", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    DecodedChar got = DecodeChar(c.text);
    EXPECT_EQ(got.value, c.value) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(std::string(c.text));
  }
}

TEST(UTF8Test, RepairsTextAndEncodes) {
  // The cut-off pair E2 82 becomes two replacement characters, one per byte. The literals are
  // split because b would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(ToValidUTF8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8("\xE2\x82\xAC ok"), "\xE2\x82\xAC ok");
  std::string out;
  AppendChar(out, 0x1F600);
  // A surrogate has no valid UTF-8 form, so the replacement character is appended in its place.
  AppendChar(out, 0xD800);
  AppendChar(out, 'x');
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBDx");
}

TEST(UTF8Test, LowerCasesEveryCharacter) {
  EXPECT_EQ(ToLowerUTF8("Web:\xC3\x84RGER \xCE\xA3\xCE\x9F"), "web:\xC3\xA4rger \xCF\x83\xCE\xBF");  // ÄRGER ΣΟ
  // Unlike ToValidUTF8, lower-casing does not repair the text.
  EXPECT_EQ(ToLowerUTF8("A\xFF" "B"), "a\xFF" "b");  // a stray byte stays
}

}  // namespace
}  // namespace dravik::toolkit
