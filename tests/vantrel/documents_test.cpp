/*
 * Feeds small XML texts to the readers, writers and masking function of the agent documents and
 * compares the results. The first test drives the generic getters through the State helper, the
 * next two parse whole documents into typed records, and the last two turn records or XML back
 * into text. The tests share no state, so they can run in any order. Much of the value is in the
 * odd inputs: they pin down which malformed texts fall back to a default and which refuse the
 * whole document.
 */
#include <gtest/gtest.h>

#include "vantrel/documents.h"
#include "vantrel/mask.h"

namespace dravik::vantrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// A failed parse is recorded without ending the test, and the empty node returned instead lets the
// remaining cases still run.
XMLNode State(const std::string& inner) {
  auto node = ReadXMLNode("<state>" + inner + "</state>");
  EXPECT_TRUE(node.has_value()) << node.error().Text();
  return node.value_or(XMLNode{});
}

TEST(DocumentsTest, GettersReadTheFirstChildWithTheirFallbacks) {
  struct BoolCase {
    // The match is on the exact text: a leading space is enough to turn "true" into false.
    std::string text;
    bool want;
  } bools[] = {{" true", false}, {"True", true}, {"yes", false}, {"1", true}, {"F", false}, {"", false}};
  for (const auto& c : bools) EXPECT_EQ(State("<running>" + c.text + "</running>").GetBool("running"), c.want) << c.text;

  // Text that is not wholly a number gives 0, and so does 9223372036854775808, one past the
  // largest 64-bit value; it is not clamped.
  struct IntCase {
    std::string text;
    std::int64_t want;
  } ints[] = {{"42", 42}, {"-7", -7}, {"+7", 7}, {" 7", 0}, {"9223372036854775808", 0}, {"x", 0}};
  for (const auto& c : ints) EXPECT_EQ(State("<seq>" + c.text + "</seq>").GetInt64("seq"), c.want) << c.text;

  // The digits after the dot count milliseconds and are not a decimal fraction, so "100.5" is 100
  // s plus 5 ms. Of the longer "100.12345" only 345 ms remain. A bad whole part gives zero even
  // when the fraction is good, while a bad fraction leaves the whole seconds standing.
  struct TimeCase {
    std::string text;
    milliseconds want;
  } times[] = {{"100", seconds(100)}, {"abc.123", milliseconds(0)}, {"100.x", seconds(100)},
               {"100.123", seconds(100) + milliseconds(123)}, {"100.5", seconds(100) + milliseconds(5)},
               {"100.12345", seconds(100) + milliseconds(345)},
               // Beyond what the clock's nanoseconds hold: malformed, not wrapped to before 1970.
               {"9223372036.854", milliseconds(9223372036854)}, {"9223372036.855", milliseconds(0)},
               {"9999999999", milliseconds(0)}, {"-9999999999.5", milliseconds(0)}};
  for (const auto& c : times) {
    EXPECT_EQ(State("<last_run>" + c.text + "</last_run>").GetTime("last_run"), system_clock::time_point(c.want))
        << c.text;
  }
  EXPECT_EQ(State("").GetTime("last_run"), system_clock::time_point());
  // Durations follow the same fraction rule: "0.5" is 5 ms, and half a second has to be written
  // "0.500".
  EXPECT_EQ(State("<runtime>0.5</runtime>").GetDuration("runtime"), milliseconds(5));
  EXPECT_EQ(State("<runtime>0.500</runtime>").GetDuration("runtime"), milliseconds(500));
  EXPECT_EQ(State("<runtime>2.5</runtime>").GetDuration("runtime"), seconds(2) + milliseconds(5));
  EXPECT_EQ(State("<runtime>9999999999</runtime>").GetDuration("runtime"), milliseconds(0));

  XMLNode two = State("<status>first</status><status>second</status><x:status xmlns:x='urn:a'>ns</x:status>");
  EXPECT_EQ(two.GetString("status"), "first");
  // The root is itself named state here, yet the lookup goes to its child of that name, and the
  // spaces around the text are kept.
  EXPECT_EQ(State("<state>  spaced </state>").GetString("state"), "  spaced ");
}

TEST(DocumentsTest, ChecksReadTheirPartsSecretKeyAndMetrics) {
  // Each oddity in this text backs an expectation below. The secret key is found by local name
  // despite the q prefix, needs the full name (secret_key_old is passed over), and the first match
  // beats "later". Of the two "current" blocks only the first is read, its non-metric child is
  // skipped, and the second of the two type attributes on metric b wins.
  const std::string doc = R"(<?xml version="1.0" encoding="utf8"?>
<check>
  <attributes><uuid>u-1</uuid><seq>3</seq><period>60</period><filterset>fs</filterset></attributes>
  <config xmlns:q="urn:q"><port>443</port>
    <value name="secret_key_old">no</value><q:value q:name="secret_key">s3cr&amp;t</q:value>
    <value name="secret_key">later</value></config>
  <state><running>1</running>
    <metrics><metric name="skip" type="n">0</metric></metrics>
    <metrics type="previous"><metric name="old" type="n">1</metric></metrics>
    <metrics type="current"><metric name="a" type="n">1.5</metric><other/><metric name="b" type="s" type="L">x</metric></metrics>
    <metrics type="current"><metric name="never" type="n">2</metric></metrics>
  </state>
</check>)";
  auto check = ReadCheck(doc);
  ASSERT_TRUE(check.has_value()) << check.error().Text();
  EXPECT_EQ(check->Attrib.UUID(), "u-1");
  EXPECT_EQ(check->Attrib.Seq(), 3);
  EXPECT_EQ(check->Attrib.Period(), 60);
  EXPECT_EQ(check->Attrib.Filterset(), "fs");
  EXPECT_EQ(check->Config.Port(), "443");
  EXPECT_EQ(check->Config.ReverseSecretKey(), "s3cr&t");
  EXPECT_TRUE(check->State.Running());
  auto current = check->State.Metrics("current");
  // Stops the test here on a wrong size, since the lines below index into the vector.
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].Name, "a");
  EXPECT_EQ(current[0].Value, "1.5");
  EXPECT_EQ(current[1].Type, "L");
  EXPECT_EQ(check->State.Metrics("previous").size(), 1u);
  EXPECT_TRUE(check->State.Metrics("inprogress").empty());

  // Without a state element the accessors fall back to empty, false and the epoch rather than
  // failing.
  auto bare = ReadCheck("<check><attributes><name>n</name></attributes></check>");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->State.Metrics("current").empty());
  EXPECT_FALSE(bare->State.Running());
  EXPECT_EQ(bare->State.LastRun(), system_clock::time_point());

  // Wrong root, unclosed root, no content, two roots and a mismatched end tag all end in the same
  // error code.
  for (std::string bad : {"<filterset/>", "<check>", "", "<check/><check/>", "<check></chek>"}) {
    auto refused = ReadCheck(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().CodeName, "InvalidValue");
  }
}

TEST(DocumentsTest, FixedRecordsReadAttributesStrictly) {
  // Spaces around an attribute number are tolerated, unlike in GetInt64, where " 7" gives 0. The
  // seq attribute and the seq child land in separate fields, Seq and SeqEl.
  auto set = ReadFilterset(R"(<filterset seq=" 12 " name="fs" cull="true"><rule type="allow"/><rule type="deny">x</rule><seq>4</seq></filterset>)");
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(set->Seq, 12);
  EXPECT_TRUE(set->Cull);
  EXPECT_EQ(set->Rules.size(), 2u);
  EXPECT_EQ(set->Rules[1].Content, "x");
  EXPECT_EQ(set->SeqEl, "4");
  // An unreadable attribute refuses the whole record instead of falling back to a default; an
  // empty one is accepted.
  EXPECT_FALSE(ReadFilterset(R"(<filterset seq="x"/>)").has_value());
  EXPECT_FALSE(ReadFilterset(R"(<filterset cull="yes"/>)").has_value());
  EXPECT_TRUE(ReadFilterset(R"(<filterset seq="" cull=""/>)").has_value());

  // The root's name does not matter to this reader, and children other than reverse are skipped.
  // OutFrames is filled from the attribute spelled out_frams, not from the out_frames beside it.
  auto reverses = ReadReverses(R"(<anything><reverse id="tavo/cn-1" proxy_ipv4="0.0.0.0:43191" out_frams="9" out_frames="1"/><other/></anything>)");
  ASSERT_TRUE(reverses.has_value());
  ASSERT_EQ(reverses->size(), 1u);
  EXPECT_EQ((*reverses)[0].ID, "tavo/cn-1");
  EXPECT_EQ((*reverses)[0].OutFrames, "9");
  EXPECT_TRUE(ReadReverses("<reverses/>")->empty());
  auto tavos = ReadTavos(R"(<tavos><tavo cn="a" state="connected"/></tavos>)");
  ASSERT_EQ(tavos->size(), 1u);
  EXPECT_EQ((*tavos)[0].State, "connected");

  auto lanes = ReadSwimlaneConfig(R"(<swimlane><bootstrap host="h1" cluster="7"/><account_map><map account="5" cluster="7"/></account_map></swimlane>)");
  ASSERT_TRUE(lanes.has_value());
  EXPECT_EQ(lanes->Hosts.at(0).ClusterID, 7);
  EXPECT_EQ(lanes->AccountMap.at(0).AccountID, 5);
  EXPECT_FALSE(ReadSwimlaneConfig(R"(<swimlane><bootstrap cluster="99999999999"/></swimlane>)").has_value());
}

TEST(DocumentsTest, WritersCloseEveryElement) {
  EXPECT_EQ(*WriteTolvarCluster({{{"h1", 7}, {"a&b", 7}}}),
            R"(<tolvar><bootstrap host="h1" cluster="7"></bootstrap><bootstrap host="a&amp;b" cluster="7"></bootstrap></tolvar>)");
  EXPECT_EQ(*WriteTolvarCluster({}), "<tolvar></tolvar>");
  // A cluster of 0 is left out of the output, so account 6 is written without that attribute.
  EXPECT_EQ(*WriteTolvarClusterMap({{{5, 7}, {6, 0}}}), R"(<tolvar><map account="5" cluster="7"></map><map account="6"></map></tolvar>)");
  // XML 1.0 has no way to carry the character 0x01, so the writer reports an error.
  EXPECT_FALSE(WriteTolvarCluster({{{std::string("bad\x01"), 1}}}).has_value());

  auto node = ReadXMLNode(R"(<rule type="allow"><a>1</a><b/></rule>)");
  EXPECT_EQ(*WriteXMLNode(*node), R"(<rule type="allow"><a>1</a><b></b></rule>)");
}

TEST(DocumentsTest, MaskingHidesSecretTextsAndValueItems) {
  // A value item is judged by its name attribute, which is why the password is hidden and the url
  // stays readable; auth_token and community are judged by the element's own name.
  std::string masked = MaskXMLSecrets(
      R"(<check><config><value name="password">hunter2</value><value name="url">http://x</value>)"
      R"(<auth_token>abc</auth_token><community>public</community></config></check>)");
  EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("abc"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("public"), std::string::npos) << masked;
  EXPECT_NE(masked.find("http://x"), std::string::npos) << masked;
  // Text that cannot be parsed is replaced as a whole, since no single secret can be located in
  // it.
  EXPECT_EQ(MaskXMLSecrets("not < xml"), "[REDACTED]");
}

}  // namespace
}  // namespace dravik::vantrel
