/*
 * Checks the exact text the JSON writer produces and what the two readers accept. The writing
 * tests build a Value in code and compare bytes, covering numbers, escapes, broken UTF-8 and
 * indentation. The reading tests set Read, which stops after the first value, against ReadAll,
 * which refuses anything behind it. Nesting is limited for reading but not for writing.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dravik::json {
namespace {

TEST(JSONWrite, NumbersTakeShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{1000.0, "1000"}, {0.25, "0.25"}, {1.5, "1.5"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
               {1e-7, "1e-7"},   {1e-6, "0.000001"}, {-2.5e-10, "-2.5e-10"}, {0.0, "0"}, {0.1 + 0.2, "0.30000000000000004"},
               {1.23e-100, "1.23e-100"}};
  // The exponent form starts at 1e21 and at 1e-7; 1e20 and 1e-6 are still written out in digits.
  // Exponents carry no leading zero.
  for (auto c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
  EXPECT_EQ(Write(Value(42)), "42");
  EXPECT_EQ(Write(Value(-7)), "-7");
  EXPECT_EQ(Write(Value(18446744073709551615ull)), "18446744073709551615");
}

TEST(JSONWrite, KeepsFieldOrderAndEscapes) {
  Value v = Value::object();
  v["z"] = "<a&b>";
  v["a"] = Value::array({1, true, nullptr, "\x01\t"});
  v["m"] = Value::object();
  EXPECT_EQ(Write(v), R"({"z":"\u003ca\u0026b\u003e","a":[1,true,null,"\u0001\t"],"m":{}})");
  WriteOptions plain;
  plain.escapeHTML = false;
  plain.trailingNewline = true;
  EXPECT_EQ(Write(Value("<&>"), plain), "\"<&>\"\n");
}

TEST(JSONWrite, InvalidUTF8AndSeparators) {
  // The byte 0xc3 opens a two-byte sequence, but the bracket can't continue it, so only 0xc3 is
  // replaced and the bracket stays.
  EXPECT_EQ(Quote("a\xc3(b"), R"("a\ufffd(b")");
  EXPECT_EQ(Quote("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")");  // a surrogate is not valid UTF-8
  EXPECT_EQ(Quote("\u2028\u2029"), R"("\u2028\u2029")");
  EXPECT_EQ(Quote("é€😀"), "\"é€😀\"");
}

TEST(JSONWrite, Indented) {
  Value v = Value::object();
  v["a"] = Value::array({1, 2});
  WriteOptions opts;
  opts.indent = "  ";
  EXPECT_EQ(Write(v, opts), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(JSONRead, TakesOnlyTheFirstValue) {
  auto v = Read(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(ReadAll(R"({"a":1} x)"));
  EXPECT_FALSE(Read("{"));
  EXPECT_FALSE(Read(""));
  auto keep = ReadAll(R"({"b":1,"a":2})");
  ASSERT_TRUE(keep);
  EXPECT_EQ(Write(*keep), R"({"b":1,"a":2})");
}

// The innermost pair adds a level of its own when inner is empty, so depth 2 with square brackets
// gives [[[]]], three levels.
std::string nested(int depth, char open, char close, std::string_view inner = "") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"a\":") : std::string(1, open);
  text += inner.empty() ? (open == '{' ? "{}" : "[]") : inner;
  text += std::string(static_cast<std::size_t>(depth), close);
  return text;
}

TEST(JSONRead, RefusesNestingBeyondTheLimit) {
  // The limit counts arrays and objects alike; MaxDepth levels read, one more does not.
  for (char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(std::string(1, open));
    // MaxDepth - 1 wrappers plus the innermost pair make exactly MaxDepth levels, the deepest text
    // that is still read.
    EXPECT_TRUE(Read(nested(MaxDepth - 1, open, close)));
    EXPECT_TRUE(ReadAll(nested(MaxDepth - 1, open, close)));
    for (const auto& text : {nested(MaxDepth, open, close), nested(100000, open, close)}) {
      auto first = Read(text);
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().message, "invalid JSON: nested deeper than 512 levels");
      auto all = ReadAll(text);
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().message, "invalid JSON: nested deeper than 512 levels");
    }
  }
  // Mixed nesting, and an unclosed document that is too deep before it is cut off.
  std::string mixed;
  for (int i = 0; i < 600; ++i) mixed += i % 2 ? "[" : "{\"k\":";
  EXPECT_FALSE(Read(mixed));
  // Depth that comes and goes stays within the limit.
  std::string wide = "[" + nested(400, '[', ']') + "," + nested(400, '{', '}') + "]";
  // Each branch is 402 levels deep: the outer array, 400 wrappers and the innermost pair. A reader
  // that failed to count down at closing brackets would pass 512 in the second branch.
  EXPECT_TRUE(ReadAll(wide));
}

TEST(JSONWrite, WritesDocumentsDeeperThanTheReaderTakes) {
  // Documents built in code are not bound by the reader's limit; the writer has no recursion.
  Value deep = Value::array();
  Value* innermost = &deep;
  for (int i = 0; i < 100000; ++i) {
    // The pointer stays valid because an array gets no further elements once its child has become
    // the innermost one.
    innermost->push_back(Value::array());
    innermost = &innermost->back();
  }
  std::string text = Write(deep);
  // The outermost array and the 100000 added ones take two brackets each, with no commas, as each
  // array has one element at most.
  EXPECT_EQ(text.size(), 2u * 100001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
  Value object = Value::object();
  for (int i = 0; i < 3; ++i) {
    Value outer = Value::object();
    outer["k"] = std::move(object);
    outer["n"] = i;
    object = std::move(outer);
  }
  EXPECT_EQ(Write(object), R"({"k":{"k":{"k":{},"n":0},"n":1},"n":2})");
  WriteOptions opts;
  opts.indent = " ";
  EXPECT_EQ(Write(Value::array({Value::array(), Value::object(), 1}), opts), "[\n [],\n {},\n 1\n]");
}

}  // namespace
}  // namespace dravik::json
