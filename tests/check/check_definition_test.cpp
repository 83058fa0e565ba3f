// The check definition document: attribute and element order, the histogram namespace, the
// timeout's forms, and reading a stored definition back.
#include <gtest/gtest.h>

#include "check/bundle.h"
#include "check/definition.h"

namespace dravik::check {
namespace {

// The expected text is compared byte for byte, then read back and written again, so a change in
// element order or escaping shows up in either direction.
TEST(DefinitionTest, WrittenInOrderAndReadBack) {
  Config config;
  config.Set("url", json::Value("https://example.com/?a=1&b=2"));
  config.Set("reverse:secret_key", json::Value("k"));
  Definition def{.Attributes = Attrib{.Name = "c_42_1001::http", .Period = 60000, .Target = "example.com",
                                      .Timeout = 10000.0, .Module = "http", .Filterset = "filterset_7", .Seq = 12},
                 .Configuration = config};
  // The ampersand in the URL must come out as &amp;, and the timeout, a double of 10000.0, without
  // a decimal part.
  const std::string want =
      "<check xmlns:reverse=\"tavo://module/reverse\"><attributes><name>c_42_1001::http</name><period>60000</period>"
      "<target>example.com</target><timeout>10000</timeout><module>http</module><filterset>filterset_7</filterset>"
      "<seq>12</seq></attributes><config><url>https://example.com/?a=1&amp;b=2</url>"
      "<reverse:secret_key>k</reverse:secret_key></config></check>";
  ASSERT_EQ(*def.MarshalXML(), want);

  // Stored text may start with an XML declaration; it must not disturb the reading, and it is not
  // written again.
  auto back = Definition::UnmarshalXML("<?xml version=\"1.0\" encoding=\"latin1\"?>" + want);
  ASSERT_TRUE(back.has_value()) << back.error().Msg;
  EXPECT_EQ(back->Attributes->Seq, 12);
  EXPECT_EQ(back->Attributes->Timeout, 10000.0);
  EXPECT_EQ(back->Configuration->GetString("reverse:secret_key"), "k");
  EXPECT_EQ(*back->MarshalXML(), want);

  // A histogram adds its namespace before the reverse one and a histogram:value element after the
  // ordinary config keys. Attributes with only a name show that unset members leave no element
  // behind.
  def.Configuration->Histograms = {"latency"};
  def.Attributes = Attrib{.Name = "testcheck"};
  EXPECT_EQ(*def.MarshalXML(),
            "<check xmlns:histogram=\"tavo://module/histogram\" xmlns:reverse=\"tavo://module/reverse\"><attributes>"
            "<name>testcheck</name></attributes><config><url>https://example.com/?a=1&amp;b=2</url>"
            "<reverse:secret_key>k</reverse:secret_key><histogram:value name=\"latency\">add</histogram:value>"
            "</config></check>");
  // Without attributes and configuration neither element is written, but the reverse namespace is
  // still declared.
  EXPECT_EQ(*Definition{}.MarshalXML(), "<check xmlns:reverse=\"tavo://module/reverse\"></check>");

  // A period that is no number fails the whole read instead of being skipped, as does a root that
  // is never closed.
  EXPECT_FALSE(Definition::UnmarshalXML("<check><attributes><period>soon</period></attributes></check>").has_value());
  EXPECT_FALSE(Definition::UnmarshalXML("<check>").has_value());
}

// The exponent form starts at 1e6 upwards and below 0.0001, with at least two exponent digits:
// 999999 stays plain while 1e6 gives "1e+06", and 0.0001 stays plain while 1e-5 gives "1e-05".
TEST(DefinitionTest, TimeoutForms) {
  const std::pair<double, std::string> cases[] = {{10000, "10000"}, {2500.5, "2500.5"}, {999999, "999999"},
                                                  {1e6, "1e+06"},   {1e-5, "1e-05"},    {0.0001, "0.0001"},
                                                  {0, "0"},         {1.5e7, "1.5e+07"}};
  for (const auto& [value, want] : cases) EXPECT_EQ(formatTimeout(value), want) << value;
}

TEST(DefinitionTest, SpecialQuotesAndFillingFromTheParent) {
  // Typographic quotes become plain ASCII ones. Other multi-byte characters pass unchanged, and so
  // does a lone 0xff byte, which is not valid UTF-8.
  EXPECT_EQ(replaceSpecialQuotes("\xe2\x80\x9cx\xe2\x80\x9d \xe2\x80\x98y\xe2\x80\x99 \xef\xbc\x82z\xe3\x80\x9f \xc3\xa9\xff"),
            "\"x\" 'y' \"z\" \xc3\xa9\xff");

  const std::string parent =
      "<check xmlns:reverse=\"tavo://module/reverse\"><attributes><period>90500</period><timeout>2500</timeout>"
      "<module>http</module></attributes><config><url>u</url><reverse:secret_key>k</reverse:secret_key></config></check>";
  // The stored numbers are divided by 1000 on the way into the bundle. The period is whole, so
  // 90500 becomes 90 and the rest is dropped, while the timeout keeps its fraction and 2500
  // becomes 2.5.
  CheckBundle empty;
  ASSERT_TRUE(populateConfigFromParent(empty, parent).has_value());
  EXPECT_EQ(empty.Period, 90);
  EXPECT_EQ(empty.Timeout, 2.5);
  EXPECT_EQ(empty.Type, "http");
  EXPECT_EQ(empty.Configuration->MarshalJSON(), R"({"url":"u","reverse:secret_key":"k"})");

  // Values already set are kept. The configuration is taken or left as a whole: this bundle has
  // its own url, so the parent's secret key is not merged in.
  CheckBundle set{.Period = 30, .Timeout = 1.0, .Type = "json"};
  set.Configuration = Config{};
  set.Configuration->Set("url", json::Value("mine"));
  ASSERT_TRUE(populateConfigFromParent(set, parent).has_value());
  EXPECT_EQ(set.Period, 30);
  EXPECT_EQ(set.Type, "json");
  EXPECT_EQ(set.Configuration->MarshalJSON(), R"({"url":"mine"})");
  // A broken parent is an error even for a bundle that needs nothing from it.
  EXPECT_EQ(populateConfigFromParent(set, "<check>").error().Msg, "unable to decode parent check definition");
}

}  // namespace
}  // namespace dravik::check
