/*
 * Feeds short inline texts to ParseConfigText, one test for each format covered, and checks the
 * JSON value that comes back. Texts that must be accepted go through parsed(), which records a
 * failure and hands back an empty value when the parser refuses. Texts that must be refused call
 * ParseConfigText directly and expect a false result. TOML, YAML, HCL and JSON yield typed and
 * nested values, while Properties, Dotenv and INI leave their scalars as text. The tests share no
 * state and can run in any order.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "config/detail/file_formats.h"

namespace dravik::config::detail {
namespace {

// Uses EXPECT because a gtest ASSERT cannot return from a function that has a result; the caller
// goes on with the default value after a failure.
json::Value parsed(FileFormat format, std::string_view text) {
  auto table = ParseConfigText(format, text);
  EXPECT_TRUE(table) << text << ": " << (table ? "" : table.error());
  return table ? *table : json::Value();
}

TEST(FileFormatsTest, Extensions) {
  EXPECT_EQ(FormatOfExtension("yml"), FileFormat::YAML);
  EXPECT_EQ(FormatOfExtension("tfvars"), FileFormat::HCL);
  EXPECT_EQ(FormatOfExtension("env"), FileFormat::Dotenv);
  EXPECT_EQ(FormatOfExtension("prop"), FileFormat::Properties);
  EXPECT_EQ(FormatOfExtension("xml"), std::nullopt);
}

TEST(FileFormatsTest, TOMLTypes) {
  // The plain keys stand before [table], since in TOML a key after a header belongs to that table.
  auto t = parsed(FileFormat::TOML,
                  "\"a/b\" = 1\nf = 0.5\nyes = true\ns = 'x'\nlist = [1, \"two\"]\nwhen = 1979-05-27T07:32:00Z\n"
                  "[table]\nk = \"v\"\n");
  // A quoted key stays one key; its slash does not open a nested level.
  EXPECT_EQ(t["a/b"], 1);
  EXPECT_EQ(t["f"], 0.5);
  EXPECT_EQ(t["yes"], true);
  EXPECT_EQ(t["s"], "x");
  EXPECT_EQ(t["list"], json::Value::parse(R"([1, "two"])"));
  // JSON has no date type, so the timestamp arrives as a string.
  EXPECT_TRUE(t["when"].is_string());
  EXPECT_EQ(t["table"]["k"], "v");
}

TEST(FileFormatsTest, YAMLScalarTypes) {
  // b and B are different keys, so key case has to survive parsing.
  auto t = parsed(FileFormat::YAML,
                  "i: 42\nhex: 0x10\nf: 2.5\nb: true\nB: False\nn: ~\ns: hello world\nq: \"42\"\nsq: 'true'\n"
                  "list: [a, 1]\nmap: {k: v}\nyes: yes\ninf: .inf\nver: 1.2.3\n");
  EXPECT_EQ(t["i"], 42);
  EXPECT_EQ(t["hex"], 16);
  EXPECT_EQ(t["f"], 2.5);
  EXPECT_EQ(t["b"], true);
  EXPECT_EQ(t["B"], false);
  EXPECT_TRUE(t["n"].is_null());
  EXPECT_EQ(t["s"], "hello world");
  // Quotes force text: 42 without them is a number, as i shows.
  EXPECT_EQ(t["q"], "42");
  EXPECT_EQ(t["sq"], "true");
  EXPECT_EQ(t["list"], json::Value::parse(R"(["a", 1])"));
  EXPECT_EQ(t["map"]["k"], "v");
  // Of the plain words here, true, False and ~ are converted, while yes stays text.
  EXPECT_EQ(t["yes"], "yes");
  EXPECT_TRUE(t["inf"].is_number_float());
  EXPECT_EQ(t["ver"], "1.2.3");
  EXPECT_TRUE(parsed(FileFormat::YAML, "").empty());
  EXPECT_FALSE(ParseConfigText(FileFormat::YAML, "a: [1, 2"));
}

TEST(FileFormatsTest, Properties) {
  auto t = parsed(FileFormat::Properties,
                  "# comment\n! also a comment\n"
                  "a = 1\n"
                  "b:2\n"
                  "c 3\n"
                  "  d   =   spaced value  \n"
                  "long = first \\\n    second\n"
                  "esc = tab\\there\\u00e9\\\\\n"
                  "key\\ with\\=chars = v\n"
                  "empty =\n"
                  "crlf = x\r\n");
  EXPECT_EQ(t["a"], "1");
  EXPECT_EQ(t["b"], "2");
  EXPECT_EQ(t["c"], "3");
  // Blanks before the key and around the separator go, but those after the value stay.
  EXPECT_EQ(t["d"], "spaced value  ");
  // The backslash joins the lines and the indentation of the second one is dropped; the blank
  // before the backslash is what separates the words.
  EXPECT_EQ(t["long"], "first second");
  EXPECT_EQ(t["esc"], "tab\there\xC3\xA9\\");
  EXPECT_EQ(t["key with=chars"], "v");
  EXPECT_EQ(t["empty"], "");
  EXPECT_EQ(t["crlf"], "x");
  EXPECT_FALSE(ParseConfigText(FileFormat::Properties, "a = \\u12"));
}

TEST(FileFormatsTest, Dotenv) {
  auto t = parsed(FileFormat::Dotenv,
                  "# comment\n"
                  "A=1\n"
                  "export B = two words\n"
                  "C=\"line\\nbreak \\\"q\\\"\" # note\n"
                  "D='raw \\n $x'\n"
                  "E=value # comment\n"
                  "F=\n"
                  "G=\"multi\nline\"\n"
                  "H=a#b\n");
  EXPECT_EQ(t["A"], "1");
  EXPECT_EQ(t["B"], "two words");
  // Double quotes process escapes, single quotes in D do not, and a comment may follow the closing
  // quote.
  EXPECT_EQ(t["C"], "line\nbreak \"q\"");
  EXPECT_EQ(t["D"], "raw \\n $x");
  EXPECT_EQ(t["E"], "value");
  EXPECT_EQ(t["F"], "");
  EXPECT_EQ(t["G"], "multi\nline");
  // A hash starts a comment after a blank, as in E, but is part of the value when it touches the
  // text.
  EXPECT_EQ(t["H"], "a#b");
  // In turn: no separator, an open quote, text after a closing quote, an empty key, and a blank
  // inside a key.
  for (const char* bad : {"NOVALUE\n", "A=\"open\n", "A='x' y\n", "=1\n", "A B=1\n"}) {
    EXPECT_FALSE(ParseConfigText(FileFormat::Dotenv, bad)) << bad;
  }
}

TEST(FileFormatsTest, INISections) {
  auto t = parsed(FileFormat::INI, "top = 1\n; c\n# c\n[server]\ntimeout = \"30s\"\nname: api\n[empty]\n");
  // Keys ahead of the first header are put in a DEFAULT section, not at the top level.
  EXPECT_EQ(t["DEFAULT"]["top"], "1");
  EXPECT_EQ(t["server"]["timeout"], "30s");
  EXPECT_EQ(t["server"]["name"], "api");
  EXPECT_TRUE(t["empty"].is_object());
  EXPECT_FALSE(t.contains("top"));
  for (const char* bad : {"[open\n", "no separator\n", "= value\n", "[]\n"}) {
    EXPECT_FALSE(ParseConfigText(FileFormat::INI, bad)) << bad;
  }
}

TEST(FileFormatsTest, HCL) {
  auto t = parsed(FileFormat::HCL,
                  "# comment\n"
                  "// another\n"
                  "/* block\ncomment */\n"
                  "\"qorvanta/a\" = \"x\\\"y\\n\"\n"
                  "plain_name = 42\n"
                  "neg = -1.5\n"
                  "hex = 0x10\n"
                  "flag = true\n"
                  "list = [\"a\", 1, [true],]\n"
                  "obj = { k = \"v\", n: 2 }\n"
                  "block \"label\" {\n  inner = 1\n}\n"
                  "bare { x = \"y\" }\n"
                  "qorvanta/b = \"z\"\n");
  EXPECT_EQ(t["qorvanta/a"], "x\"y\n");
  EXPECT_EQ(t["plain_name"], 42);
  EXPECT_EQ(t["neg"], -1.5);
  EXPECT_EQ(t["hex"], 16);
  EXPECT_EQ(t["flag"], true);
  EXPECT_EQ(t["list"], json::Value::parse(R"(["a", 1, [true]])"));
  EXPECT_EQ(t["obj"]["k"], "v");
  EXPECT_EQ(t["obj"]["n"], 2);
  // The block label becomes a level of its own between the block name and its body.
  EXPECT_EQ(t["block"]["label"]["inner"], 1);
  EXPECT_EQ(t["bare"]["x"], "y");
  EXPECT_EQ(t["qorvanta/b"], "z");
  for (const char* bad : {"a = \n", "a = \"open\n", "a = [1 2]\n", "a { b = 1\n", "}\n", "a = nope\n",
                          "/* open\n", "a = \"\\q\"\n", "= 1\n"}) {
    EXPECT_FALSE(ParseConfigText(FileFormat::HCL, bad)) << bad;
  }
  // Deep nesting is refused rather than recursed into without bound.
  std::string deep = "a = " + std::string(10000, '[') + std::string(10000, ']');
  // The brackets balance, so the depth is the only reason to refuse this text.
  EXPECT_FALSE(ParseConfigText(FileFormat::HCL, deep));
}

TEST(FileFormatsTest, JSONMustBeAnObject) {
  EXPECT_EQ(parsed(FileFormat::JSON, R"({"a": [1, {"b": null}]})")["a"][1]["b"], nullptr);
  EXPECT_FALSE(ParseConfigText(FileFormat::JSON, "[]"));
  // The parser must consume the whole text, not stop after the first value.
  EXPECT_FALSE(ParseConfigText(FileFormat::JSON, "{} trailing"));
}

}  // namespace
}  // namespace dravik::config::detail
