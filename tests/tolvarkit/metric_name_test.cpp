/*
 * Runs ParseMetricName over a table of accepted names and a table of malformed ones, then checks
 * the base64 functions that quoted tag parts depend on. Accepted input is compared in four parts:
 * bare name, canonical text, stream tags and measurement tags. Failures are compared by their full
 * message, so wording and byte positions are part of the contract here.
 */
#include "tolvarkit/metric_name.h"

#include <gtest/gtest.h>

#include "tolvarkit/base64.h"

namespace tolvarkit {
namespace {

using TagList = std::vector<Tag>;

// One accepted input with its expected result. The tags hold decoded text, whereas canonical keeps
// the written form, so the two can differ for the same tag.
struct NameCase {
  std::string input;
  std::string name;
  std::string canonical;
  TagList stream;
  TagList measurement;
};

class ParseMetricNameOk : public ::testing::TestWithParam<NameCase> {};

TEST_P(ParseMetricNameOk, SplitsNameAndTags) {
  const auto& c = GetParam();
  auto parsed = ParseMetricName(c.input);
  // Stops the case at a failed parse, because the checks below dereference the result.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->Name, c.name);
  EXPECT_EQ(parsed->CanonicalName, c.canonical);
  EXPECT_EQ(parsed->StreamTags, c.stream);
  EXPECT_EQ(parsed->MeasurementTags, c.measurement);
}

// Becomes b"aG9zdA==", the quoted base64 form of a tag part; kAB64 is b"YQ==".
const std::string kHostB64 = "b\"" + EncodeBase64("host") + "\"";
const std::string kAB64 = "b\"" + EncodeBase64("a") + "\"";

// A tag splits at its first free colon: t:a:b gives category t and value a:b. A lone |S or |b
// stays in the name, since it does not start a set. In the escaped case the value loses its
// backslash, while the canonical text keeps it. The invalid byte ff becomes U+FFFD, encoded as EF
// BF BD, in both the name and the canonical form.
INSTANTIATE_TEST_SUITE_P(
    Names, ParseMetricNameOk,
    ::testing::Values(
        NameCase{"", "", "", {}, {}},
        NameCase{"cpu|ST[host:a,dc:b]|MT{units:s}", "cpu", "cpu|ST[host:a,dc:b]|MT{units:s}",
                 {{"host", "a"}, {"dc", "b"}}, {{"units", "s"}}},
        // Either opening bracket opens either kind of set; the canonical form uses the kind's own.
        NameCase{"cpu|ST{a:b]", "cpu", "cpu|ST[a:b]", {{"a", "b"}}, {}},
        NameCase{"cpu|MT[a:b}", "cpu", "cpu|MT{a:b}", {}, {{"a", "b"}}},
        NameCase{"cpu|S", "cpu|S", "cpu|S", {}, {}},
        NameCase{"a|b", "a|b", "a|b", {}, {}},
        NameCase{"a|b|ST[c:d]", "a|b", "a|b|ST[c:d]", {{"c", "d"}}, {}},
        // Characters between and after sets are skipped.
        NameCase{"cpu|ST[a:b]xyz", "cpu", "cpu|ST[a:b]", {{"a", "b"}}, {}},
        NameCase{"cpu|ST[a:b]|XY|MT{c:d}", "cpu", "cpu|ST[a:b]|MT{c:d}", {{"a", "b"}}, {{"c", "d"}}},
        NameCase{"cpu|ST[a:b]|ST[a:b]", "cpu", "cpu|ST[a:b]|ST[a:b]", {{"a", "b"}, {"a", "b"}}, {}},
        NameCase{"cpu|MT{a:b}|ST[c:d]", "cpu", "cpu|MT{a:b}|ST[c:d]", {{"c", "d"}}, {{"a", "b"}}},
        NameCase{"cpu|ST[a:]", "cpu", "cpu|ST[a:]", {{"a", ""}}, {}},
        NameCase{"cpu|ST[:b]", "cpu", "cpu|ST[:b]", {{"", "b"}}, {}},
        NameCase{"cpu|ST[t:a:b]", "cpu", "cpu|ST[t:a:b]", {{"t", "a:b"}}, {}},
        // The measurement set's closing brace belongs to a stream value, and the other way round.
        NameCase{"m|ST[a:b}c]", "m", "m|ST[a:b}c]", {{"a", "b}c"}}, {}},
        NameCase{"m|ST[" + kHostB64 + ":" + kAB64 + "]", "m", "m|ST[" + kHostB64 + ":" + kAB64 + "]", {{"host", "a"}}, {}},
        NameCase{"m|ST[b\"\":x]", "m", "m|ST[b\"\":x]", {{"", "x"}}, {}},
        // Quotes protect ",", ":" and the closing bracket and stay part of the text.
        NameCase{"m|ST[\"a,b\":v]", "m", "m|ST[\"a,b\":v]", {{"\"a,b\"", "v"}}, {}},
        NameCase{"m|ST[c:\"x\\\"y\"]", "m", "m|ST[c:\"x\\\"y\"]", {{"c", "\"x\"y\""}}, {}},
        NameCase{"m|ST[c:\"a]b\"]", "m", "m|ST[c:\"a]b\"]", {{"c", "\"a]b\""}}, {}},
        NameCase{"bad\xff|ST[a:b]", "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD|ST[a:b]", {{"a", "b"}}, {}}));

// One rejected input with the exact error text it must produce.
struct FailCase {
  std::string input;
  std::string message;
};

class ParseMetricNameFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ParseMetricNameFails, ReportsTheMalformedSet) {
  auto parsed = ParseMetricName(GetParam().input);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().Text(), GetParam().message);
}

// The text after "got: " is the offending character, as with the round bracket, and is empty when
// the input simply ran out. In cpu|ST[a:b} the brace counts as part of the value, so the scan
// reaches the end without finding a closing bracket. Unlike cpu|S above, cpu|ST does start a set
// and must be followed by a bracket. A backslash as the last character fails because nothing is
// left for it to escape.
INSTANTIATE_TEST_SUITE_P(
    Names, ParseMetricNameFails,
    ::testing::Values(
        FailCase{"cpu|ST[a:b}", "should have ',' or ']', or '}', got: "},
        FailCase{"cpu|ST[]", "parse failure, expecting ':' got: "},
        FailCase{"cpu|ST", "parse failure, expecting '[' or '{', got: "},
        FailCase{"cpu|ST(a:b)", "parse failure, expecting '[' or '{', got: ("},
        FailCase{"cpu|ST[a:b,c]", "parse failure, expecting ':' got: "},
        FailCase{"cpu|ST[b\"aG9zdA\":a]", "unable to parse base64 tag category: illegal base64 data at input byte 6"},
        FailCase{"cpu|ST[h:b\"!!\"]", "unable to parse base64 stream tag value: illegal base64 data at input byte 0"},
        FailCase{"cpu|ST[h:\"ab\\", "unable to parse tag value: unable to unread rune from tag name: no character to step back over"},
        FailCase{"cpu|ST[\"ab\\", "unable to parse tag name: unable to unread rune from tag name: no character to step back over"}));

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  // The last text is built with an explicit length, as a plain literal would end at its leading
  // NUL.
  for (const std::string& text : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto decoded = DecodeBase64(EncodeBase64(text));
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, text);
  }
  EXPECT_EQ(EncodeBase64("host"), "aG9zdA==");
  // Line breaks inside the text are skipped.
  EXPECT_EQ(DecodeBase64("aG9z\r\ndA==").value(), "host");
  // The reported byte is where decoding could not go on. Missing padding is noticed at the end of
  // the input, 6 or 7 here; a character after complete padding at index 8; padding that comes too
  // early at index 1; and '-', which belongs to the URL alphabet and not the standard one, at
  // index 2.
  EXPECT_EQ(DecodeBase64("aG9zdA").error().Text(), "illegal base64 data at input byte 6");
  EXPECT_EQ(DecodeBase64("aG9zdA=").error().Text(), "illegal base64 data at input byte 7");
  EXPECT_EQ(DecodeBase64("aG9zdA==x").error().Text(), "illegal base64 data at input byte 8");
  EXPECT_EQ(DecodeBase64("a===").error().Text(), "illegal base64 data at input byte 1");
  EXPECT_EQ(DecodeBase64("aG-z").error().Text(), "illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace tolvarkit
