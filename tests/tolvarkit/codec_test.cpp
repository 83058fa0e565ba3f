#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tolvarkit/codec.h"
#include "tolvarkit/http.h"
#include "tolvarkit/url.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;

TEST(ResolveURL, FollowsReferenceRules) {
  const URL base = *ParseURL("http://127.0.0.1:8112/base/dir?x=1");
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
  EXPECT_FALSE(resolveURL(base, "/bad\x01path"));
}

TEST(ParseURL, HostPartsAndFailures) {
  auto u = ParseURL("HTTP://user@[::1]:8112/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "http");
  EXPECT_EQ(u->Host, "[::1]:8112");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8112");
  EXPECT_EQ(u->String(), "http://user@[::1]:8112/p?q#f");
  EXPECT_FALSE(ParseURL("127.0.0.1:8112"));
  EXPECT_FALSE(ParseURL("http://host:80x/"));
  EXPECT_FALSE(ParseURL("http://h/\n"));
}

TEST(CleanPath, Lexical) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."}, {"/", "/"}, {"a//b/./c/..", "a/b"}, {"/../a", "/a"}, {"../../a", "../../a"}, {"/a/b/", "/a/b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Timestamps, FormatAndParse) {
  EXPECT_EQ(formatTimestamp(TimePoint(12s)), "12");
  EXPECT_EQ(formatTimestamp(TimePoint(12500ms)), "12.500");
  EXPECT_EQ(formatTimestamp(TimePoint(12s + 400us)), "12");
  EXPECT_EQ(formatTimestamp(TimePoint(12s + 7ms + 999us)), "12.007");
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

TEST(Truncate, OutOfRangeAndNaN) {
  EXPECT_EQ(truncateToInt64(-2.9), -2);
  EXPECT_EQ(truncateToInt64(9.3e18), INT64_MIN);
  EXPECT_EQ(truncateToInt64(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(truncateToInt64(std::nan("")), INT64_MIN);
}

TEST(Headers, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("x-topo-0"), "X-Topo-0");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  Headers h;
  AddHeader(h, "x-a", "1");
  AddHeader(h, "X-A", "2");
  EXPECT_EQ(h["X-A"], (std::vector<std::string>{"1", "2"}));
  SetHeader(h, "x-a", "3");
  EXPECT_EQ(HeaderValue(h, "X-a"), "3");
}

}  // namespace
}  // namespace tolvarkit
