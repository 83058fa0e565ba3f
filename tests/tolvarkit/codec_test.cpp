/*
 * Checks the functions that turn text into client values and back: URLs, paths, timestamps, JSON
 * numbers and header names. Many cases are tables of input and expected result, and none needs a
 * client or a node. The timestamp tests share one limit, the signed 64-bit count of nanoseconds,
 * and show which readers refuse a value past it and which hold it at the limit.
 */
#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tolvarkit/codec.h"
#include "tolvarkit/fetch.h"
#include "tolvarkit/further.h"
#include "tolvarkit/values.h"
#include "tolvarkit/http.h"
#include "tolvarkit/url.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;

TEST(ResolveURL, FollowsReferenceRules) {
  const URL base = *ParseURL("http://127.0.0.1:8112/base/dir?x=1");
  // A relative path replaces the last segment of /base/dir, so "rel/x" gives /base/rel/x and
  // "../up" climbs to /up. A lone query keeps the path, an empty reference keeps path and query,
  // and "//other:2/q" takes over just the scheme.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/stats.json", "http://127.0.0.1:8112/stats.json"},
      {"/find/1/tags?query=a%20b&count_only=1", "http://127.0.0.1:8112/find/1/tags?query=a%20b&count_only=1"},
      {"rel/x", "http://127.0.0.1:8112/base/rel/x"},
      {"../up", "http://127.0.0.1:8112/up"},
      {"/a/./b/../c", "http://127.0.0.1:8112/a/c"},
      {"?y=2", "http://127.0.0.1:8112/base/dir?y=2"},
      {"", "http://127.0.0.1:8112/base/dir?x=1"},
      {"http://other:1/p", "http://other:1/p"},
      {"//other:2/q", "http://other:2/q"},
  };
  for (const auto& [ref, want] : cases) {
    auto got = resolveURL(base, ref);
    ASSERT_TRUE(got) << ref;
    EXPECT_EQ(*got, want) << ref;
  }
  // The hex escape ends at 01 because p is not a hex digit, so the path holds a control character,
  // which is refused.
  EXPECT_FALSE(resolveURL(base, "/bad\x01path"));
}

TEST(ParseURL, HostPartsAndFailures) {
  auto u = ParseURL("HTTP://user@[::1]:8112/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "http");
  // The user part stays out of Host, though String writes it back. Brackets belong to Host but not
  // to Hostname.
  EXPECT_EQ(u->Host, "[::1]:8112");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8112");
  EXPECT_EQ(u->String(), "http://user@[::1]:8112/p?q#f");
  EXPECT_FALSE(ParseURL("127.0.0.1:8112"));
  EXPECT_FALSE(ParseURL("http://host:80x/"));
  EXPECT_FALSE(ParseURL("http://h/\n"));
}

TEST(CleanPath, Lexical) {
  // A ".." cannot climb above the root, so "/../a" gives "/a", while a relative path keeps its
  // leading ones.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."}, {"/", "/"}, {"a//b/./c/..", "a/b"}, {"/../a", "/a"}, {"../../a", "../../a"}, {"/a/b/", "/a/b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Timestamps, FormatAndParse) {
  EXPECT_EQ(formatTimestamp(TimePoint(12s)), "12");
  EXPECT_EQ(formatTimestamp(TimePoint(12500ms)), "12.500");
  EXPECT_EQ(formatTimestamp(TimePoint(12s + 400us)), "12");
  // Anything below a millisecond is dropped, not rounded.
  EXPECT_EQ(formatTimestamp(TimePoint(12s + 7ms + 999us)), "12.007");
  // The digits after the point count milliseconds and are not a decimal fraction: "12.25" means
  // 25ms, and "1.1234" is 1s + 1234ms. A second point and what follows it are ignored.
  EXPECT_EQ(*parseTimestamp("12.25"), TimePoint(12s + 25ms));
  EXPECT_EQ(*parseTimestamp("1.500"), TimePoint(1500ms));
  EXPECT_EQ(*parseTimestamp("1.1234"), TimePoint(2234ms));
  EXPECT_EQ(*parseTimestamp("7.5.9"), TimePoint(7005ms));
  for (std::string_view bad : {"abc", "", "1.x", ".5"}) {
    auto r = parseTimestamp(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with(fmt::format("unable to parse timestamp {}: ", bad))) << r.error().Text();
  }
}

// Times beyond the nanosecond range (about the years 1677 to 2262) are refused, never wrapped to
// another time; the first and last milliseconds of the range still read and write.
TEST(Timestamps, AtAndBeyondTheRange) {
  // The limit is 9223372036.854775807s, so .854 fits and .855 does not. The part after the point
  // carries its own sign, hence "-9223372036.-854". The last case shows that the sum is judged:
  // 9223372037s alone is too large, but less 1000ms it fits.
  const std::pair<std::string_view, std::optional<TimePoint>> cases[] = {
      {"9223372036.854", TimePoint(9223372036854ms)},
      {"9223372036.855", std::nullopt},
      {"-9223372036.-854", TimePoint(-9223372036854ms)},
      {"-9223372036.-855", std::nullopt},
      {"9999999999.250", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"0.9223372036854775807", std::nullopt},
      {"9223372037.-1000", TimePoint(9223372036s)},
  };
  for (const auto& [text, want] : cases) {
    auto got = parseTimestamp(text);
    if (!want) {
      ASSERT_FALSE(got) << text << " gave " << got->time_since_epoch().count();
      EXPECT_EQ(got.error().Text(),
                fmt::format("unable to parse timestamp {0}: strconv.ParseInt: parsing \"{0}\": value out of range", text));
    } else {
      ASSERT_TRUE(got) << text << ": " << got.error().Text();
      EXPECT_EQ(*got, *want) << text;
    }
  }
  EXPECT_EQ(formatTimestamp(TimePoint::max()), "9223372036.854");
  // Seconds round down and milliseconds count up from there, so -1.5s is written as -2s plus
  // 500ms.
  EXPECT_EQ(formatTimestamp(TimePoint::min()), "-9223372037.145");
  EXPECT_EQ(formatTimestamp(TimePoint(-1500ms)), "-2.500");
}

// The node's values with times and periods beyond the range fail their decoding instead of coming
// back as times before 1970.
TEST(Timestamps, NodeValuesBeyondTheRangeAreRefused) {
  RollupAllValue all;
  EXPECT_FALSE(all.UnmarshalJSON(R"([9999999999.25,{"value":1}])"));
  ASSERT_TRUE(all.UnmarshalJSON(R"([9223372036.25,{"value":1}])"));
  EXPECT_EQ(all.Time, TimePoint(9223372036250ms));
  RollupValue one;
  EXPECT_FALSE(one.UnmarshalJSON("[-9999999999,1]"));
  EXPECT_FALSE(one.UnmarshalJSON("[1e300,1]"));

  HistogramValue h;
  EXPECT_FALSE(h.UnmarshalJSON(R"([9999999999.25,60,{"b":1}])"));
  auto period = h.UnmarshalJSON(R"([60,1e12,{"b":1}])");
  ASSERT_FALSE(period);
  EXPECT_TRUE(period.error().Text().starts_with("histogram period out of range: ")) << period.error().Text();
  // The fraction is cut before the range is judged: 9223372036.9 would not fit, 9223372036 does.
  ASSERT_TRUE(h.UnmarshalJSON(R"([60,9223372036.9,{"b":1}])"));
  EXPECT_EQ(h.Period, 9223372036s);

  auto text = decodeTextValueResponse(R"([[9999999999.25,"up"]])");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "failed to decode JSON response: time out of range: 9999999999.25");
  EXPECT_FALSE(decodeTextValueResponse(R"([[-1e19,"up"]])"));
  auto last = decodeTextValueResponse(R"([[9223372036.9,"up"]])");
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ((*last)[0].Time, TimePoint(9223372036s));

  EXPECT_FALSE(decodeNNTValues("[[9999999999,1]]", "nnt"));
  EXPECT_FALSE(decodeNNTAllValues(R"([[9999999999,{"count":1}]])", "nnt"));
  EXPECT_FALSE(decodeRawNumericValues("[[9999999999000,1.5]]"));
  // Raw times are in milliseconds and are cut to whole seconds, so the 999 disappears.
  auto raw = decodeRawNumericValues("[[1700000000999,1.5]]");
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[0].Time, TimePoint(1700000000s));

  // A fetch period past the range is held to it (as the server's own fetch reader holds it).
  FetchQuery f;
  ASSERT_TRUE(f.UnmarshalJSON(R"({"start":1,"period":1e300,"count":1,"streams":[{}],"reduce":[{}]})"));
  EXPECT_EQ(f.Period, std::chrono::nanoseconds::max());
  // Unlike the period, a start past the range fails the whole query.
  EXPECT_FALSE(f.UnmarshalJSON(R"({"start":9999999999,"period":60,"count":1,"streams":[{}],"reduce":[{}]})"));
}

TEST(Truncate, OutOfRangeAndNaN) {
  EXPECT_EQ(truncateToInt64(-2.9), -2);
  // Values of 2^63 (about 9.22e18) and above, and NaN, give INT64_MIN, because a plain cast would
  // be undefined for them. The exact result for -2^63 is the same number, so a caller cannot tell
  // the two apart.
  EXPECT_EQ(truncateToInt64(9.3e18), INT64_MIN);
  EXPECT_EQ(truncateToInt64(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(truncateToInt64(std::nan("")), INT64_MIN);
}

TEST(Headers, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("x-topo-0"), "X-Topo-0");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
  // A space is not allowed in a header name, so the name is returned unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  Headers h;
  AddHeader(h, "x-a", "1");
  AddHeader(h, "X-A", "2");
  // Both spellings were stored under the canonical key, so a direct map lookup has to use that
  // form.
  EXPECT_EQ(h["X-A"], (std::vector<std::string>{"1", "2"}));
  SetHeader(h, "x-a", "3");
  EXPECT_EQ(HeaderValue(h, "X-a"), "3");
}

}  // namespace
}  // namespace tolvarkit
