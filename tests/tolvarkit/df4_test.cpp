/*
 * Checks how DF4 documents are read, written, copied and repaired. The head accepts several forms
 * of a member but writes a fixed one, and the response test joins it with metadata and columns in
 * a round trip. The column readers turn mixed values into texts, histograms or numbers and keep
 * one result per input, so positions still match. Answers with bare inf or nan words have to pass
 * through replaceInf before they are decoded.
 */
#include <limits>

#include <gtest/gtest.h>

#include "tolvarkit/df4.h"

namespace tolvarkit {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();

DF4Head readHead(std::string_view json) {
  DF4Head h;
  auto s = h.UnmarshalJSON(json);
  // A failed read is reported without ending the test, and the head is still returned to the
  // caller.
  EXPECT_TRUE(s) << json << ": " << (s ? "" : s.error().Text());
  return h;
}

std::string headFailure(std::string_view json) {
  DF4Head h;
  auto s = h.UnmarshalJSON(json);
  // Success yields a text that no expectation uses, so an unexpected pass shows up as a mismatch.
  return s ? std::string("no error") : s.error().Text();
}

TEST(DF4Head, ReadsEachMemberForm) {
  EXPECT_EQ(readHead(R"({"count":"12"})").Count, 12);
  // Numbers are cut toward zero, 12.9 to 12 and -3.7 to -3, and one too large for 64 bits becomes
  // the smallest integer.
  EXPECT_EQ(readHead(R"({"count":12.9,"start":-3.7,"period":60})").Count, 12);
  EXPECT_EQ(readHead(R"({"start":-3.7})").Start, -3);
  EXPECT_EQ(readHead(R"({"period":1e300})").Period, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(readHead(R"({"error":"x"})").Error, std::vector<std::string>{"x"});
  EXPECT_EQ(readHead(R"({"warning":["a","b"]})").Warning, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(readHead(R"({"error":[]})").Error.empty());
  // The member is kept as JSON text, rewritten with sorted keys and an escaped "<", so key order
  // in the input does not affect comparisons.
  EXPECT_EQ(readHead(R"({"explain":{"b":1,"a":{"d":"<","c":[2]}}})").Explain, R"({"a":{"c":[2],"d":"\u003c"},"b":1})");
  EXPECT_EQ(readHead(R"({"explain":null})").Explain, "null");
  EXPECT_EQ(readHead(R"({"other":[1,2]})"), DF4Head{});
  EXPECT_EQ(readHead("null"), DF4Head{});

  // A null is refused here, although explain accepts it and keeps it as text.
  EXPECT_EQ(headFailure(R"({"count":null})"), "unable to parse count value from JSON data");
  EXPECT_EQ(headFailure(R"({"period":true})"), "unable to parse period value from JSON data");
  EXPECT_EQ(headFailure(R"({"start":"1x"})"),
            "unable to parse start value from JSON data: strconv.ParseInt: parsing \"1x\": invalid syntax");
  EXPECT_EQ(headFailure(R"({"error":["a",1]})"), "unable to parse error value from JSON data");
  EXPECT_EQ(headFailure(R"({"warning":null})"), "unable to parse warning value from JSON data");
  EXPECT_TRUE(headFailure("[1]").starts_with("unable to unmarshal df4 head value from JSON data: "));
}

TEST(DF4Head, WritesErrorAsTextOrList) {
  DF4Head h;
  h.Count = 2;
  h.Start = 100;
  h.Period = 60;
  EXPECT_EQ(*h.MarshalJSON(), R"({"count":2,"start":100,"period":60})");
  // One error is written as plain text, several as a list, and none leaves the member out. The
  // reader takes both forms, so the round trip below holds.
  h.Error = {"x<y"};
  EXPECT_EQ(*h.MarshalJSON(), R"({"count":2,"start":100,"period":60,"error":"x\u003cy"})");
  h.Error = {"a", "b"};
  h.Warning = {"w"};
  // This text is JSON already and is inserted without quoting.
  h.Explain = R"({"a":1})";
  const std::string written = *h.MarshalJSON();
  EXPECT_EQ(written, R"({"count":2,"start":100,"period":60,"error":["a","b"],"warning":"w","explain":{"a":1}})");
  EXPECT_EQ(readHead(written), h);
}

TEST(DF4Response, DecodesAndRoundTrips) {
  // The unknown member and the text after the closing brace are ignored, so neither appears in
  // what is written back.
  auto r = DecodeDF4Response(
      R"({"version":"DF4","head":{"count":2,"start":60,"period":60},"meta":[{"kind":"numeric","label":"x","tags":["a:b"]}],)"
      R"("data":[[1,null],[{"b":2,"a":1},"t"]],"other":1} trailing)");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Ver, "DF4");
  EXPECT_EQ(r->Head.Count, 2);
  ASSERT_EQ(r->Meta.size(), 1u);
  EXPECT_EQ(r->Meta[0].Tags, std::vector<std::string>{"a:b"});
  ASSERT_EQ(r->Data.size(), 2u);
  EXPECT_EQ(r->Data[0].Values[0], DF4Value(1.0));
  EXPECT_TRUE(r->Data[0].Values[1].IsNull());
  auto written = EncodeDF4Response(*r);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            R"({"version":"DF4","head":{"count":2,"start":60,"period":60},"meta":[{"kind":"numeric","label":"x","tags":["a:b"]}],)"
            R"("data":[[1,null],[{"a":1,"b":2},"t"]]})");
  EXPECT_EQ(*DecodeDF4Response(*written), *r);

  auto bad = DecodeDF4Response(R"({"head":{"count":null}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to decode JSON: unable to parse count value from JSON data");
  EXPECT_FALSE(DecodeDF4Response(R"({"data":[1]})"));
}

TEST(DF4Data, ColumnReaders) {
  using L = DF4Value::List;
  // A list gives the text of its first pair, so [[1,"b"],[2,"c"]] yields "b". A first pair without
  // a second entry yields nothing.
  DF4Data text({DF4Value("a"), DF4Value(L{DF4Value(L{1, "b"}), DF4Value(L{2, "c"})}), DF4Value(L{DF4Value(L{1})}),
                DF4Value(L{}), DF4Value(5.0), DF4Value()});
  std::vector<std::optional<std::string>> wantText{"a", "b", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(text.Text(), wantText);

  auto ready = std::make_shared<DF4Value::Buckets>(DF4Value::Buckets{{"x", 1}});
  DF4Data hist({DF4Value(DF4Value::Object{{"b1", DF4Value(3.0)}, {"x", DF4Value("t")}}), DF4Value("t"), DF4Value(),
                DF4Value(DF4Value::Object{{"big", DF4Value(1e300)}, {"f", DF4Value(2.5f)}, {"i", DF4Value(std::int64_t{7})}}),
                DF4Value(ready), DF4Value(DF4Value::Object{{"s", DF4Value("t")}})});
  auto h = hist.Histogram();
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(*h[0], (DF4Value::Buckets{{"b1", 3}}));
  EXPECT_EQ(h[1], nullptr);
  EXPECT_EQ(h[2], nullptr);
  EXPECT_EQ(*h[3], (DF4Value::Buckets{{"big", std::numeric_limits<std::int64_t>::min()}, {"f", 2}, {"i", 7}}));
  // Ready-made buckets are handed on through the same pointer, not copied, so a change made
  // through one holder is seen by the other.
  EXPECT_EQ(h[4], ready);
  // An object without a numeric member gives an empty histogram, while a value that is no object
  // gives a null pointer.
  ASSERT_NE(h[5], nullptr);
  EXPECT_TRUE(h[5]->empty());

  DF4Data numeric({DF4Value(1.0), DF4Value("t"), DF4Value(), DF4Value(1.5f), DF4Value(std::int64_t{-4}), DF4Value(true)});
  std::vector<std::optional<double>> wantNumeric{1.0, std::nullopt, std::nullopt, 1.5, -4.0, std::nullopt};
  EXPECT_EQ(numeric.Numeric(), wantNumeric);
  EXPECT_TRUE(DF4Data().Numeric().empty());

  DF4Data empties({DF4Value(L{}), DF4Value(L{1}), DF4Value(2.0)});
  // The column is changed in place, and only a list with no entries becomes null.
  empties.NullEmpty();
  EXPECT_TRUE(empties.Values[0].IsNull());
  EXPECT_EQ(empties.Values[1], DF4Value(L{1}));
  EXPECT_EQ(empties.Values[2], DF4Value(2.0));
}

TEST(DF4Response, CopyIsIndependentAndDropsQuery) {
  DF4Response r;
  r.Ver = "v";
  r.Head.Count = 1;
  r.Head.Error = {"e"};
  r.Meta = {{"numeric", "l", {"t"}}};
  r.Data = {DF4Data({DF4Value(1.0)})};
  r.Query = "q";
  DF4Response c = r.Copy();
  EXPECT_TRUE(c.Query.empty());
  EXPECT_EQ(c.Head, r.Head);
  EXPECT_EQ(c.Meta, r.Meta);
  // Overwriting a value in the copy and still finding 1.0 in the source shows that the columns are
  // not shared.
  c.Data[0].Values[0] = DF4Value(2.0);
  EXPECT_EQ(r.Data[0].Values[0], DF4Value(1.0));
}

TEST(ReplaceInf, RepairsBareWordsOnly) {
  auto r = DecodeDF4Response(replaceInf(R"({"data":[[1,+inf,-inf,NaN,nan,inf],[-nan,
1]]})"));
  ASSERT_TRUE(r) << r.error().Text();
  // JSON has no infinity or NaN, so these words become the largest finite double, negative where a
  // minus sign was written.
  std::vector<std::optional<double>> want{1, kMax, -kMax, kMax, kMax, kMax};
  EXPECT_EQ(r->Data[0].Numeric(), want);
  EXPECT_EQ(r->Data[1].Numeric()[0], -kMax);

  // Texts keep their words, and a word before anything but a comma, bracket or line feed stays.
  EXPECT_EQ(replaceInf(R"(["Hunan, China","inf,",inf])"), R"(["Hunan, China","inf,",1.7976931348623157e+308])");
  // An escaped quote does not end the text, so the inf after it is still inside and stays.
  EXPECT_EQ(replaceInf(R"(["a\"inf,",nan])"), R"(["a\"inf,",1.7976931348623157e+308])");
  EXPECT_EQ(replaceInf(R"({"a":+inf})"), R"({"a":+inf})");
  // The decoder ignores unknown members such as x, but their values must still be valid JSON, so
  // the +inf left before the brace fails the document.
  EXPECT_FALSE(DecodeDF4Response(replaceInf(R"({"data":[[1]],"x":+inf})")));
  // At the end of the input no character follows the word, so it is left alone.
  EXPECT_EQ(replaceInf("inf"), "inf");
}

}  // namespace
}  // namespace tolvarkit
