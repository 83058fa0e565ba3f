// A bundle's configuration in its JSON and XML forms: the token reader's rules and failures, the
// written bytes, the flattening of the XML element, and the in-memory operations.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "check/config.h"

namespace dravik::check {
namespace {

// Checks how Config reads a configuration from JSON or XML, keeps it as ordered items, and writes
// both forms. Reread sends text through the JSON reader and writer and returns either the
// rewritten bytes or the message after "error: ", so one table covers both outcomes. The XML tests
// follow the same round trip through a pugixml element, with histogram entries kept apart from the
// items.
std::string Reread(std::string_view text) {
  auto c = Config::UnmarshalJSON(text);
  return c ? c->MarshalJSON() : "error: " + c.error().Msg;
}

TEST(ConfigTest, JSONReadAndWrite) {
  // Top-level names keep their order, and a repeated one keeps its first place with its last
  // value; names inside nested objects come out sorted. After an empty name the next token is
  // taken as a name, so a number, bool or null there is an error. In the case with "a", "b" and
  // "c", the leftover "c" has no value and is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"url":"http://a/?x=1&y=<2>","method":"GET"})",
       R"({"url":"http://a/?x=1\u0026y=\u003c2\u003e","method":"GET"})"},
      {R"({"a":1,"b":"x","a":"text"})", R"({"a":"text","b":"x"})"},
      {R"({"list":[1,"a",null],"b":"t"})", R"({"list":[1,"a",null],"b":"t"})"},
      {R"({"m":{"z":1,"a":{"y":true,"b":60.5}}})", R"({"m":{"a":{"b":60.5,"y":true},"z":1}})"},
      {R"( { "n" : 60 , "f" : false } )", R"({"n":60,"f":false})"},
      {R"({"":"a","b":"c"})", R"({"a":"b"})"},  // the empty name names nothing; "a" then names "b"
      {"{}", "{}"},
      {"[1]", "error: invalid JSON type"},
      {R"("text")", "error: invalid JSON type"},
      {"5", "error: invalid JSON type"},
      {R"({"":5})", "error: unexpected number: 5"},
      {R"({"":1e21})", "error: unexpected number: 1000000000000000000000"},
      {R"({"":true})", "error: unexpected bool: true"},
      {R"({"":null})", "error: unexpected null"},
      {R"({"a":})", "error: unable to parse JSON token"},
      {"", "error: unable to parse first JSON token"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Reread(in), want) << in;

  // Input that breaks off after a complete item still fails as a whole, with status 400, and
  // returns no partial configuration.
  auto failed = Config::UnmarshalJSON("{\"a\":5,");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Status, 400);
}

TEST(ConfigTest, NestingBound) {
  auto nested = [](int depth) {
    // Depth counts the arrays inside the value; the enclosing object comes on top. So 64 arrays
    // pass and 65 fail.
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(Config::UnmarshalJSON(nested(64)).has_value());
  auto deep = Config::UnmarshalJSON(nested(65));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Msg, "configuration nested deeper than 64 levels");
}

TEST(ConfigTest, XMLFlattensLeavesAndWritesThemBack) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<check xmlns:reverse=\"tavo://module/reverse\" xmlns:histogram=\"tavo://module/histogram\"><config>"
      "<url> https://example.com/ </url><value name=\"dim_(.+)\">x</value><reverse:secret_key>k</reverse:secret_key>"
      "<histogram:value name=\"latency\">add</histogram:value></config></check>"));
  auto c = Config::UnmarshalXML(doc.child("check").child("config"));
  // Four leaves give three items, because the histogram entry goes to Histograms and not to Items.
  ASSERT_EQ(c.Items.size(), 3u);
  EXPECT_EQ(c.Items[0].Key, "url");
  EXPECT_EQ(c.GetString("url"), "https://example.com/");
  // For a value element the key is its name attribute, which lets a key hold characters an element
  // name cannot.
  EXPECT_EQ(c.Items[1].Key, "dim_(.+)");
  EXPECT_EQ(c.Items[2].Key, "reverse:secret_key");
  EXPECT_EQ(c.Histograms, std::vector<std::string>{"latency"});
  // The writer picks the form by the key: dim_(.+) cannot be an element name and returns to a
  // value element. The blanks around the URL are gone since reading, and histograms follow the
  // items.
  EXPECT_EQ(*c.MarshalXML("config"),
            "<config><url>https://example.com/</url><value name=\"dim_(.+)\">x</value>"
            "<reverse:secret_key>k</reverse:secret_key><histogram:value name=\"latency\">add</histogram:value></config>");

  Config numbers;
  numbers.Set("period", json::Value(60.0));
  // A name starting with xml is reserved and goes into an attribute, while Xm falls one letter
  // short and stays an element.
  numbers.Set("xmlns", json::Value("a<b"));
  numbers.Set("Xm", json::Value(true));
  numbers.Set("1st", json::Value(nullptr));
  const std::string xml = *numbers.MarshalXML("config");
  EXPECT_EQ(xml, "<config><period>60</period><value name=\"xmlns\">a&lt;b</value><Xm>true</Xm>"
                 "<value name=\"1st\">null</value></config>");
  pugi::xml_document back;
  ASSERT_TRUE(back.load_string(xml.c_str()));
  // XML keeps no types: the number 60 comes back as the text 60, which is why GetString finds it.
  EXPECT_EQ(Config::UnmarshalXML(back.child("config")).GetString("period"), "60");
}

TEST(ConfigTest, ItemsAndElementNames) {
  Config c;
  c.Set("a", json::Value("1"));
  c.Set("b", json::Value(2.0));
  // Setting a key again replaces the value in place, so a stays ahead of b. Deleting an absent key
  // changes nothing.
  c.Set("a", json::Value("3"));
  c.Delete("missing");
  EXPECT_EQ(c.MarshalJSON(), R"({"a":"3","b":2})");
  // GetString answers only for text values; b holds a number, so only Get finds it.
  EXPECT_FALSE(c.GetString("b").has_value());
  EXPECT_TRUE(c.Get("b").has_value());
  c.Delete("a");
  EXPECT_EQ(c.MarshalJSON(), R"({"b":2})");

  // A name must start with an ASCII letter or underscore, must not begin with xml in any case, and
  // may not be empty or hold non-ASCII bytes.
  const std::pair<std::string, bool> names[] = {{"url", true},     {"reverse:secret_key", true}, {"_x-1.2", true},
                                                {"Xm", true},      {"xmlns", false},             {"XMLfoo", false},
                                                {"", false},       {"1st", false},               {"dim_(.+)", false},
                                                {"caf\xc3\xa9", false}};
  for (const auto& [name, ok] : names) EXPECT_EQ(isValidXMLElementName(name), ok) << name;
  Config escaped;
  escaped.Set("k", json::Value("a&<>\"'\t\n\r"));
  // Quotes are written as decimal references, and tab, newline and carriage return as hexadecimal
  // ones; left raw, a carriage return would be read back as a newline.
  EXPECT_EQ(*escaped.MarshalXML("config"), "<config><k>a&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;</k></config>");
  Config control;
  // XML 1.0 has no way to write the character 0x01, not even as a reference, so writing fails and
  // nothing is silently dropped.
  control.Set("k", json::Value(std::string("a\x01")));
  EXPECT_EQ(control.MarshalXML("config").error().Msg, "unable to write config: character not allowed in XML");
}

}  // namespace
}  // namespace dravik::check
