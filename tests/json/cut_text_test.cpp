/*
 * Runs the text cutter over a table in which each row gives an input, a limit in bytes and the
 * exact text expected.
 */
#include "json/cut_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::json {
namespace {

TEST(CutTextTest, KeepsShortTextsAndCutsLongOnesBetweenCharacters) {
  struct Case {
    std::string in;
    std::size_t most;
    std::string out;
  };
  // The limit does not count the added note. In the fourth row "é" fills the third and fourth
  // bytes, so a limit of 3 keeps only two.
  const std::vector<Case> cases = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... [cut, 5 bytes in all]"},
      {"ab\u00e9z", 3, "ab... [cut, 5 bytes in all]"},                          // not inside "é"
      {"a\U0001F600b", 4, "a... [cut, 6 bytes in all]"},                         // nor a four-byte character
      {"a\x80\x80\x80\x80\x80", 3, "a\x80\x80... [cut, 6 bytes in all]"},  // no character: cut where it falls
  };
  for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.most), c.out) << c.in;
}

}  // namespace
}  // namespace dravik::json
