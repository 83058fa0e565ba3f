/*
 * Checks how a JSON value is rendered as text for messages: nested arrays and objects in a compact
 * bracketed form, cut with a note of the full length once the text grows too long.
 */
#include "toolkit/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/cut_text.h"

namespace dravik::toolkit {
namespace {

// A caller's value as validation messages show it: its default text form, a few hundred bytes at
// most.
TEST(JSONShownTest, WritesTheDefaultTextFormAndCutsIt) {
  // Object members come out ordered by key, so b given before a prints after it. A million prints
  // in exponent form.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "<nil>"},
      {R"("a <b> & c")", "a <b> & c"},
      {"[null,null,null,null]", "[<nil> <nil> <nil> <nil>]"},
      {R"([1,"two",[3,null],true,2.5])", "[1 two [3 <nil>] true 2.5]"},
      {"[]", "[]"},
      {R"([{"b":1,"a":[2]},null])", "[map[a:[2] b:1] <nil>]"},
      {"{}", "map[]"},
      {"1000000", "1e+06"},
      {"false", "false"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(JSONShown(json::Value::parse(in)), out) << in;

  const std::string big(10 << 20, 'x');
  // The limit applies to the kept text and the note comes on top of it; 10 << 20 is the 10485760
  // the note reports.
  EXPECT_EQ(JSONShown(json::Value(big)).size(), json::MessageInputBytes + std::string("... [cut, 10485760 bytes in all]").size());
  json::Value nulls = json::Value::array();
  // One hundred nulls of five bytes, 99 spaces and two brackets make 500 + 99 + 2 = 601 bytes, the
  // full length that the note must give.
  for (int i = 0; i < 100; ++i) nulls.push_back(nullptr);
  const std::string shown = JSONShown(nulls);
  EXPECT_TRUE(shown.starts_with("[<nil> <nil> ")) << shown;
  EXPECT_TRUE(shown.ends_with("... [cut, 601 bytes in all]")) << shown;
}

}  // namespace
}  // namespace dravik::toolkit
